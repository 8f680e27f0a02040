// Power frames: "SP", then seven big-endian signed 16-bit raw values.
#pragma once

#include <string_view>

#include "devices/text_console.h"

namespace dralvo {

void ShowPowerFrame(TextConsole& con, std::string_view frame);

}  // namespace dralvo
