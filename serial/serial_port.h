// The serial line on a POSIX terminal device (Linux termios), on the device that
// devices/ports.h names for the port, or on a path the program gives.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "devices/serial.h"

namespace dralvo {

// The c_cflag format bits (CSIZE, CSTOPB, PARENB, PARODD, CMSPAR) for an 8250 line-control
// value: bits 0-1 data bits - 5, bit 2 two stop bits, bits 3-5 parity. Bits 6-7 (break,
// DLAB) have no termios counterpart and are ignored.
std::uint32_t LineControlCflag(std::uint8_t lineControl);

class PosixSerialLine final : public SerialLine {
 public:
  PosixSerialLine() = default;
  ~PosixSerialLine() override;  // closes the device; its settings stay as they were set
  PosixSerialLine(const PosixSerialLine&) = delete;
  PosixSerialLine& operator=(const PosixSerialLine&) = delete;

  // Opens the device of the port for `base` (devices/ports.h) exclusively and applies the
  // format in raw mode (no flow control, no translation), RTS on, DTR as it was; drops
  // earlier input. Exclusive: an flock, which ends with whoever holds it, and on a device
  // that is not a pseudo-terminal also the terminal's exclusive mark (TIOCEXCL), which the
  // kernel clears with the device's last close; a pseudo-terminal's lives as long as its
  // master, so a holder killed would lock out everyone but root.
  // Throws SerialOpenError for an unknown base or a device that cannot be used: also for
  // the program's own terminal (/dev/tty, /dev/stdin, its name) and pseudo-terminal
  // masters (/dev/ptmx), found by device number before any setting is touched.
  void SerialOpen(std::uint16_t base, std::uint8_t lineControl) override;
  // The same for the device at `path` itself, of no port (port 0 in errors and events).
  void OpenPath(const std::string& path, std::uint8_t lineControl);
  // 115200 / divisor baud (0 counts as 65536, as on the UART). Throws SerialOpenError when
  // the device refuses the speed.
  void SerialSetDivisor(std::uint16_t divisor) override;
  // One read of the device (more only when that filled the buffer); never blocks. Nothing
  // while the line is closed or lost. A lost line (unplugged: end of file, EIO, ENXIO) is
  // closed; while lost, this opens the same path again at most once a second and reads on
  // once that works, with the format and speed set before.
  // A pseudo-terminal is not opened again through its bare number, which the kernel hands
  // to the next terminal made (a login, a window): it is lost for good. Behind a symbolic
  // link it is opened again once the link has been made anew (another inode or change
  // time), as a program that makes a new terminal and names it does; the old link left as
  // it was still leads to the old number.
  std::size_t SerialReadAvailable(std::string& into) override;
  std::optional<std::uint64_t> RetryDeadlineNs() const override;
  // From the format and the divisor set; 0 before a divisor is.
  std::uint64_t CharacterTimeNs() const override {
    return divisor_ ? CharacterNs(line_control_, *divisor_) : 0;
  }
  // Lost (retried or not), still lost whenever a failed reopen's reason changes, back.
  std::optional<SerialLineEvent> TakeLineEvent() override;

  // How often a lost line is opened again.
  static constexpr long long kRetryIntervalNs = 1000000000;

  int WaitFd() const override { return fd_; }  // -1 while closed or lost
  bool Lost() const { return lost_; }          // also when lost for good
  const std::string& path() const { return path_; }

 private:
  // Opens, locks and sets up path_ for port_; throws SerialOpenError. Kept in one piece so
  // that a lost device can be opened again.
  void OpenDevice();
  void Lock(bool pseudo_terminal);  // the flock, then TIOCEXCL where the kernel clears it
  void ApplySettings();  // format, speed and modem lines from the members below
  void SetModemLines();
  void CloseDevice();
  [[noreturn]] void Fail(SerialStep step, SerialProblem problem);  // closes, throws
  void LoseDevice();         // closes and starts the retries, if any
  bool PathRenewed() const;  // lost a pseudo-terminal: its link has been made anew
  void TryReopen();          // one retry, when its time has come
  void AddLineEvent(SerialLineEvent::Kind kind, SerialProblem problem = {});

  // The identity of a symbolic link (lstat), to tell a link made anew from the old one.
  struct LinkIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    long long ctime_ns = 0;
    friend bool operator==(const LinkIdentity&, const LinkIdentity&) = default;
  };
  // The symbolic link at `path` itself, not what it leads to; nothing when it is none.
  static std::optional<LinkIdentity> LinkAt(const std::string& path);

  int fd_ = -1;
  int port_ = 0;  // 0: opened by path
  std::uint16_t base_ = 0;
  std::string path_;
  std::uint8_t line_control_ = 3;
  std::optional<std::uint16_t> divisor_;  // none: the speed the device already has
  bool keep_dtr_ = false;
  SerialProblem failure_;        // the problem behind the last SerialOpenError
  bool exclusive_mark_ = false;  // TIOCEXCL is ours, to be taken back at the close

  // What the open device is, to decide how a loss may be reopened: a pseudo-terminal, and
  // the symbolic link it was opened through (none: its bare name).
  bool pseudo_terminal_ = false;
  std::optional<LinkIdentity> link_;

  // While lost: retried at all, when to retry (CLOCK_MONOTONIC), and the reason last told.
  bool lost_ = false;
  bool retrying_ = false;
  long long next_retry_ns_ = 0;
  SerialProblem reported_;
  static constexpr std::size_t kMaxLineEvents = 8;
  std::deque<SerialLineEvent> line_events_;

  std::array<std::uint8_t, 4096> buffer_{};  // one read() of the device
};

}  // namespace dralvo
