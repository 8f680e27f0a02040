/*
 * Paints the parts of the screen that stay put: box, section lines, titles, labels, channel
 * headers and the status bar. DrawScreen picks the main screen or the help frame by mode and then
 * adds the bar, which has to come last because the main screen starts by clearing every row.
 * Everything goes through the console's current window, cursor and colours, so the window is set
 * to the whole screen before screen coordinates are used. Where two strokes share a cell the later
 * one stays, and the order of drawing relies on that.
 */
#include "screens/main_screen.h"

#include <string_view>

#include "screens/layout.h"
#include "screens/palette.h"
#include "screens/tables.h"

namespace dralvo {

namespace {

using namespace layout;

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

bool Inside(const Rect& r, int x, int y) { return x >= r.x1 && x <= r.x2 && y >= r.y1 && y <= r.y2; }

// Box, titles and labels come out in the foreground DrawScreen set beforehand; only the background
// is chosen here.
void DrawMainScreen(TextConsole& con) {
  con.SetBackground(palette::kScreenBackground);
  con.SetWindow(1, 1, kColumns, kRows);
  con.ClearWindow();

  const Rect& box = kMainBox;
  PutChar(con, box.x1, box.y1, kTopLeft);
  PutChar(con, box.x2, box.y1, kTopRight);
  for (int x = box.x1 + 1; x <= box.x2 - 1; ++x)
    for (int y : kSectionLineRows) PutChar(con, x, y, kHorizontal);
  // No tees: where lines meet, the vertical (outer edges) or the horizontal (inner) stays.
  for (int y = box.y1 + 1; y <= box.y2; ++y) {
    PutChar(con, box.x1, y, kVertical);
    // The divider is drawn only in the rows of these two areas, so the section lines between them
    // run through unbroken.
    if (Inside(kDividerStatus, kDividerColumn, y) || Inside(kDividerOverride, kDividerColumn, y))
      PutChar(con, kDividerColumn, y, kVertical);
    PutChar(con, box.x2, y, kVertical);
  }
  // The loop above also put verticals into both bottom corners, so these two must follow it.
  PutChar(con, box.x1, box.y2, kBottomLeft);
  PutChar(con, box.x2, box.y2, kBottomRight);

  // The titles overwrite part of the section lines and therefore come after them; their outer
  // blanks keep the text off the line.
  PutText(con, kTitleColumn, kStatusTitleRow, " Status and values ");
  PutText(con, kClockTitle.column, kClockTitle.row, " HH:MM:SS ");
  PutText(con, kTitleColumn, kOverrideTitleRow, " Override ");
  PutText(con, kTitleColumn, kConsumptionTitleRow, " Consumption ");
  PutText(con, kTitleColumn, kLogTitleRow, " Log ");

  for (int i = 0; i < 8; ++i) {
    PutLabel(con, kExternalLabelColumn, i + kStatusFirstRow, ExternalLabels[i]);
    PutLabel(con, kRoomLabelColumn, i + kStatusFirstRow, RoomLabels[i]);
    if (i >= kOverrideFirstEntry) {  // the outputs again, in "Override"
      PutLabel(con, kExternalLabelColumn, i + kOverrideRowOffset, ExternalLabels[i]);
      PutLabel(con, kRoomLabelColumn, i + kOverrideRowOffset, RoomLabels[i]);
    }
  }
  // PowerLabels is stored column by column, two entries each: c = 1, i = 0 gives entry 2, "cosFi",
  // in the first meter row, and i = 1 gives entry 3, "P", below it. Entry 6, the flow, falls
  // outside this grid and is placed on its own.
  for (int i = 0; i < 2; ++i) {
    for (int c = 0; c < 3; ++c)
      PutLabel(con, kMeterLabelColumns[c], kMeterRows[i], PowerLabels[2 * c + i]);
  }
  PutLabel(con, kFlowLabelColumn, kMeterRows[0], PowerLabels[6]);

  con.SetForeground(palette::kHeaderForeground);
  for (int y : kChannelHeaderRows) {
    PutText(con, kExternalLabelColumn, y, "CH:");
    PutText(con, kRoomLabelColumn, y, "CH:");
  }
  for (int n = 0; n <= kLastRoom; ++n) {
    for (int y : kChannelHeaderRows) {
      PutText(con, ChannelColumn(n), y, "#");
      con.WriteInteger(n);
    }
  }

  con.SetForeground(palette::kLogForeground);
  con.SetBackground(palette::kLogBackground);
  con.SetWindow(kLogWindow.x1, kLogWindow.y1, kLogWindow.x2, kLogWindow.y2);
  con.ClearWindow();

  // Back to the whole screen and its colours, so that later cursor positions do not count from the
  // log window's corner.
  con.SetWindow(1, 1, kColumns, kRows);
  con.SetForeground(palette::kScreenForeground);
  con.SetBackground(palette::kScreenBackground);
}

}  // namespace

// Clears only the shadow and the box, so whatever else is on the screen stays around them. The
// whole-screen window and the help colours are still set on return.
void DrawHelpFrame(TextConsole& con) {
  con.SetForeground(palette::kHelpForeground);
  // The shadow first; the box cleared over it leaves two columns right and one row below.
  con.SetBackground(palette::kShadowBackground);
  con.SetWindow(kHelpShadow.x1, kHelpShadow.y1, kHelpShadow.x2, kHelpShadow.y2);
  con.ClearWindow();
  con.SetBackground(palette::kHelpBackground);
  const Rect& box = kHelpBox;
  con.SetWindow(box.x1, box.y1, box.x2, box.y2);
  con.ClearWindow();
  con.SetWindow(1, 1, kColumns, kRows);

  PutChar(con, box.x1, box.y1, kTopLeft);
  PutChar(con, box.x2, box.y1, kTopRight);
  for (int x = box.x1 + 1; x <= box.x2 - 1; ++x) {
    PutChar(con, x, box.y1, kHorizontal);
    PutChar(con, x, box.y2, kHorizontal);
  }
  for (int y = box.y1 + 1; y <= box.y2 - 1; ++y) {
    PutChar(con, box.x1, y, kVertical);
    PutChar(con, box.x2, y, kVertical);
  }
  PutChar(con, box.x1, box.y2, kBottomLeft);
  PutChar(con, box.x2, box.y2, kBottomRight);
  PutText(con, kHelpTitle.column, kHelpTitle.row, " Help ");
}

void DrawScreen(TextConsole& con, std::uint8_t mode) {
  con.SetForeground(palette::kScreenForeground);
  // Any mode other than 0 gives the main screen, and DrawStatusBar chooses its legend by the same
  // test.
  if (mode == 0)
    DrawHelpFrame(con);
  else
    DrawMainScreen(con);
  DrawStatusBar(con, mode);
}

// Repaints the whole bar row, including anything written behind the legend, and leaves the bar's
// colours set; whoever writes next has to choose their own.
void DrawStatusBar(TextConsole& con, std::uint8_t index) {
  con.SetForeground(palette::kBarForeground);
  con.SetBackground(palette::kBarBackground);
  con.SetWindow(1, 1, kColumns, kRows);
  con.MoveCursor(1, kStatusBarRow);
  con.ClearToLineEnd();
  // "&" turns red on up to and including the next blank, so the blank after a key name
  // is written red too (it shows only its background).
  for (char c : StatusBarTexts[index == 0 ? 0 : 1]) {
    if (c == '&') {
      con.SetForeground(palette::kKeyNameForeground);
      continue;
    }
    con.WriteChar(static_cast<std::uint8_t>(c));
    if (c == ' ') con.SetForeground(palette::kBarForeground);
  }
}

}  // namespace dralvo
