// The description of the label under the pointer, right-aligned to column 79 of row 25.
#pragma once

#include <string_view>

#include "devices/text_console.h"

namespace dralvo {

std::string_view HintFor(int column, int row);  // the text ShowHint would show
void ShowHint(TextConsole& con, int column, int row);

}  // namespace dralvo
