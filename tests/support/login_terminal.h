// A terminal that belongs to somebody else, as a login or a new window would hold it: the
// tests check that a program looking for its lost line leaves it as it found it.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace dralvo::testing {

// The modes a program would change on a terminal it takes, as they stand.
struct TermiosModes {
  tcflag_t iflag, oflag, cflag, lflag;
  speed_t ispeed, ospeed;
  friend bool operator==(const TermiosModes&, const TermiosModes&) = default;
};

inline TermiosModes ModesOf(int fd) {
  termios t{};
  ::tcgetattr(fd, &t);
  return {t.c_iflag, t.c_oflag, t.c_cflag, t.c_lflag, cfgetispeed(&t), cfgetospeed(&t)};
}

// The device end, opened and held by the test, cooked at 38400 baud as a login's is: far
// from what a program sets up for the controller's line.
inline int CookedDevice(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios t{};
  ::tcgetattr(fd, &t);
  t.c_lflag |= ICANON | ECHO | ISIG;
  t.c_iflag |= ICRNL;
  cfsetspeed(&t, B38400);
  ::tcsetattr(fd, TCSANOW, &t);
  return fd;
}

// No program holds the device's lock.
inline bool Unlocked(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  ::flock(fd, LOCK_UN);
  return true;
}

}  // namespace dralvo::testing
