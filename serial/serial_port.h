// The serial line on a POSIX terminal device (Linux termios), on the device that
// devices/ports.h names for the port.
#pragma once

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

  // Opens the device of the port for `base` exclusively and applies the format in raw mode
  // (no flow control, no translation), RTS on, DTR as it was; drops earlier input.
  // Throws SerialOpenError for an unknown base or a device that cannot be used: also for
  // the program's own terminal (/dev/tty, /dev/stdin, its name) and pseudo-terminal
  // masters (/dev/ptmx), found by device number before any setting is touched.
  void SerialOpen(std::uint16_t base, std::uint8_t lineControl) override;
  // 115200 / divisor baud (0 counts as 65536, as on the UART). Throws SerialOpenError when
  // the device refuses the speed.
  void SerialSetDivisor(std::uint16_t divisor) override;
  // Never blocks. False while the line is closed or lost. A lost line (unplugged: end of
  // file, EIO, ENXIO) is closed; while lost, this opens the same path again at most once a
  // second and reads on once that works, with the format and speed set before.
  bool SerialDataReady() override;
  // The next received byte, unchanged; only after SerialDataReady returned true.
  std::uint8_t SerialReadByte() override;
  // What SerialDataReady read ahead, then one read of the device (more only when that
  // filled the buffer); reopens a lost line as SerialDataReady does.
  std::size_t SerialReadAvailable(std::string& into) override;
  std::optional<std::uint64_t> RetryDeadlineNs() const override;
  // Notes for the log window, each within its 75-character row: "COM1 (path) lost: ...",
  // without the path when that does not fit; "COM1 still lost: reason" whenever a failed
  // reopen's reason changes; "COM1 back".
  std::string TakeLineEvent() override;

  // How often a lost line is opened again.
  static constexpr long long kRetryIntervalNs = 1000000000;

  int WaitFd() const override { return fd_; }  // -1 while closed or lost
  bool Lost() const { return lost_; }
  const std::string& path() const { return path_; }

 private:
  // Opens, locks and sets up `path` for port_; throws SerialOpenError. Kept in one piece so
  // that a lost device can be opened again.
  void OpenDevice(const std::string& path);
  void ApplySettings();  // format, speed and modem lines from the members below
  void SetModemLines();
  void CloseDevice();
  [[noreturn]] void Fail(int err, const char* doing);  // closes, throws SerialOpenError
  void LoseDevice();  // closes and starts the retries
  void TryReopen();   // one retry, when its time has come
  std::string Port() const;   // "COM1"
  std::string Where() const;  // "COM1 (/dev/ttyS0)"
  void AddLineEvent(std::string text);

  int fd_ = -1;
  int port_ = 0;
  std::string path_;
  std::uint8_t line_control_ = 3;
  std::optional<std::uint16_t> divisor_;  // none: the speed the device already has
  bool keep_dtr_ = false;
  int fail_errno_ = 0;  // the errno behind the last SerialOpenError

  // While lost: when to retry (CLOCK_MONOTONIC), and the reason the log gave last.
  bool lost_ = false;
  long long next_retry_ns_ = 0;
  int reported_errno_ = 0;
  static constexpr std::size_t kMaxLineEvents = 8;
  std::deque<std::string> line_events_;

  // Read-ahead, so that one read() serves many SerialDataReady/SerialReadByte pairs.
  std::array<std::uint8_t, 4096> buffer_{};
  std::size_t next_ = 0;
  std::size_t end_ = 0;
};

}  // namespace dralvo
