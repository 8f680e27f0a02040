/*
 * Compares the drawn main screen with a picture of it held as 25 rows of text. Glyph turns a
 * character of the picture into the byte expected on the console, and ExpectedAttr works out the
 * colour from the position and the same picture, so an edit to the picture can change both
 * expectations. Further tests look at single junction cells, at the colours, window and cursor
 * that DrawScreen leaves behind, and at DrawStatusBar on its own. Coordinates count from 1, while
 * the picture is indexed from 0.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "screens/main_screen.h"
#include "support/fakes.h"
#include "support/screen_checks.h"

namespace dralvo {
namespace {

using testing::ExpectConsoleLeftAs;
using testing::kFullScreen;
using testing::Position;

// The main screen after DrawScreen(1). Box characters are written as ASCII stand-ins:
// [ 218 ┌, ] 191 ┐, { 192 └, } 217 ┘, - 196 ─, | 179 │.
const std::array<std::string, 25> kMainScreen = {
    "[- Status and values ------------------------------------------------ HH:MM:SS ]",
    "| CH:  #0       | CH:  #1     #2     #3     #4     #5     #6     #7     #8     |",
    "| T:            | T:                                                           |",
    "|               | RH:                                                          |",
    "| BE:           | OM:                                                          |",
    "| LP:           | CM:                                                          |",
    "| HP:           | BE:                                                          |",
    "| T1:           | LA:                                                          |",
    "| T2:           | VE:                                                          |",
    "| T3:           | HE:                                                          |",
    "|- Override -------------------------------------------------------------------|",
    "| CH:  #0       | CH:  #1     #2     #3     #4     #5     #6     #7     #8     |",
    "| T1:           | LA:                                                          |",
    "| T2:           | VE:                                                          |",
    "| T3:           | HE:                                                          |",
    "|- Consumption ----------------------------------------------------------------|",
    "| Urms:               cosFi:              Q:                  qv:              |",
    "| Irms:               P:                  S:                                   |",
    "|- Log ------------------------------------------------------------------------|",
    "|                                                                              |",
    "|                                                                              |",
    "|                                                                              |",
    "|                                                                              |",
    "{------------------------------------------------------------------------------}",
    " F1 Help  ESC Exit                                                              ",
};

std::uint8_t Glyph(char c) {
  switch (c) {
    case '[': return 218;
    case ']': return 191;
    case '{': return 192;
    case '}': return 217;
    case '-': return 196;
    case '|': return 179;
    default: return static_cast<std::uint8_t>(c);
  }
}

// The colours: white on blue, yellow channel headers, the grey-on-black log window and
// the status bar, black on grey with the key names and the blank after each in red.
std::uint8_t ExpectedAttr(int x, int y) {
  // The order of the tests matters: the status bar and the log window are settled by position
  // alone, before the picture is consulted for the channel headers.
  if (y == 25) {
    // Columns 2 to 4 hold "F1" and its blank, columns 11 to 14 "ESC" and its blank.
    const bool red = (x >= 2 && x <= 4) || (x >= 11 && x <= 14);
    return MakeAttr(red ? 4 : 0, 7);
  }
  // Columns 2 and 79 are not part of the log window and keep the white on blue of the frame.
  if (y >= 20 && y <= 23 && x >= 3 && x <= 78) return MakeAttr(7, 0);
  const char c = kMainScreen[y - 1][x - 1];
  // Only the header characters are yellow. The blanks between them and the vertical lines stay
  // white on blue, which shows in the attribute even where the glyph is a space.
  if ((y == 2 || y == 12) && c != ' ' && c != '|') return MakeAttr(14, 1);
  return MakeAttr(15, 1);
}

TEST(DrawScreen, MainScreenEqualsTheRowTableCellForCell) {
  TextConsole con;
  // Leftovers of an earlier screen must all be painted over.
  con.SetForeground(2);
  con.SetBackground(5);
  // A small window is left active, so DrawScreen has to set the full screen itself or its output
  // would stay inside this one.
  con.SetWindow(10, 10, 20, 20);
  con.WriteText("junk");
  DrawScreen(con, 1);

  for (int y = 1; y <= 25; ++y)
    for (int x = 1; x <= 80; ++x) {
      const Cell& cell = con.At(x, y);
      EXPECT_EQ(cell.ch, Glyph(kMainScreen[y - 1][x - 1])) << "char at (" << x << ", " << y << ")";
      EXPECT_EQ(cell.attr, ExpectedAttr(x, y))
          << "attr at (" << x << ", " << y << ") char '" << kMainScreen[y - 1][x - 1] << "'";
    }
}

TEST(DrawScreen, JunctionsAndEmptyLabelCells) {
  TextConsole con;
  DrawScreen(con, 1);
  // The side borders run straight through the section lines, with a plain vertical bar where a tee
  // could be expected.
  for (auto [x, y] : {std::pair{1, 11}, {1, 16}, {1, 19}, {80, 11}, {80, 16}, {80, 19}})
    EXPECT_EQ(con.At(x, y).ch, 179) << "(" << x << ", " << y << ")";
  // (17, 1) lies under the title " Status and values ", so only these two show the line.
  for (auto [x, y] : {std::pair{17, 11}, {17, 16}})
    EXPECT_EQ(con.At(x, y).ch, 196) << "(" << x << ", " << y << ")";
  // The column 17 divider ends above the consumption rows, and channel #0 has no label on row 4,
  // so these cells are plain blanks in the screen's main colours.
  for (auto [x, y] : {std::pair{17, 17}, {17, 18}, {3, 4}, {4, 4}, {8, 4}})
    EXPECT_EQ(con.At(x, y), (Cell{' ', MakeAttr(15, 1)})) << "(" << x << ", " << y << ")";
  EXPECT_EQ(testing::RowText(con, 4, 19, 21), "RH:");
}

TEST(DrawScreen, LeavesTheConsoleAsTheStatusBarDoes) {
  // The cursor stops just behind the last legend: " F1 Help  ESC Exit" has 18 characters and
  // leaves it in column 19, " ESC Exit" has 9 and leaves it in column 10.
  struct Case { std::uint8_t mode; int cursor_column; };
  for (const Case c : {Case{1, 19}, Case{0, 10}}) {
    TextConsole con;
    DrawScreen(con, c.mode);
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    ExpectConsoleLeftAs(con, 0, 7, kFullScreen, Position{c.cursor_column, 25});
  }
}

TEST(DrawStatusBar, LegendsWithRedKeyNamesAndTheWholeRowRewritten) {
  // The colours hold one letter per column of the text; columns past the end are black like the
  // rest of the bar.
  struct Case { std::uint8_t index; std::string text; std::string colours; };  // R red, B black
  const Case cases[] = {
      {1, " F1 Help  ESC Exit", "BRRRBBBBBBRRRRBBBB"},
      {0, " ESC Exit", "BRRRRBBBB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("index " + std::to_string(c.index));
    TextConsole con;
    DrawScreen(con, 1);
    con.SetForeground(0);
    con.SetBackground(7);
    // An old hint is put at columns 50 to 68, far to the right of the legends, so it only
    // disappears if the row is cleared to its end.
    con.MoveCursor(50, 25);
    con.WriteText("a hint that must go");
    DrawStatusBar(con, c.index);
    const std::string padded = c.text + std::string(80 - c.text.size(), ' ');
    EXPECT_EQ(testing::RowText(con, 25), padded);
    for (int x = 1; x <= 80; ++x) {
      // The length is tested first, because most columns lie beyond the end of the colour string.
      const bool red = x <= static_cast<int>(c.colours.size()) && c.colours[x - 1] == 'R';
      EXPECT_EQ(con.At(x, 25).attr, MakeAttr(red ? 4 : 0, 7)) << "column " << x;
    }
    // The rows above are untouched.
    EXPECT_EQ(con.At(1, 24).ch, 192);
  }
}

}  // namespace
}  // namespace dralvo
