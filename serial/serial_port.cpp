// The one file that talks termios. It uses the kernel's termios2 ioctls directly rather
// than glibc's <termios.h>: that gives any speed (BOTHER), and the two headers cannot be
// mixed because both define struct termios.
#include "serial/serial_port.h"

#include "base/posix.h"
#include "devices/ports.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace dralvo {
namespace {

constexpr std::uint32_t kUartClock = 115200;  // 1.8432 MHz / 16

// Unix98 pseudo-terminal masters have majors 128-135 and their devices (slaves) 136-143;
// the old BSD ones 2 and 3.
bool IsPseudoTerminalMaster(dev_t rdev) {
  return major(rdev) == 2 || (major(rdev) >= 128 && major(rdev) <= 135);
}
bool IsPseudoTerminal(dev_t rdev) {
  return major(rdev) == 3 || (major(rdev) >= 136 && major(rdev) <= 143);
}

struct StandardSpeed {
  std::uint32_t baud;
  tcflag_t code;
};
constexpr StandardSpeed kStandardSpeeds[] = {
    {50, B50},     {75, B75},       {150, B150},     {200, B200},     {300, B300},
    {600, B600},   {1200, B1200},   {1800, B1800},   {2400, B2400},   {4800, B4800},
    {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
};

bool IsGone(int err) { return err == EIO || err == ENXIO; }

SerialProblem Problem(SerialProblem::Kind kind, int err = 0) {
  SerialProblem problem;
  problem.kind = kind;
  problem.err = err;
  return problem;
}
SerialProblem System(int err) { return Problem(SerialProblem::Kind::kSystem, err); }

// kOwnTerminal or kMultiplexer when `fd` is one of those, else nothing. Compared by device
// number: /dev/tty, /dev/stdin and the terminal's own name all lead to the same device.
std::optional<SerialProblem::Kind> ForeignTerminal(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return std::nullopt;
  const dev_t rdev = st.st_rdev;
  // /dev/tty: whichever terminal is ours.
  if (rdev == makedev(5, 0)) return SerialProblem::Kind::kOwnTerminal;
  // /dev/ptmx (and devpts' own ptmx) hands out a new master.
  if (rdev == makedev(5, 2) || IsPseudoTerminalMaster(rdev))
    return SerialProblem::Kind::kMultiplexer;
  // A pseudo-terminal's number is only unique within its devpts instance (a container or
  // chroot mounts one of its own), so there the file system must be the same too.
  const bool pseudo_terminal = IsPseudoTerminal(rdev);
  for (int own : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    struct stat ours {};
    if (::fstat(own, &ours) != 0 || !S_ISCHR(ours.st_mode) || ours.st_rdev != rdev) continue;
    if (!pseudo_terminal || ours.st_dev == st.st_dev) return SerialProblem::Kind::kOwnTerminal;
  }
  return std::nullopt;
}

// The first line of a small /proc file, without its line end; empty when it cannot be read.
std::string ReadProcLine(const std::string& path) {
  int err = 0;
  const std::string text = ReadWholeFile(path, 256, err).value_or("");
  return text.substr(0, text.find('\n'));
}

// Who holds the flock on the open file `fd`, as /proc/locks tells it: its lines read
// "1: FLOCK  ADVISORY  WRITE 4242 00:19:3 0 EOF", the file as major:minor (hex) of its file
// system and its inode. The pid is 0 where the holder is not visible from here.
SerialProblem LockedBy(int fd) {
  SerialProblem problem = Problem(SerialProblem::Kind::kLocked);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return problem;
  std::FILE* locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr) return problem;
  char line[256];
  while (std::fgets(line, sizeof line, locks) != nullptr) {
    char type[16] = {};
    int pid = 0;
    unsigned file_major = 0, file_minor = 0;
    unsigned long long inode = 0;
    // A waiter's line has "->" before its type, and so does not match.
    if (std::sscanf(line, "%*d: %15s %*s %*s %d %x:%x:%llu", type, &pid, &file_major, &file_minor,
                    &inode) != 5)
      continue;
    if (std::strcmp(type, "FLOCK") != 0 || file_major != major(st.st_dev) ||
        file_minor != minor(st.st_dev) || inode != st.st_ino)
      continue;
    if (pid > 0) {
      problem.holder_pid = pid;
      problem.holder_command = ReadProcLine("/proc/" + std::to_string(pid) + "/comm");
    }
    break;
  }
  std::fclose(locks);
  return problem;
}

long long NowNs() { return static_cast<long long>(MonotonicNs()); }

}  // namespace

std::uint32_t LineControlCflag(std::uint8_t lineControl) {
  static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  tcflag_t flags = kSizes[lineControl & 0x03];
  if (lineControl & 0x04) flags |= CSTOPB;
  if (lineControl & 0x08) {
    flags |= PARENB;
    const bool even = lineControl & 0x10;
    if (lineControl & 0x20) {
      // Stick parity: the parity bit is the inverse of the even-parity select bit, so
      // "odd" stick is mark (CMSPAR with PARODD) and "even" stick is space.
      flags |= CMSPAR;
      if (!even) flags |= PARODD;
    } else if (!even) {
      flags |= PARODD;
    }
  }
  return flags;
}

