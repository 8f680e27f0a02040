// Console semantics: window, cursor, clearing, colours and teletype output, as
// bytes in and cursor and rows out.
#include "devices/text_console.h"

#include <gtest/gtest.h>

#include <string>

#include "support/case_names.h"
#include "support/fakes.h"

namespace dralvo {
namespace {

using testing::RowText;

// The window is in screen coordinates, 1-based with both edges included, so columns 11 to 15 are
// five wide. The start position counts from the window's own top left corner, as MoveCursor does,
// and rows[0] belongs to screen row y1.
struct TeletypeCase {
  const char* name;
  int x1, y1, x2, y2;       // window
  int start_column, start_row;
  std::string bytes;
  int cursor_column, cursor_row;  // window-relative, after the output
  std::vector<std::string> rows;  // window rows after the output, left to right
};

// A 5x3 window at (11, 5)-(15, 7) on a screen of dots, so stray writes show.
const TeletypeCase kTeletypeCases[] = {
    {"plain text advances", 11, 5, 15, 7, 1, 1, "abc", 4, 1, {"abc..", ".....", "....."}},
    {"wraps at the right edge", 11, 5, 15, 7, 1, 1, "abcdefg", 3, 2, {"abcde", "fg...", "....."}},
    {"a full last row scrolls at once", 11, 5, 15, 7, 1, 3, "vwxyz", 1, 3, {".....", "vwxyz", "     "}},
    {"carriage return", 11, 5, 15, 7, 3, 2, "ab\rc", 2, 2, {".....", "c.ab.", "....."}},
    {"line feed keeps the column", 11, 5, 15, 7, 2, 1, "a\nb", 4, 2, {".a...", "..b..", "....."}},
    {"line feed on the bottom row scrolls", 11, 5, 15, 7, 1, 3, "a\nb", 3, 3, {".....", "a....", " b   "}},
    {"backspace stops at column 1", 11, 5, 15, 7, 2, 1, "\b\b\bx", 2, 1, {"x....", ".....", "....."}},
    {"backspace then overwrite", 11, 5, 15, 7, 1, 1, "ab\bc", 3, 1, {"ac...", ".....", "....."}},
    {"bell writes nothing", 11, 5, 15, 7, 1, 1, "a\ab", 3, 1, {"ab...", ".....", "....."}},
    {"other control bytes are glyphs", 11, 5, 15, 7, 1, 1, std::string("\x01\x1b\x00\x7f", 4), 5, 1,
     {std::string("\x01\x1b\x00\x7f.", 5), ".....", "....."}},
    {"line end is CR LF", 11, 5, 15, 7, 3, 1, "a\r\nb", 2, 2, {"..a..", "b....", "....."}},
};

// GoogleTest finds this overload by argument-dependent lookup and prints a failing case by its
// name instead of dumping its bytes.
void PrintTo(const TeletypeCase& c, std::ostream* out) { *out << c.name; }

class TeletypeTest : public ::testing::TestWithParam<TeletypeCase> {};

// Each table row gets a fresh console, so neither cursor nor cells carry over from one case to the
// next.
TEST_P(TeletypeTest, CursorAndRows) {
  const TeletypeCase& c = GetParam();
  TextConsole con;
  con.SetWindow(1, 1, 80, 25);
  con.SetForeground(7);
  con.SetBackground(0);
  // Only the character of each cell is set, through screen coordinates. A dot that survives marks
  // an untouched cell, while a space marks one that a scroll blanked, which is why the scrolled
  // cases expect spaces in their last row.
  for (int y = 1; y <= 25; ++y)
    for (int x = 1; x <= 80; ++x) con.At(x, y).ch = '.';
  con.SetWindow(c.x1, c.y1, c.x2, c.y2);
  // The window must be set first, since the move is relative to it and a position outside it would
  // be ignored.
  con.MoveCursor(c.start_column, c.start_row);
  // In the wrapping case, "abcdefg" from column 1 fills the five columns with "abcde", goes on
  // with "fg" in row 2 and leaves the cursor at column 3. In "vwxyz" on the bottom row the fifth
  // glyph itself causes the scroll, so the cursor is already at column 1 of an empty row.
  con.WriteText(c.bytes);
  EXPECT_EQ(con.CursorColumn(), c.cursor_column);
  EXPECT_EQ(con.CursorRow(), c.cursor_row);
  for (std::size_t i = 0; i < c.rows.size(); ++i)
    EXPECT_EQ(RowText(con, c.y1 + static_cast<int>(i), c.x1, c.x2), c.rows[i]) << "window row " << i + 1;
  // Outside the window nothing changed.
  EXPECT_EQ(RowText(con, c.y1 - 1), std::string(80, '.'));
  EXPECT_EQ(RowText(con, c.y2 + 1), std::string(80, '.'));
  // Beside the window only its top row is looked at: 10 dots to the left of column 11 and 65 to
  // the right of column 15.
  EXPECT_EQ(RowText(con, c.y1, 1, c.x1 - 1), std::string(c.x1 - 1, '.'));
  EXPECT_EQ(RowText(con, c.y1, c.x2 + 1), std::string(80 - c.x2, '.'));
}

INSTANTIATE_TEST_SUITE_P(Console, TeletypeTest, ::testing::ValuesIn(kTeletypeCases),
                         testing::NameOfCase());

// Relies on a new console being blank with its cursor at (1, 1): a bell that wrote a glyph would
// show in that cell.
TEST(TextConsole, BellIsCountedNotWritten) {
  TextConsole con;
  con.WriteText("\a\a");
  EXPECT_EQ(con.BellCount(), 2u);
  EXPECT_EQ(con.At(1, 1).ch, ' ');
}

// The window is 76 columns by 4 rows, so column 77 and row 5 are the first positions past its
// edges. A move with one bad coordinate is dropped whole: (0, 1) does not take the cursor to row 1
// either.
TEST(TextConsole, MoveOutsideWindowLeavesCursor) {
  TextConsole con;
  con.SetWindow(3, 20, 78, 23);
  con.MoveCursor(5, 2);
  for (auto [x, y] : {std::pair{0, 1}, {77, 1}, {1, 0}, {1, 5}, {-1, -1}}) {
    con.MoveCursor(x, y);
    EXPECT_EQ(con.CursorColumn(), 5) << x << "," << y;
    EXPECT_EQ(con.CursorRow(), 2) << x << "," << y;
  }
  // The last valid position maps to the screen's 3 + 76 - 1 = 78 and 20 + 4 - 1 = 23.
  con.MoveCursor(76, 4);
  EXPECT_EQ(con.ScreenCursorColumn(), 78);
  EXPECT_EQ(con.ScreenCursorRow(), 23);
}

TEST(TextConsole, ClearWindowAndLineEndUseCurrentColours) {
  TextConsole con;
  con.SetForeground(15);
  con.SetBackground(1);
  con.SetWindow(1, 1, 80, 25);
  con.ClearWindow();
  // Changing colours leaves cells already on the screen alone; the new pair applies to what is
  // cleared from here on.
  con.SetForeground(0);
  con.SetBackground(7);
  con.SetWindow(10, 5, 20, 6);
  // Column 4 of a window that starts at 10 is screen column 13. Clearing therefore begins at 13,
  // leaves 12 as it was, and ends at the window's edge, 20, not at the screen's.
  con.MoveCursor(4, 2);
  con.ClearToLineEnd();
  EXPECT_EQ(con.CursorColumn(), 4);
  EXPECT_EQ(con.At(12, 6).attr, MakeAttr(15, 1));
  EXPECT_EQ(con.At(13, 6).attr, MakeAttr(0, 7));
  EXPECT_EQ(con.At(20, 6).attr, MakeAttr(0, 7));
  EXPECT_EQ(con.At(21, 6).attr, MakeAttr(15, 1));
  // Unlike clearing to the line end, this also takes the cursor home and reaches row 5, which
  // still had the old colours.
  con.ClearWindow();
  EXPECT_EQ(con.CursorColumn(), 1);
  EXPECT_EQ(con.CursorRow(), 1);
  EXPECT_EQ(con.At(10, 5).attr, MakeAttr(0, 7));
  EXPECT_EQ(con.At(9, 5).attr, MakeAttr(15, 1));
}

// The scroll record: one rectangle's scrolls add up; another rectangle, or cells put back
// whole, start a new record.
TEST(TextConsole, RecordsItsScrolls) {
  TextConsole con;
  // Generations are compared with this starting value, so the test does not depend on the number a
  // new console begins with.
  const ScrollRecord start = con.Scrolls();
  EXPECT_EQ(start.lines, 0u);
  con.SetForeground(7);
  con.SetBackground(0);
  con.SetWindow(3, 20, 78, 23);
  // Row 4 is the window's bottom, screen row 23, so both line feeds below scroll and count as two
  // lines of one generation.
  con.MoveCursor(1, 4);
  con.WriteText("\r\n\r\n");
  ScrollRecord r = con.Scrolls();
  EXPECT_EQ(r.generation, start.generation + 1);
  EXPECT_EQ(r.lines, 2u);
  EXPECT_EQ(r.x1, 3);
  EXPECT_EQ(r.y1, 20);
  EXPECT_EQ(r.x2, 78);
  EXPECT_EQ(r.y2, 23);
  EXPECT_EQ(r.fill_attr, MakeAttr(7, 0));

  con.MoveCursor(1, 3);
  con.WriteText("\n");  // a line feed above the bottom row moves the cursor, no scroll
  EXPECT_EQ(con.Scrolls().lines, 2u);

  // After a scroll in this larger rectangle the count is 1, not 3: lines of different rectangles
  // are never summed.
  con.SetWindow(1, 1, 80, 25);
  con.MoveCursor(1, 25);
  con.WriteLineEnd();
  r = con.Scrolls();
  EXPECT_EQ(r.generation, start.generation + 2);
  EXPECT_EQ(r.lines, 1u);
  EXPECT_EQ(r.y1, 1);

  con.SetCells(ScreenBuffer{});
  EXPECT_EQ(con.Scrolls().generation, start.generation + 3);
  EXPECT_EQ(con.Scrolls().lines, 0u);
}

TEST(TextConsole, NumbersAsText) {
  const std::pair<long long, const char*> integers[] = {{0, "0"}, {7, "7"}, {255, "255"}, {-12, "-12"}};
  for (auto [value, text] : integers) {
    // A new console for each value puts its text at (1, 1), where the row is read.
    TextConsole con;
    con.WriteInteger(value);
    // Comparing four columns, padded with spaces, also catches anything written after the digits.
    EXPECT_EQ(RowText(con, 1, 1, 4), (std::string(text) + "    ").substr(0, 4)) << value;
  }
  struct RealCase { double value; int decimals; const char* text; };
  // Exact halves round away from zero: 0.125 gives 0.13 and 2.5 gives 3, where rounding to even
  // would give 0.12 and 2. A negative value keeps its sign even when its digits round to zero, as
  // -0.001 does.
  const RealCase reals[] = {
      {0.0, 2, "0.00"},      {1.005, 2, "1.00"},  // 1.005 is below the half in binary
      {0.125, 2, "0.13"},    {-0.125, 2, "-0.13"}, {2.5, 0, "3"}, {-2.5, 0, "-3"},
      {-0.001, 2, "-0.00"},  {-0.00003, 4, "-0.0000"}, {0.96875, 4, "0.9688"}, {-0.96875, 4, "-0.9688"},
      {30000.9155, 2, "30000.92"}, {1e20, 2, "100000000000000000000.00"}, {5e-300, 2, "0.00"},
      {-1.0, 4, "-1.0000"},  {123.456, 0, "123"},
  };
  for (const RealCase& c : reals) {
    TextConsole con;
    con.WriteReal(c.value, c.decimals);
    const std::string want = c.text;
    // One column more than the text is read, and must be blank, so a surplus decimal fails the
    // test.
    EXPECT_EQ(RowText(con, 1, 1, static_cast<int>(want.size()) + 1), want + " ")
        << c.value << " with " << c.decimals << " decimals";
  }
}

}  // namespace
}  // namespace dralvo
