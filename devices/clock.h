// Time: the local time of day for the clock, and the waits of the control loop.
#pragma once

#include <cstdint>

#include "devices/program_end.h"

namespace dralvo {

struct TimeOfDay {
  std::uint16_t hour = 0, minute = 0, second = 0, hundredths = 0;
};

// The waits may throw CtrlBreak or TerminalGone; ReadClock never throws.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimeOfDay ReadClock() = 0;
  // Returns after `ms` milliseconds. Terminal input that arrives meanwhile is kept.
  virtual void WaitMs(unsigned ms) = 0;
  // Waits until terminal or serial input arrives, or at most `ms` milliseconds; returns the
  // whole milliseconds that passed (0 when input was already there). Lets a quiet line be
  // waited out in one wait instead of one poll a millisecond.
  virtual unsigned WaitForInput(unsigned ms) = 0;
  // The same, but only terminal input (keys, mouse) ends the wait: for a loop that does
  // not read the serial line, whose waiting bytes would otherwise end every wait at once.
  virtual unsigned WaitForTerminalInput(unsigned ms) { return WaitForInput(ms); }
};

}  // namespace dralvo