PosixSerialLine::~PosixSerialLine() { CloseDevice(); }

std::optional<PosixSerialLine::LinkIdentity> PosixSerialLine::LinkAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  return LinkIdentity{st.st_dev, st.st_ino,
                      static_cast<long long>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

void PosixSerialLine::SerialOpen(std::uint16_t base, std::uint8_t lineControl) {
  CloseDevice();
  lost_ = false;
  line_events_.clear();
  port_ = PortForBase(base);
  if (port_ == 0)
    throw SerialOpenError(0, base, {}, SerialStep::kOpen, Problem(SerialProblem::Kind::kNoPort));
  base_ = base;
  path_ = PortPath(port_);
  line_control_ = lineControl;
  divisor_.reset();
  OpenDevice();
}

void PosixSerialLine::OpenPath(const std::string& path, std::uint8_t lineControl) {
  CloseDevice();
  lost_ = false;
  line_events_.clear();
  port_ = 0;
  base_ = 0;
  path_ = path;
  line_control_ = lineControl;
  divisor_.reset();
  OpenDevice();
}

void PosixSerialLine::OpenDevice() {
  // The link as it was before the open followed it.
  const std::optional<LinkIdentity> link = LinkAt(path_);
  // O_NONBLOCK: neither wait for carrier on open nor ever block a read.
  fd_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    // Refused by another open file's exclusive mark; a pseudo-terminal's may outlive it.
    if (errno == EBUSY) Fail(SerialStep::kOpen, Problem(SerialProblem::Kind::kExclusive));
    Fail(SerialStep::kOpen, System(errno));
  }
  if (!::isatty(fd_)) Fail(SerialStep::kOpen, System(ENOTTY));
  if (const auto foreign = ForeignTerminal(fd_)) Fail(SerialStep::kUse, Problem(*foreign));
  struct stat st {};
  const bool pseudo_terminal =
      ::fstat(fd_, &st) == 0 && S_ISCHR(st.st_mode) && IsPseudoTerminal(st.st_rdev);
  Lock(pseudo_terminal);
  // Linux raises DTR on every open, so DTR before the open is only known through HUPCL:
  // set (the default), the last close dropped DTR; clear, the last close left DTR alone and
  // it stands as the open found it. HUPCL itself is left as found, so our own close leaves
  // DTR as we put it and the next run reads the same state again.
  struct termios2 settings {};
  if (::ioctl(fd_, TCGETS2, &settings) != 0) Fail(SerialStep::kOpen, System(errno));
  int lines = 0;
  keep_dtr_ = !(settings.c_cflag & HUPCL) && ::ioctl(fd_, TIOCMGET, &lines) == 0 &&
             (lines & TIOCM_DTR);

  ApplySettings();
  // Whatever arrived before now belongs to no frame of ours.
  if (::ioctl(fd_, TCFLSH, TCIFLUSH) != 0) Fail(SerialStep::kOpen, System(errno));
  // What the line is now, for its next loss; a failed attempt leaves what was lost.
  pseudo_terminal_ = pseudo_terminal;
  link_ = link;
}

void PosixSerialLine::Lock(bool pseudo_terminal) {
  // Two monitors on one line would each get half the bytes: refuse the second one. The
  // lock goes with its holder's last descriptor, also when the holder is killed.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) Fail(SerialStep::kOpen, LockedBy(fd_));
    Fail(SerialStep::kOpen, System(errno));
  }
  // The exclusive mark keeps out programs that do not flock (root passes anyway). Only
  // where the kernel clears it with the device's last close: a pseudo-terminal's stays
  // while its master is open, and would outlive a holder that is killed. A mark that is
  // there already (we are root) is someone else's, and is left to them.
  int marked = 0;
  if (pseudo_terminal || (::ioctl(fd_, TIOCGEXCL, &marked) == 0 && marked)) return;
  exclusive_mark_ = ::ioctl(fd_, TIOCEXCL) == 0;
}

void PosixSerialLine::ApplySettings() {
  struct termios2 settings {};
  if (::ioctl(fd_, TCGETS2, &settings) != 0) Fail(SerialStep::kSetUp, System(errno));
  // Raw: every byte as it came, no flow control, no translation, no signals, no echo.
  // Parity is not checked (INPCK off) and a break reads as a 0 byte, like the UART's.
  settings.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR |
                                IGNCR | ICRNL | IUCLC | IXON | IXANY | IXOFF | IMAXBEL);
  settings.c_oflag &= ~tcflag_t(OPOST);
  settings.c_lflag &= ~tcflag_t(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN);
  settings.c_cflag &= ~tcflag_t(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS);
  settings.c_cflag |= LineControlCflag(line_control_) | CREAD | CLOCAL;
  // VMIN 1: a non-blocking read with nothing waiting fails with EAGAIN; with VMIN 0 it
  // would return 0, which must stay the sign of a lost device.
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;

  if (divisor_) {
    const std::uint32_t divisor = *divisor_ == 0 ? 65536u : *divisor_;
    const std::uint32_t baud = (kUartClock + divisor / 2) / divisor;
    const bool exact = kUartClock % divisor == 0;
    tcflag_t code = BOTHER;
    for (const StandardSpeed& speed : kStandardSpeeds) {
      if (exact && speed.baud == baud) code = speed.code;
    }
    settings.c_cflag &= ~tcflag_t(CBAUD | (CBAUD << IBSHIFT));  // input speed follows output
    settings.c_cflag |= code;
    settings.c_ispeed = settings.c_ospeed = baud;
  }
  if (::ioctl(fd_, TCSETS2, &settings) != 0) Fail(SerialStep::kSetUp, System(errno));
  // A change of speed away from 0 raises DTR and RTS again: put the lines after it.
  SetModemLines();
}

