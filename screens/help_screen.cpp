#include "screens/help_screen.h"

#include "screens/clock_display.h"
#include "screens/layout.h"
#include "screens/main_screen.h"
#include "screens/palette.h"
#include "screens/tables.h"

namespace dralvo {

namespace {

using namespace layout;

constexpr std::size_t kMaxText = 255;

void PutHelpLine(TextConsole& con, int x, int y, std::string_view label, std::uint8_t width,
                 std::string_view description) {
  std::string line = PadLabel(label, width);
  line.append(description);
  con.MoveCursor(x, y);
  con.WriteText(std::string_view(line).substr(0, kMaxText));
}

// Every label with its description: channel #0 (its empty entry 1 skipped without a gap)
// and the consumption values side by side from row 5, the rooms from row 13.
void WriteHelpLines(TextConsole& con) {
  con.SetForeground(palette::kHelpForeground);
  con.SetBackground(palette::kHelpBackground);
  con.SetWindow(1, 1, kColumns, kRows);
  for (int i = 0; i < 8; ++i) {
    const int external_row = kHelpExternalFirstRow + (i < 2 ? i : i - 1);
    if (!ExternalLabels[i].empty())
      PutHelpLine(con, kHelpLabelColumn, external_row, ExternalLabels[i], 2, ExternalDescriptions[i]);
    if (!RoomLabels[i].empty())
      PutHelpLine(con, kHelpLabelColumn, kHelpRoomFirstRow + i, RoomLabels[i], 2, RoomDescriptions[i]);
    if (i < static_cast<int>(PowerLabels.size()) && !PowerLabels[i].empty())
      PutHelpLine(con, kHelpPowerColumn, kHelpPowerFirstRow + i, PowerLabels[i], 5, PowerDescriptions[i]);
  }
}

}  // namespace

std::string PadLabel(std::string_view label, std::uint8_t width) {
  std::string padded(label.substr(0, kMaxText));
  padded.append(": ");
  while (padded.size() < static_cast<std::size_t>(width) + 2) padded.push_back(' ');
  if (padded.size() > kMaxText) padded.resize(kMaxText);
  return padded;
}

void SaveScreen(const TextConsole& con, ScreenBuffer& SavedScreen) { SavedScreen = con.Cells(); }

void RestoreScreen(TextConsole& con, const ScreenBuffer& SavedScreen) { con.SetCells(SavedScreen); }

void ShowHelp(Devices& devices, std::optional<TimeOfDay>& LastShownTime, ScreenBuffer& SavedScreen) {
  TextConsole& con = devices.console;
  Mouse& mouse = devices.mouse;
  Keyboard& keyboard = devices.keyboard;
  Clock& clock = devices.clock;

  // The pointer is hidden while the screen is copied, so its drawing is not saved with it.
  mouse.MouseShow(false);
  SaveScreen(con, SavedScreen);
  mouse.MouseShow(true);

  DrawScreen(con, 0);
  WriteHelpLines(con);

  // Each key byte is compared on its own, so an extended key 0, 27 closes it too; F1 and
  // every other byte are ignored. Frames completed meanwhile wait for the main screen:
  // nothing is drawn over the help.
  for (;;) {
    bool input = false;
    std::uint8_t byte = 0;
    if (keyboard.KeyWaiting()) {
      byte = keyboard.ReadKeyByte();
      input = true;
    }
    const Rect& exit = kHelpExitField;
    if (MouseClickIn(mouse, 1, exit.x1, exit.y1, exit.x2, exit.y2)) {
      byte = kKeyExit;
      input = true;
    }
    UpdateClock(con, clock, LastShownTime);
    if (input && byte == kKeyExit) break;
    if (input) continue;  // more key bytes may be waiting
    // Sleep until a key, the mouse or the next second, for the clock.
    clock.WaitForInput(WakeOn::TerminalInput);
  }

  mouse.MouseShow(false);
  RestoreScreen(con, SavedScreen);
  mouse.MouseShow(true);
}

}  // namespace dralvo
