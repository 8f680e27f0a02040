// The mouse as the control loop sees it: the pointer's cell now, the buttons held now and
// the cell of the last left press, each asked for afresh.
#pragma once

#include <cstdint>

#include "devices/program_end.h"

namespace dralvo {

class Mouse {
 public:
  virtual ~Mouse() = default;
  virtual void MouseShow(bool visible) = 0;
  virtual int MouseColumn() = 0;
  virtual int MouseRow() = 0;
  virtual int MousePressColumn() = 0;
  virtual int MousePressRow() = 0;
  virtual std::uint16_t MouseButtons() = 0;  // bit 0 left, bit 1 right, bit 2 middle
  // Blocks until the mouse may have changed (new input), so that waiting for a release
  // does not spin. Key bytes that arrive meanwhile are kept for the keyboard. May throw
  // CtrlBreak or TerminalGone; the queries above never throw.
  virtual void WaitForMouseChange() = 0;
};

// True when `button` is held now and the last left press lay inside the inclusive
// rectangle; then returns only after every button has been released.
bool MouseClickIn(Mouse& mouse, std::uint8_t button, std::uint8_t x1, std::uint8_t y1,
                  std::uint8_t x2, std::uint8_t y2);

}  // namespace dralvo
