/*
 * Defines screen routines that do nothing, except DrawScreen, which ignores the mode and clears
 * the current window on background 1; it has the same signature as the one in
 * screens/main_screen.cpp, so a program can link only one of them.
 */
#include "decoding/channel_frame.h"
#include "decoding/power_frame.h"
#include "screens/clock_display.h"
#include "screens/help_screen.h"
#include "screens/hints.h"
#include "screens/main_screen.h"
namespace dralvo {
void DrawScreen(TextConsole& con, std::uint8_t) { con.SetBackground(1); con.ClearWindow(); }
void UpdateClock(TextConsole&, Clock&, std::optional<TimeOfDay>&) {}
void ShowHint(TextConsole&, int, int) {}
void ShowHelp(Monitor&) {}
void ShowChannelFrame(TextConsole&, std::string_view) {}
void ShowPowerFrame(TextConsole&, std::string_view) {}
}  // namespace dralvo
