// The fixed frames: the main screen (mode 1) and the help frame (mode 0), and the status bar.
#pragma once

#include <cstdint>

#include "devices/text_console.h"

namespace dralvo {

void DrawScreen(TextConsole& con, std::uint8_t mode);
void DrawHelpFrame(TextConsole& con);  // the body of DrawScreen(0)
void DrawStatusBar(TextConsole& con, std::uint8_t index);

}  // namespace dralvo
