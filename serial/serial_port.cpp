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

// Devices that open as terminals but are none of the controller's: refused before any
// setting is applied, since raw mode on our own terminal would outlive us.
constexpr int kOwnTerminal = -1;  // the terminal the program runs on, by any name
constexpr int kMultiplexer = -2;  // /dev/ptmx or a pseudo-terminal's master side

// The log window's row holds 75 characters.
constexpr std::size_t kNoteWidth = 75;

struct StandardSpeed {
  std::uint32_t baud;
  tcflag_t code;
};
constexpr StandardSpeed kStandardSpeeds[] = {
    {50, B50},     {75, B75},       {150, B150},     {200, B200},     {300, B300},
    {600, B600},   {1200, B1200},   {1800, B1800},   {2400, B2400},   {4800, B4800},
    {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
};

std::string Describe(int err, int port) {
  const std::string set = "set DRALVO_COM" + std::to_string(port) + " to the path of the serial device";
  switch (err) {
    case kOwnTerminal:
      return "it is this program's own terminal; " + set;
    case kMultiplexer:
      return "it is a pseudo-terminal master, not a serial device; " + set;
    case EACCES:
    case EPERM:
      return "permission denied; add your user to the dialout group";
    case ENOENT:
      return "no such device; " + set;
    case EIO:
    case ENXIO:
    case ENODEV:
      return "no serial port hardware answers there";
    case ENOTTY:
      return "not a serial device";
    default: return ErrnoText(err);
  }
}

bool IsGone(int err) { return err == EIO || err == ENXIO; }

// kOwnTerminal or kMultiplexer when `fd` is one of those, else 0. Compared by device
// number: /dev/tty, /dev/stdin and the terminal's own name all lead to the same device.
int ForeignTerminal(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
  const dev_t rdev = st.st_rdev;
  if (rdev == makedev(5, 0)) return kOwnTerminal;  // /dev/tty: whichever terminal is ours
  // /dev/ptmx (and devpts' own ptmx) hands out a new master; masters of Unix98 pseudo-
  // terminals have majors 128-135, the old BSD ones 2.
  if (rdev == makedev(5, 2) || major(rdev) == 2 || (major(rdev) >= 128 && major(rdev) <= 135))
    return kMultiplexer;
  // A pseudo-terminal's number is only unique within its devpts instance (a container or
  // chroot mounts one of its own), so there the file system must be the same too.
  const bool pseudo_terminal = major(rdev) >= 136 && major(rdev) <= 143;
  for (int own : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    struct stat ours {};
    if (::fstat(own, &ours) != 0 || !S_ISCHR(ours.st_mode) || ours.st_rdev != rdev) continue;
    if (!pseudo_terminal || ours.st_dev == st.st_dev) return kOwnTerminal;
  }
  return 0;
}

// `full` when it fits the log window's row, else `brief`; `brief` cut to fit as a last
// resort.
std::string Note(std::string full, std::string brief) {
  if (full.size() <= kNoteWidth) return full;
  if (brief.size() > kNoteWidth) brief.resize(kNoteWidth);
  return brief;
}

// Why a reopen failed, in a few words for the log window.
std::string ShortReason(int err) {
  switch (err) {
    case kOwnTerminal: return "it is this program's own terminal";
    case kMultiplexer: return "not a serial device";
    case ENOENT: return "no such device";
    case EACCES:
    case EPERM: return "permission denied";
    case EBUSY: return "busy: another program is using it";
    case EIO:
    case ENXIO:
    case ENODEV: return "no answer";
    case ENOTTY: return "not a serial device";
    default: return ErrnoText(err);
  }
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

void PosixSerialLine::SerialOpen(std::uint16_t base, std::uint8_t lineControl) {
  CloseDevice();
  lost_ = false;
  line_events_.clear();
  port_ = PortForBase(base);
  if (port_ == 0) {
    char text[64];
    std::snprintf(text, sizeof text, "dralvo: no serial port at I/O base 0x%X", unsigned{base});
    throw SerialOpenError(text);
  }
  path_ = PortPath(port_);
  line_control_ = lineControl;
  divisor_.reset();
  OpenDevice(path_);
}

void PosixSerialLine::OpenDevice(const std::string& path) {
  path_ = path;
  // O_NONBLOCK: neither wait for carrier on open nor ever block a read.
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) Fail(errno, "open");
  if (!::isatty(fd_)) Fail(ENOTTY, "open");
  if (const int foreign = ForeignTerminal(fd_)) Fail(foreign, "use");
  // Two monitors on one line would each get half the bytes: refuse the second one.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) Fail(errno == EWOULDBLOCK ? EBUSY : errno, "open");
  ::ioctl(fd_, TIOCEXCL);  // keeps out programs that do not flock; root passes anyway

  // Linux raises DTR on every open, so DTR before the open is only known through HUPCL:
  // set (the default), the last close dropped DTR; clear, the last close left DTR alone and
  // it stands as the open found it. HUPCL itself is left as found, so our own close leaves
  // DTR as we put it and the next run reads the same state again.
  struct termios2 settings {};
  if (::ioctl(fd_, TCGETS2, &settings) != 0) Fail(errno, "open");
  int lines = 0;
  keep_dtr_ = !(settings.c_cflag & HUPCL) && ::ioctl(fd_, TIOCMGET, &lines) == 0 &&
             (lines & TIOCM_DTR);

  ApplySettings();
  // Whatever arrived before now belongs to no frame of ours.
  next_ = end_ = 0;
  if (::ioctl(fd_, TCFLSH, TCIFLUSH) != 0) Fail(errno, "open");
}

void PosixSerialLine::ApplySettings() {
  struct termios2 settings {};
  if (::ioctl(fd_, TCGETS2, &settings) != 0) Fail(errno, "set up");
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
  if (::ioctl(fd_, TCSETS2, &settings) != 0) Fail(errno, "set up");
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

bool PosixSerialLine::SerialDataReady() {
  if (next_ < end_) return true;
  if (fd_ < 0) {
    if (!lost_) return false;
    TryReopen();
    if (fd_ < 0) return false;
  }
  const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
  if (got > 0) {
    next_ = 0;
    end_ = static_cast<std::size_t>(got);
    return true;
  }
  // Only end of file, EIO and ENXIO mean the device is gone; EAGAIN and EINTR are a quiet
  // line, and any other error is taken as one too.
  if (got == 0 || IsGone(errno)) LoseDevice();
  return false;
}

std::size_t PosixSerialLine::SerialReadAvailable(std::string& into) {
  std::size_t count = 0;
  if (next_ < end_) {
    // What SerialDataReady read ahead comes first.
    into.append(reinterpret_cast<const char*>(buffer_.data() + next_), end_ - next_);
    count = end_ - next_;
    next_ = end_ = 0;
  }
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
    if (got == 0 || IsGone(errno)) LoseDevice();
    return count;
  }
}

std::optional<std::uint64_t> PosixSerialLine::RetryDeadlineNs() const {
  if (!lost_ || fd_ >= 0) return std::nullopt;
  return static_cast<std::uint64_t>(next_retry_ns_);
}

void PosixSerialLine::LoseDevice() {
  CloseDevice();
  next_ = end_ = 0;
  lost_ = true;
  next_retry_ns_ = NowNs() + kRetryIntervalNs;
  // A vanished device node is what "gone" already says; another reason is news.
  reported_errno_ = ENOENT;
  const std::string what = " lost: device gone; retrying";
  AddLineEvent(Note(Where() + what, Port() + what));
}

void PosixSerialLine::TryReopen() {
  const long long now = NowNs();
  if (now < next_retry_ns_) return;
  next_retry_ns_ = now + kRetryIntervalNs;
  try {
    OpenDevice(path_);
  } catch (const SerialOpenError&) {
    // Told when it changes, so that the last note always gives the reason of now.
    const int err = fail_errno_;
    if (err == reported_errno_) return;
    reported_errno_ = err;
    AddLineEvent(Note(Port() + " still lost: " + ShortReason(err), Port() + " still lost"));
    return;
  }
  lost_ = false;
  AddLineEvent(Port() + " back");
}

void PosixSerialLine::AddLineEvent(std::string text) {
  // A line that flaps while nobody takes the texts (help screen open) keeps the latest few.
  if (line_events_.size() >= kMaxLineEvents) line_events_.pop_front();
  line_events_.push_back(std::move(text));
}

std::string PosixSerialLine::TakeLineEvent() {
  if (line_events_.empty()) return {};
  std::string event = std::move(line_events_.front());
  line_events_.pop_front();
  return event;
}

std::string PosixSerialLine::Port() const { return "COM" + std::to_string(port_); }

std::string PosixSerialLine::Where() const { return Port() + " (" + path_ + ")"; }

std::uint8_t PosixSerialLine::SerialReadByte() {
  if (next_ >= end_) return 0;  // called without data ready: nothing to hand out
  return buffer_[next_++];
}

void PosixSerialLine::CloseDevice() {
  if (fd_ < 0) return;
  ::ioctl(fd_, TIOCNXCL);  // the exclusive mark outlives us while anyone else holds the device
  ::close(fd_);
  fd_ = -1;
}

void PosixSerialLine::Fail(int err, const char* doing) {
  CloseDevice();
  fail_errno_ = err;
  const std::string where = Where();
  if (err == EBUSY) {
    throw SerialOpenError("dralvo: " + where + " is busy: another program is using it");
  }
  throw SerialOpenError("dralvo: cannot " + std::string(doing) + " " + where + ": " +
                        Describe(err, port_));
}

}  // namespace dralvo
