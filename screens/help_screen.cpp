#include "screens/help_screen.h"

#include <algorithm>

#include "screens/clock_display.h"
#include "screens/main_screen.h"
#include "screens/tables.h"

namespace dralvo {

namespace {

constexpr std::uint8_t kTopLeft = 218, kTopRight = 191, kBottomLeft = 192, kBottomRight = 217;
constexpr std::uint8_t kHorizontal = 196, kVertical = 179;
constexpr std::size_t kMaxText = 255;

void PutChar(TextConsole& con, int x, int y, std::uint8_t c) {
  con.MoveCursor(x, y);
  con.WriteChar(c);
}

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
  con.SetForeground(15);
  con.SetBackground(3);
  con.SetWindow(1, 1, 80, 25);
  for (int i = 0; i < 8; ++i) {
    if (!ExternalLabels[i].empty())
      PutHelpLine(con, 7, i < 2 ? i + 5 : i + 4, ExternalLabels[i], 2, ExternalDescriptions[i]);
    if (!RoomLabels[i].empty())
      PutHelpLine(con, 7, i + 13, RoomLabels[i], 2, RoomDescriptions[i]);
    if (i < static_cast<int>(PowerLabels.size()) && !PowerLabels[i].empty())
      PutHelpLine(con, 46, i + 5, PowerLabels[i], 5, PowerDescriptions[i]);
  }
}

// Milliseconds until the clock's second next changes, so that a wait for input still lets
// the clock be redrawn on time.
unsigned MsToNextSecond(Clock& clock) {
  const unsigned hundredths = std::min<unsigned>(clock.ReadClock().hundredths, 99);
  return std::max(1u, (100 - hundredths) * 10);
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

void DrawHelpFrame(TextConsole& con) {
  con.SetForeground(15);
  // The shadow first; the box cleared over it leaves two columns right and one row below.
  con.SetBackground(0);
  con.SetWindow(5, 4, 79, 22);
  con.ClearWindow();
  con.SetBackground(3);
  con.SetWindow(4, 3, 77, 21);
  con.ClearWindow();
  con.SetWindow(1, 1, 80, 25);

  PutChar(con, 4, 3, kTopLeft);
  PutChar(con, 77, 3, kTopRight);
  for (int x = 5; x <= 76; ++x) {
    PutChar(con, x, 3, kHorizontal);
    PutChar(con, x, 21, kHorizontal);
  }
  for (int y = 4; y <= 20; ++y) {
    PutChar(con, 4, y, kVertical);
    PutChar(con, 77, y, kVertical);
  }
  PutChar(con, 4, 21, kBottomLeft);
  PutChar(con, 77, 21, kBottomRight);
  con.MoveCursor(6, 3);
  con.WriteText(" Help ");
}

void ShowHelp(Monitor& m) {
  TextConsole& con = m.dev.console;
  Mouse& mouse = m.dev.mouse;
  Keyboard& keyboard = m.dev.keyboard;
  Clock& clock = m.dev.clock;

  // The pointer is hidden while the screen is copied, so its drawing is not saved with it.
  mouse.MouseShow(false);
  SaveScreen(con, m.SavedScreen);
  mouse.MouseShow(true);

  DrawScreen(con, 0);
  WriteHelpLines(con);

  // Each key byte is compared on its own, so an extended key 0, 27 closes it too; F1 and
  // every other byte are ignored. The serial line is not read while the help is open.
  for (;;) {
    bool input = false;
    std::uint8_t byte = 0;
    if (keyboard.KeyWaiting()) {
      byte = keyboard.ReadKeyByte();
      input = true;
    }
    if (MouseClickIn(mouse, 1, 2, 25, 9, 25)) {  // "ESC Exit" of the help status bar
      byte = kKeyExit;
      input = true;
    }
    UpdateClock(con, clock, m.LastShownTime);
    if (input && byte == kKeyExit) break;
    if (input) continue;  // more key bytes may be waiting
    // Nothing for us: sleep until a key, the mouse or the next second instead of spinning.
    // Serial bytes, which are not read here, must not end the wait: they would keep ending
    // it at once. Should a wait still end at once, a 1 ms pause keeps it from spinning.
    if (clock.WaitForTerminalInput(MsToNextSecond(clock)) == 0) clock.WaitMs(1);
  }

  mouse.MouseShow(false);
  RestoreScreen(con, m.SavedScreen);
  mouse.MouseShow(true);
}

}  // namespace dralvo
