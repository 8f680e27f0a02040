#include "screens/main_screen.h"

#include <string_view>

#include "screens/help_screen.h"
#include "screens/tables.h"

namespace dralvo {

namespace {

// Code page 437 single-line box characters.
constexpr std::uint8_t kTopLeft = 218, kTopRight = 191, kBottomLeft = 192, kBottomRight = 217;
constexpr std::uint8_t kHorizontal = 196, kVertical = 179;

constexpr int kExternalColumn = 8;
constexpr int RoomColumn(int n) { return 7 * n + 17; }

void PutChar(TextConsole& con, int x, int y, std::uint8_t c) {
  con.MoveCursor(x, y);
  con.WriteChar(c);
}

void PutText(TextConsole& con, int x, int y, std::string_view text) {
  con.MoveCursor(x, y);
  con.WriteText(text);
}

// A label is its table entry directly followed by ":"; an empty entry means no field.
void PutLabel(TextConsole& con, int x, int y, std::string_view label) {
  if (label.empty()) return;
  PutText(con, x, y, label);
  con.WriteChar(':');
}

void DrawMainScreen(TextConsole& con) {
  con.SetBackground(1);
  con.SetWindow(1, 1, 80, 25);
  con.ClearWindow();

  PutChar(con, 1, 1, kTopLeft);
  PutChar(con, 80, 1, kTopRight);
  for (int x = 2; x <= 79; ++x)
    for (int y : {1, 11, 16, 19, 24}) PutChar(con, x, y, kHorizontal);
  // No tees: where lines meet, the vertical (outer edges) or the horizontal (inner) stays.
  for (int y = 2; y <= 24; ++y) {
    PutChar(con, 1, y, kVertical);
    if ((y >= 2 && y <= 10) || (y >= 12 && y <= 15)) PutChar(con, 17, y, kVertical);
    PutChar(con, 80, y, kVertical);
  }
  PutChar(con, 1, 24, kBottomLeft);
  PutChar(con, 80, 24, kBottomRight);

  PutText(con, 3, 1, " Status and values ");
  PutText(con, 70, 1, " HH:MM:SS ");
  PutText(con, 3, 11, " Override ");
  PutText(con, 3, 16, " Consumption ");
  PutText(con, 3, 19, " Log ");

  for (int i = 0; i < 8; ++i) {
    PutLabel(con, 3, i + 3, ExternalLabels[i]);
    PutLabel(con, 19, i + 3, RoomLabels[i]);
    if (i >= 5) {  // the outputs again, in "Override"
      PutLabel(con, 3, i + 8, ExternalLabels[i]);
      PutLabel(con, 19, i + 8, RoomLabels[i]);
    }
  }
  for (int i = 0; i < 2; ++i) {
    PutLabel(con, 3, 17 + i, PowerLabels[i]);
    PutLabel(con, 23, 17 + i, PowerLabels[i + 2]);
    PutLabel(con, 43, 17 + i, PowerLabels[i + 4]);
  }
  PutLabel(con, 63, 17, PowerLabels[6]);

  con.SetForeground(14);
  for (int y : {2, 12}) {
    PutText(con, 3, y, "CH:");
    PutText(con, 19, y, "CH:");
  }
  for (int n = 0; n <= 8; ++n) {
    const int x = n == 0 ? kExternalColumn : RoomColumn(n);
    for (int y : {2, 12}) {
      PutText(con, x, y, "#");
      con.WriteInteger(n);
    }
  }

  con.SetForeground(7);
  con.SetBackground(0);
  con.SetWindow(3, 20, 78, 23);
  con.ClearWindow();

  con.SetWindow(1, 1, 80, 25);
  con.SetForeground(15);
  con.SetBackground(1);
}

}  // namespace

void DrawScreen(TextConsole& con, std::uint8_t mode) {
  con.SetForeground(15);
  if (mode == 0)
    DrawHelpFrame(con);
  else
    DrawMainScreen(con);
  DrawStatusBar(con, mode);
}

void DrawStatusBar(TextConsole& con, std::uint8_t index) {
  con.SetForeground(0);
  con.SetBackground(7);
  con.SetWindow(1, 1, 80, 25);
  con.MoveCursor(1, 25);
  con.ClearToLineEnd();
  // "&" turns red on up to and including the next blank, so the blank after a key name
  // is written red too (it shows only its background).
  for (char c : StatusBarTexts[index == 0 ? 0 : 1]) {
    if (c == '&') {
      con.SetForeground(4);
      continue;
    }
    con.WriteChar(static_cast<std::uint8_t>(c));
    if (c == ' ') con.SetForeground(0);
  }
}

}  // namespace dralvo
