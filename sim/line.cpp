/*
 * Opens a pseudo-terminal or a serial device, writes frames to it at the pace of 9600 baud, and
 * makes stop signals visible to the waits. One of the two open calls must succeed before a frame
 * is sent. It sets out_, and slave_ as well for a pseudo-terminal; the later code tells the two
 * kinds of line apart by slave_. SendFrame gives each byte its own deadline and passes it to
 * WriteByte. StopRequested and SleepMs poll one wake descriptor and never read it, so a single
 * stop also cuts short the waits that come later.
 */
#include "sim/line.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "base/signals.h"
#include "protocol/text.h"

namespace dralvo::sim {

namespace {

timespec Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

timespec After(timespec t, long long ns) {
  // Carries whole seconds over so that tv_nsec stays below one second: 5.9 s plus 200'000'000 ns
  // gives 6 s and 100'000'000 ns.
  ns += t.tv_nsec;
  t.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
  t.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return t;
}

// Returns early with EINTR; the callers sleep on.
int SleepUntil(const timespec& deadline) {
  // With an absolute deadline a repeated call after EINTR still ends at the same moment. The error
  // number is the return value, not errno.
  return clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
}

bool MakeRaw(int fd, speed_t speed) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

std::string Explain(const std::string& path, int err) {
  std::string text = "cannot open " + Printable(path) + ": " + std::strerror(err);
  if (err == EACCES) text += " (add your user to the dialout group)";
  return text;
}

}  // namespace

Line::~Line() {
  if (restore_) {
    // The old settings take effect at once, so bytes still queued must leave first or they would
    // go out at the old speed.
    tcdrain(out_);
    tcsetattr(out_, TCSANOW, &saved_);
  }
  if (out_ >= 0) close(out_);
  if (slave_ >= 0) close(slave_);
}

bool Line::OpenPseudoTerminal(std::string& error) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    error = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  // Both ends are stored before the checks below, so the destructor closes them when one fails.
  out_ = master;
  slave_ = slave;
  const char* name = ttyname(slave);
  if (name == nullptr || !MakeRaw(slave, B9600) || !MakeRaw(master, B9600) ||
      fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK) != 0) {
    error = std::string("cannot set up the pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  path_ = name;
  return true;
}

bool Line::OpenDevice(const std::string& path, std::string& error) {
  // O_NOCTTY keeps the port from becoming the controlling terminal; O_NONBLOCK keeps the open from
  // waiting for a carrier.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    error = Explain(path, errno);
    return false;
  }
  out_ = fd;
  path_ = path;
  if (!isatty(fd)) {
    error = Printable(path) + " is not a serial device";
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = Printable(path) + " is locked by another process";
    return false;
  }
  if (tcgetattr(fd, &saved_) != 0 || !MakeRaw(fd, B9600)) {
    error = "cannot set " + Printable(path) + " to 9600 baud 8N1: " + std::strerror(errno);
    return false;
  }
  restore_ = true;
  // The port paces the bytes itself; blocking writes let it.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return true;
}

bool Line::WriteByte(unsigned char byte, std::string& error) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const ssize_t n = write(out_, &byte, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    if (slave_ >= 0) {
      // A full pty means nobody has been reading for a long while: let the stale bytes go,
      // as a cable without a listener would. EIO (device end closed) drops the byte.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        tcflush(slave_, TCIFLUSH);
        continue;
      }
      return true;
    }
    error = "writing to " + Printable(path_) + " failed: " + std::strerror(errno);
    return false;
  }
  return true;
}

bool Line::SendFrame(std::string_view frame, std::string& error) {
  const timespec start = Now();
  long long offset = 0;
  for (char c : frame) {
    // Deadlines count from the start of the frame, so a late byte does not delay the rest. They
    // fall at 0, 1'041'666 and 2'083'332 ns, and so on.
    const timespec due = After(start, offset);
    while (SleepUntil(due) == EINTR) {
    }
    if (!WriteByte(static_cast<unsigned char>(c), error)) return false;
    offset += kByteNanoseconds;
  }
  const timespec sent = After(start, offset);  // the last byte's stop bit
  while (SleepUntil(sent) == EINTR) {
  }
  if (slave_ < 0) tcdrain(out_);
  return true;
}

void Line::Drain(int timeout_ms) {
  if (slave_ < 0) {
    tcdrain(out_);
    return;
  }
  for (int waited = 0; waited < timeout_ms && !StopRequested(); waited += 10) {
    int pending = 0;
    // Counts what the device end has received but nobody has read; a failed query also ends the
    // wait.
    if (ioctl(slave_, FIONREAD, &pending) != 0 || pending == 0) return;
    SleepMs(10);
  }
}

void InstallStopSignals() {
  static constexpr int kStops[] = {SIGINT, SIGTERM, SIGHUP};
  // Until the line is open a stop ends the simulator at once: nothing has been sent.
  static constexpr signals::ExitOn kStopsWhileStarting[] = {{SIGINT, 0}, {SIGTERM, 0}, {SIGHUP, 0}};
  signals::EndAtOnceWhileStarting(kStopsWhileStarting);
  signals::Install("dralvo-sim", kStops, nullptr);
}

bool StopRequested() {
  pollfd p{signals::WakeFd(), POLLIN, 0};
  // A zero timeout makes this a check without waiting; a failed poll counts as no stop.
  return poll(&p, 1, 0) > 0;
}

void SleepMs(long ms) {
  const timespec due = After(Now(), static_cast<long long>(ms) * 1'000'000);
  for (;;) {
    const timespec now = Now();
    // The nanosecond part may be negative: from 10.9 s to 11.1 s it is 1'000'000'000 - 800'000'000
    // = 200'000'000 ns.
    long long left = (due.tv_sec - now.tv_sec) * 1'000'000'000LL + (due.tv_nsec - now.tv_nsec);
    if (left <= 0) return;
    const timespec wait{static_cast<time_t>(left / 1'000'000'000),
                        static_cast<long>(left % 1'000'000'000)};
    pollfd p{signals::WakeFd(), POLLIN, 0};
    // The pipe holds every stop, also one that came before the wait.
    if (ppoll(&p, 1, &wait, nullptr) > 0) return;
  }
}

}  // namespace dralvo::sim
