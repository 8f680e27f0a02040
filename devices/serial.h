// The serial line, receive only: opened and set as an 8250-style UART is (SerialOpen,
// SerialSetDivisor), read in chunks, and what the waits need to sleep on it. What happens to
// the device (it cannot be opened, it is lost, it is back) is told as data; each program
// words it for its own users.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace dralvo {

// Why a serial device cannot be used: the system's errno, or a refusal of our own.
struct SerialProblem {
  enum class Kind {
    kSystem,       // `err` says why (ENOENT, EACCES, EIO, ENOTTY, ...)
    kNoPort,       // no port at the I/O base asked for
    kOwnTerminal,  // the terminal the program runs on, under any name
    kMultiplexer,  // /dev/ptmx or a pseudo-terminal's master side
    kLocked,       // another open file holds its lock: `holder_pid`, `holder_command`
    kExclusive,    // marked for exclusive use (the open said EBUSY)
  };
  Kind kind = Kind::kSystem;
  int err = 0;
  // kLocked: the process the system names as the lock's holder, 0 when it names none, and
  // its command name as it calls itself (outside text), empty when it cannot be read.
  int holder_pid = 0;
  std::string holder_command;
  friend bool operator==(const SerialProblem&, const SerialProblem&) = default;
};

// What was being done when the device failed: "cannot open", "cannot use", "cannot set up".
enum class SerialStep { kOpen, kUse, kSetUp };

// The device could not be opened or set up. The fields say what happened; what() is only a
// plain fallback ("/dev/ttyS0: no such file or directory"), never a user's message.
class SerialOpenError : public std::runtime_error {
 public:
  SerialOpenError(int on_port, std::uint16_t at_base, std::string device_path, SerialStep at_step,
                  SerialProblem why);
  int port;            // 1 to 4; 0 for a device opened by its path alone
  std::uint16_t base;  // the I/O base asked for (kNoPort: the one that has no port)
  std::string path;    // the device's path as given: outside text
  SerialStep step;
  SerialProblem problem;
};

// News about the line itself, each handed out once.
struct SerialLineEvent {
  enum class Kind {
    kLost,       // the device went (end of file, EIO, ENXIO); `retrying` says what follows
    kStillLost,  // an attempt to open it again failed for a new reason: `problem`
    kBack,       // open again, with the format and speed set before
  };
  Kind kind = Kind::kLost;
  int port = 0;      // as SerialOpenError's
  std::string path;  // as SerialOpenError's
  // kLost: the path is tried again; false for a pseudo-terminal named by its number, which
  // is never opened again (another terminal may come to have that number).
  bool retrying = true;
  SerialProblem problem;  // kStillLost
  friend bool operator==(const SerialLineEvent&, const SerialLineEvent&) = default;
};

// The controller's line as the UART is set for it: 8 data bits, no parity, 1 stop bit
// (SerialOpen's line control 3), 9600 baud (SerialSetDivisor's divisor 12).
inline constexpr std::uint8_t kLineControl8N1 = 3;
inline constexpr std::uint16_t kDivisor9600 = 12;

// How long one character takes on a line of `lineControl`'s format (start bit, 5-8 data
// bits, parity, stop bits) at 115200 / `divisor` baud (0 counts as 65536): the time from one
// byte's arrival to the next's when they are sent back to back, the next start bit right
// after the last stop bit. One and a half stop bits count as two: a byte dated by it is
// dated later, never sooner than it came.
constexpr std::uint64_t CharacterNs(std::uint8_t lineControl, std::uint16_t divisor) {
  const std::uint64_t bits = 1u + (5u + (lineControl & 0x03u)) + ((lineControl & 0x08u) ? 1u : 0u) +
                             ((lineControl & 0x04u) ? 2u : 1u);
  const std::uint64_t cycles = divisor == 0 ? 65536u : divisor;
  return (bits * cycles * 1'000'000'000ull + 115199u) / 115200u;  // rounded up: never sooner
}

class SerialLine {
 public:
  virtual ~SerialLine() = default;
  // Selects the port for `base` (0x3F8, 0x2F8, 0x2E8, 0x3E8), applies the data format of
  // `lineControl` (bits 0-1 data bits - 5, bit 2 two stop bits, bits 3-5 parity), RTS on,
  // DTR as it was, and drops input received before the call. May throw SerialOpenError.
  virtual void SerialOpen(std::uint16_t base, std::uint8_t lineControl) = 0;
  // 115200 / divisor baud. May throw SerialOpenError.
  virtual void SerialSetDivisor(std::uint16_t divisor) = 0;
  // Appends what is waiting now, as one chunk, each byte unchanged, and returns how many
  // bytes that was (0 for none). Never waits, never throws.
  virtual std::size_t SerialReadAvailable(std::string& into) = 0;
  // A descriptor that is readable when bytes may be waiting, for the waits to sleep on;
  // -1 while there is none (closed, or lost and not yet back). Asked anew at every wait.
  virtual int WaitFd() const { return -1; }
  // How long one character takes on the line as it is set (CharacterNs), for dating bytes
  // read in a chunk; 0 while that is unknown (the speed the device already had).
  virtual std::uint64_t CharacterTimeNs() const { return 0; }
  // While the line is lost and tried again: when (CLOCK_MONOTONIC, ns) the next read should
  // come, since it makes the next attempt to open the device. Nothing otherwise.
  virtual std::optional<std::uint64_t> RetryDeadlineNs() const { return std::nullopt; }
  // The oldest event not yet taken (lost, still lost, back); nothing when there is none. A
  // UART never has one.
  virtual std::optional<SerialLineEvent> TakeLineEvent() { return std::nullopt; }
};

}  // namespace dralvo
