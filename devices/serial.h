// The serial line, receive only: the four operations of an 8250-style UART, and what the
// waits need to sleep on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace dralvo {

// The device could not be opened or set up. what() is the whole message for the user,
// naming the port, the path and what to do, e.g.
// "dralvo: cannot open COM1 (/dev/ttyS0): permission denied; add your user to the dialout group".
class SerialOpenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The controller's line as the UART is set for it: 8 data bits, no parity, 1 stop bit
// (SerialOpen's line control 3), 9600 baud (SerialSetDivisor's divisor 12).
inline constexpr std::uint8_t kLineControl8N1 = 3;
inline constexpr std::uint16_t kDivisor9600 = 12;

class SerialLine {
 public:
  virtual ~SerialLine() = default;
  // Selects the port for `base` (0x3F8, 0x2F8, 0x2E8, 0x3E8), applies the data format of
  // `lineControl` (bits 0-1 data bits - 5, bit 2 two stop bits, bits 3-5 parity), RTS on,
  // DTR as it was, and drops input received before the call. May throw SerialOpenError.
  virtual void SerialOpen(std::uint16_t base, std::uint8_t lineControl) = 0;
  // 115200 / divisor baud. May throw SerialOpenError.
  virtual void SerialSetDivisor(std::uint16_t divisor) = 0;
  virtual bool SerialDataReady() = 0;         // never waits, never throws
  virtual std::uint8_t SerialReadByte() = 0;  // only after SerialDataReady
  // Appends what is waiting now, as one chunk, and returns how many bytes that was (0 for
  // none). Never waits, never throws. A line with a descriptor reads it once: a caller
  // that polled it knows there is something.
  virtual std::size_t SerialReadAvailable(std::string& into) {
    std::size_t count = 0;
    for (; SerialDataReady(); ++count) into.push_back(static_cast<char>(SerialReadByte()));
    return count;
  }
  // A descriptor that is readable when bytes may be waiting, for the waits to sleep on;
  // -1 while there is none (closed, or lost and not yet back). Asked anew at every wait.
  virtual int WaitFd() const { return -1; }
  // While the line is lost: when (CLOCK_MONOTONIC, ns) the next read should come, since it
  // makes the next attempt to open the device again. Nothing while open or closed.
  virtual std::optional<std::uint64_t> RetryDeadlineNs() const { return std::nullopt; }
  // A line for the log about the line itself (lost, back), each handed out once, oldest
  // first; empty when there is none. A UART never has one.
  virtual std::string TakeLineEvent() { return {}; }
};

}  // namespace dralvo
