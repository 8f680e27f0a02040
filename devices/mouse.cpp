#include "devices/mouse.h"

namespace dralvo {

bool MouseClickIn(Mouse& mouse, std::uint8_t button, std::uint8_t x1, std::uint8_t y1,
                  std::uint8_t x2, std::uint8_t y2) {
  // Each test asks the mouse again, in this order: the state may change between them.
  if (x1 > mouse.MousePressColumn()) return false;
  if (x2 < mouse.MousePressColumn()) return false;
  if (y1 > mouse.MousePressRow()) return false;
  if (y2 < mouse.MousePressRow()) return false;
  if (mouse.MouseButtons() != button) return false;
  while (mouse.MouseButtons() != 0) mouse.WaitForMouseChange();
  return true;
}

}  // namespace dralvo
