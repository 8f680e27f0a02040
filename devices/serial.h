// The serial line, receive only: the four operations of an 8250-style UART.
#pragma once

#include <cstdint>
#include <string>

namespace dralvo {

class SerialLine {
 public:
  virtual ~SerialLine() = default;
  // Selects the port for `base` (0x3F8, 0x2F8, 0x2E8, 0x3E8), applies the data format of
  // `lineControl` (bits 0-1 data bits - 5, bit 2 two stop bits, bits 3-5 parity), RTS on,
  // DTR as it was, and drops input received before the call.
  virtual void SerialOpen(std::uint16_t base, std::uint8_t lineControl) = 0;
  virtual void SerialSetDivisor(std::uint16_t divisor) = 0;  // 115200 / divisor baud
  virtual bool SerialDataReady() = 0;                        // never waits
  virtual std::uint8_t SerialReadByte() = 0;                 // only after SerialDataReady
  // A line for the log about the line itself (lost, back), each handed out once, oldest
  // first; empty when there is none. A UART never has one.
  virtual std::string TakeLineEvent() { return {}; }
};

}  // namespace dralvo
