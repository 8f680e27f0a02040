/*
 * Feeds runs of texts to AddLogLine and compares the log window, rows 20 to 23 and columns 3 to
 * 78, with literal rows. The caller owns the row counter, which starts at 1 and is passed by
 * reference to each call, so the texts of one case must go through the same counter and console.
 * Each run also checks that the rest of the screen keeps its cells and in what state the console
 * is left.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screens/log_window.h"
#include "screens/main_screen.h"
#include "support/fakes.h"
#include "support/screen_checks.h"

namespace dralvo {
namespace {

using dralvo::testing::ExpectConsoleLeftAs;
using dralvo::testing::Hex;
using dralvo::testing::Position;

using testing::RowText;

// n characters "abc...zABC...Z0..9" repeated, so each position is recognisable.
std::string Pattern(std::size_t n) {
  // The set has 62 characters, so a longer pattern starts again with 'a' at index 62.
  const std::string set = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(set[i % set.size()]);
  return s;
}

// The default width is that of the log window, columns 3 to 78. A longer string would be cut, not
// only a shorter one filled.
std::string Pad(std::string s, std::size_t width = 76) {
  s.resize(width, ' ');
  return s;
}

struct LogCase {
  const char* name;
  std::vector<std::string> texts;
  std::array<std::string, 4> rows;  // screen rows 20 to 23, columns 3 to 78
  // 1 to 4 name the window row for the next text, and 5 means that the window is full and the next
  // text scrolls it.
  std::uint8_t next_row;
};

TEST(AddLogLine, TextsFillScrollWrapAndActOnLineEnds) {
  // A text starts in column 4, so 75 characters just reach the right edge and 100 leave 25 for the
  // next row. The counter still goes up by one per text: after p100 it is 2, so "abc" lands on the
  // continuation row, replaces characters 76 to 78 there and leaves character 75 in column 3.
  const std::string p75 = Pattern(75), p100 = Pattern(100);
  const LogCase cases[] = {
      {"four texts fill rows 20 to 23",
       {"one", "two", "three", "four"},
       {" one", " two", " three", " four"}, 5},
      {"the fifth scrolls the first away",
       {"one", "two", "three", "four", "five"},
       {" two", " three", " four", " five"}, 5},
      {"empty texts count for nothing",
       {"", "one", "", "two"},
       {" one", " two", "", ""}, 3},
      {"75 characters fill columns 4 to 78 and the next text goes below",
       {p75, "next"},
       {" " + p75, " next", "", ""}, 3},
      {"75 characters on row 23 scroll at once, the next text leaves a blank row",
       {"one", "two", "three", p75, "next"},
       {" three", " " + p75, "", " next"}, 5},
      {"100 characters wrap; the second text overwrites part of the continuation",
       {p100, "abc"},
       {" " + p100.substr(0, 75), p100.substr(75, 1) + "abc" + p100.substr(79), "", ""}, 3},
      {"CR LF starts the rest in column 3 of the next row",
       {"ab\r\ncd", "x"},
       {" ab", "cx", "", ""}, 3},
      {"a text ending in CR LF on row 23 scrolls and leaves a blank row",
       {"one", "two", "three", "end\r\n"},
       {" two", " three", " end", ""}, 5},
      {"control and high bytes show as glyphs; bell writes nothing",
       {std::string("\x00\x1b\x7f\xff\a!", 6)},
       {std::string(" \x00\x1b\x7f\xff!", 6), "", "", ""}, 2},
  };
  for (const LogCase& c : cases) {
    std::string script;
    // The trace shows the texts in hex, because some of them hold NUL and other control bytes.
    for (const std::string& t : c.texts) script += "[" + Hex(t) + "] ";
    SCOPED_TRACE(std::string(c.name) + ": " + script);
    TextConsole con;
    DrawScreen(con, 1);
    const ScreenBuffer before = con.Cells();
    std::uint8_t next_log_row = 1;
    for (const std::string& t : c.texts) AddLogLine(con, next_log_row, t);

    EXPECT_EQ(next_log_row, c.next_row);
    for (int r = 0; r < 4; ++r) {
      EXPECT_EQ(Hex(RowText(con, 20 + r, 3, 78)), Hex(Pad(c.rows[r]))) << "row " << 20 + r;
      for (int x = 3; x <= 78; ++x) ASSERT_EQ(con.At(x, 20 + r).attr, MakeAttr(7, 0)) << x;
    }
    // Nothing outside the window changes.
    for (int y = 1; y <= 25; ++y)
      for (int x = 1; x <= 80; ++x)
        if (y < 20 || y > 23 || x < 3 || x > 78) {
          ASSERT_EQ(con.At(x, y), before[(y - 1) * 80 + x - 1]) << "(" << x << ", " << y << ")";
        }
    ExpectConsoleLeftAs(con, 7, 0, {3, 20, 78, 23});
  }
}

TEST(AddLogLine, EmptyTextChangesNothingNotEvenWindowOrColours) {
  TextConsole con;
  DrawScreen(con, 1);
  // With a full window even a blank line would scroll, so an empty text taken for a line would
  // show.
  std::uint8_t next_log_row = 5;
  con.SetWindow(10, 2, 40, 8);
  // The cursor position counts from the window's corner: column 10 + 3 - 1 = 12 and row 2 + 4 - 1
  // = 5 on the screen.
  con.MoveCursor(3, 4);
  con.SetForeground(14);
  con.SetBackground(3);
  const ScreenBuffer before = con.Cells();
  AddLogLine(con, next_log_row, "");
  EXPECT_EQ(next_log_row, 5);
  EXPECT_TRUE(con.Cells() == before);
  // The cursor stays at the window's (3, 4).
  ExpectConsoleLeftAs(con, 14, 3, {10, 2, 40, 8}, Position{12, 5});
}

}  // namespace
}  // namespace dralvo
