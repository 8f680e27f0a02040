// The modal help screen over a saved copy of the main screen.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/monitor.h"

namespace dralvo {

std::string PadLabel(std::string_view label, std::uint8_t width);
void SaveScreen(const TextConsole& con, ScreenBuffer& SavedScreen);
void RestoreScreen(TextConsole& con, const ScreenBuffer& SavedScreen);
void DrawHelpFrame(TextConsole& con);  // the body of DrawScreen(0)
// Returns when ESC or a click on "ESC Exit" closes it, with the screen as it was.
void ShowHelp(Monitor& m);

}  // namespace dralvo
