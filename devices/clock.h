// Time: the local time of day for the clock, and the waits of the control loop.
#pragma once

#include <cstdint>

#include "devices/program_end.h"

namespace dralvo {

struct TimeOfDay {
  std::uint16_t hour = 0, minute = 0, second = 0, hundredths = 0;
};

// What ends a wait for input besides input itself and the next second.
enum class WakeOn {
  AnyInput,       // keys, the mouse, and the frame source's news (a frame ended, a note)
  TerminalInput,  // keys and the mouse only: frames wait in their queue meanwhile
};

// The waits may throw CtrlBreak or TerminalGone; ReadClock never throws. Every wait keeps
// the frame source served, so the line is read and framed whatever the loop is doing.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimeOfDay ReadClock() = 0;
  // Returns after `ms` milliseconds. Terminal input that arrives meanwhile is kept.
  virtual void WaitMs(unsigned ms) = 0;
  // Returns when input of the kind `on` names arrives, at once when some is waiting, or
  // when the time of day begins its next second: a clock drawn after it is never late,
  // and a quiet screen costs one wake-up a second.
  virtual void WaitForInput(WakeOn on) = 0;
};

}  // namespace dralvo