void PosixSerialLine::SetModemLines() {
  int lines = 0;
  if (::ioctl(fd_, TIOCMGET, &lines) != 0) return;  // a pseudo-terminal has no modem lines
  const int rts = TIOCM_RTS;
  const int dtr = TIOCM_DTR;
  ::ioctl(fd_, TIOCMBIS, &rts);
  ::ioctl(fd_, keep_dtr_ ? TIOCMBIS : TIOCMBIC, &dtr);
}

void PosixSerialLine::SerialSetDivisor(std::uint16_t divisor) {
  divisor_ = divisor;
  if (fd_ >= 0) ApplySettings();
}

std::size_t PosixSerialLine::SerialReadAvailable(std::string& into) {
  std::size_t count = 0;
  if (fd_ < 0) {
    if (!lost_) return count;
    TryReopen();
    if (fd_ < 0) return count;
  }
  for (;;) {
    const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
    if (got > 0) {
      into.append(reinterpret_cast<const char*>(buffer_.data()), static_cast<std::size_t>(got));
      count += static_cast<std::size_t>(got);
      // A full buffer may have left more behind; anything less was all there was.
      if (static_cast<std::size_t>(got) == buffer_.size()) continue;
      return count;
    }
    // Only end of file, EIO and ENXIO mean the device is gone; EAGAIN and EINTR are a quiet
    // line, and any other error is taken as one too.
    if (got == 0 || IsGone(errno)) LoseDevice();
    return count;
  }
}

std::optional<std::uint64_t> PosixSerialLine::RetryDeadlineNs() const {
  if (!lost_ || !retrying_ || fd_ >= 0) return std::nullopt;
  return static_cast<std::uint64_t>(next_retry_ns_);
}

void PosixSerialLine::LoseDevice() {
  CloseDevice();
  lost_ = true;
  // A pseudo-terminal's number goes to the next terminal made: only a link made anew may
  // lead to the line again.
  retrying_ = !pseudo_terminal_ || link_.has_value();
  next_retry_ns_ = NowNs() + kRetryIntervalNs;
  // A vanished device node is what "gone" already says; another reason is news.
  reported_ = System(ENOENT);
  AddLineEvent(SerialLineEvent::Kind::kLost);
}

bool PosixSerialLine::PathRenewed() const {
  // Nothing there: the open tells why. No longer a link, or another one: made anew.
  return LinkAt(path_) != link_;
}

void PosixSerialLine::TryReopen() {
  if (!retrying_) return;
  const long long now = NowNs();
  if (now < next_retry_ns_) return;
  next_retry_ns_ = now + kRetryIntervalNs;
  // The link left as it was still leads to the old number: nothing is tried, nothing new.
  if (pseudo_terminal_ && !PathRenewed()) return;
  try {
    OpenDevice();
  } catch (const SerialOpenError&) {
    // Told when it changes, so that the last note always gives the reason of now.
    if (failure_ == reported_) return;
    reported_ = failure_;
    AddLineEvent(SerialLineEvent::Kind::kStillLost, failure_);
    return;
  }
  lost_ = false;
  AddLineEvent(SerialLineEvent::Kind::kBack);
}

void PosixSerialLine::AddLineEvent(SerialLineEvent::Kind kind, SerialProblem problem) {
  // A line that flaps while nobody takes the events (help screen open) keeps the latest few.
  if (line_events_.size() >= kMaxLineEvents) line_events_.pop_front();
  line_events_.push_back(SerialLineEvent{kind, port_, path_, retrying_, std::move(problem)});
}

std::optional<SerialLineEvent> PosixSerialLine::TakeLineEvent() {
  if (line_events_.empty()) return std::nullopt;
  SerialLineEvent event = std::move(line_events_.front());
  line_events_.pop_front();
  return event;
}

void PosixSerialLine::CloseDevice() {
  if (fd_ < 0) return;
  // Ours only: the mark outlives us while anyone else holds the device.
  if (exclusive_mark_) ::ioctl(fd_, TIOCNXCL);
  exclusive_mark_ = false;
  ::close(fd_);
  fd_ = -1;
}

void PosixSerialLine::Fail(SerialStep step, SerialProblem problem) {
  CloseDevice();
  failure_ = problem;
  throw SerialOpenError(port_, base_, path_, step, std::move(problem));
}

}  // namespace dralvo
