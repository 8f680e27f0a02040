// The description of the label under the pointer, right-aligned to column 79 of row 25;
// over a value, its description and when its frame came.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "devices/text_console.h"

namespace dralvo {

std::string_view HintFor(int column, int row);  // the text ShowHint would show
void ShowHint(TextConsole& con, int column, int row);

// The value cell under the pointer: the slot whose frame wrote it (a channel, kMeterSlot)
// and its row's description; nothing off the value cells, and on #0's row 4, which has none.
struct ValueUnder {
  int slot;
  std::string_view description;
};
std::optional<ValueUnder> ValueAt(int column, int row);
// "internal temperature in °C, 14:02:11": the description and `when`, cut to the hint's width.
std::string TimedHint(std::string_view description, std::string_view when);
// Shows `text` where ShowHint shows its own.
void ShowHintText(TextConsole& con, std::string_view text);

}  // namespace dralvo
