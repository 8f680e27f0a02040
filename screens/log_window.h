// The four-row log window (layout::kLogWindow) for every frame that carries no values.
#pragma once

#include <cstdint>
#include <string_view>

#include "devices/text_console.h"

namespace dralvo {

// NextLogRow: 1 to 4 the row the next text goes to, 5 once all four are taken.
void AddLogLine(TextConsole& con, std::uint8_t& NextLogRow, std::string_view text);

}  // namespace dralvo
