// Input events as the terminal's decoder hands them on, built for expectations and feeds.
#pragma once

#include <cstdint>

#include "terminal/input_decoder.h"

namespace dralvo::testing {

// A mouse report at 1-based `column` and `row` with `buttons` held; `change` when a button
// went down or up, else a motion.
inline InputEvent MouseReport(int column, int row, std::uint16_t buttons, bool change) {
  InputEvent e;
  e.kind = InputEvent::Kind::Mouse;
  e.column = column;
  e.row = row;
  e.buttons = buttons;
  e.button_change = change;
  return e;
}

}  // namespace dralvo::testing
