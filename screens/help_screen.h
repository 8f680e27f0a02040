// The modal help screen over a saved copy of the main screen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "devices/devices.h"

namespace dralvo {

std::string PadLabel(std::string_view label, std::uint8_t width);
void SaveScreen(const TextConsole& con, ScreenBuffer& SavedScreen);
void RestoreScreen(TextConsole& con, const ScreenBuffer& SavedScreen);
// Returns when ESC or a click on "ESC Exit" closes it, with the screen as it was. Keeps
// the clock running through LastShownTime; the main screen waits in SavedScreen meanwhile.
// May throw what the devices' waits throw (CtrlBreak, TerminalGone).
void ShowHelp(Devices& devices, std::optional<TimeOfDay>& LastShownTime, ScreenBuffer& SavedScreen);

}  // namespace dralvo
