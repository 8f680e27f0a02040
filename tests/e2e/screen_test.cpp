// The main screen on terminals of sixteen and of eight colours: the same glyphs, and the
// bright foregrounds still bright where the terminal has only bold to show them.
#include <gtest/gtest.h>

#include <string>

#include "e2e/harness.h"

namespace dralvo::e2e {
namespace {

const char kDefaultHint[] = "Hint: move mouse cursor over value";

Options OnTerminal(const std::string& term) {
  Options options;
  options.term = term;
  return options;
}

// The main screen with its first hint drawn, so that two runs can be compared.
::testing::AssertionResult Settled(Session& s) {
  if (!s.WaitForMainScreen()) return ::testing::AssertionFailure() << s.Dump();
  if (!s.WaitForText(46, 25, kDefaultHint)) return ::testing::AssertionFailure() << s.Dump();
  return ::testing::AssertionSuccess();
}

struct TermCase {
  std::string term;
  bool sixteen_colours;
};

void PrintTo(const TermCase& c, std::ostream* out) { *out << "TERM=" << c.term; }

class ColoursTest : public testing::TestWithParam<TermCase> {};

TEST_P(ColoursTest, EveryPartShowsItsColoursBrightOnesBright) {
  const TermCase& c = GetParam();
  SCOPED_TRACE("TERM=" + c.term);
  Session s(OnTerminal(c.term));
  ASSERT_TRUE(Settled(s));

  struct Expected {
    int column, row;
    const char* glyph;
    int fg, bg;  // PC colours
  };
  const Expected table[] = {
      {1, 1, "┌", 15, 1},  {4, 1, "S", 15, 1},  {80, 24, "┘", 15, 1}, {17, 5, "│", 15, 1},
      {19, 4, "R", 15, 1}, {3, 17, "U", 15, 1}, {3, 2, "C", 14, 1},   {5, 2, ":", 14, 1},
      {8, 2, "#", 14, 1},  {74, 12, "8", 14, 1}, {2, 25, "F", 4, 7},  {12, 25, "S", 4, 7},
      {5, 25, "H", 0, 7},  {18, 25, "t", 0, 7}, {46, 25, "H", 0, 7},  {79, 25, "e", 0, 7},
  };
  for (const Expected& e : table) {
    ScreenCell cell = s.Cell(e.column, e.row);
    SCOPED_TRACE("cell (" + std::to_string(e.column) + ", " + std::to_string(e.row) + ")");
    EXPECT_EQ(cell.glyph, e.glyph);
    EXPECT_EQ(PcForeground(cell), e.fg) << "ANSI fg " << cell.fg << ", bold " << cell.bold;
    EXPECT_EQ(PcColour(cell.bg), e.bg);
    EXPECT_FALSE(cell.reverse);
    // Eight colours: bright comes from bold over the dark colour of the same hue.
    if (!c.sixteen_colours) {
      EXPECT_EQ(cell.bold, e.fg >= 8);
    }
  }
  // The log window's blanks are grey on black, the box's blanks blue.
  EXPECT_EQ(PcColour(s.Cell(3, 20).bg), 0);
  EXPECT_EQ(PcColour(s.Cell(78, 23).bg), 0);
  EXPECT_EQ(PcColour(s.Cell(79, 23).bg), 1);

  if (!c.sixteen_colours) {
    // Nothing beyond the eight colours such a terminal knows.
    for (int row = 1; row <= 25; ++row) {
      for (int column = 1; column <= 80; ++column) {
        ScreenCell cell = s.Cell(column, row);
        ASSERT_TRUE(cell.fg >= -1 && cell.fg < 8 && cell.bg >= -1 && cell.bg < 8)
            << "(" << column << ", " << row << ") fg " << cell.fg << " bg " << cell.bg;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Terminals, ColoursTest,
                         testing::Values(TermCase{"xterm-256color", true}, TermCase{"xterm", false}),
                         [](const testing::TestParamInfo<TermCase>& param) {
                           return param.param.sixteen_colours ? "Sixteen" : "Eight";
                         });

// Cell for cell, glyphs and the colours they show, the clock's digits aside.
TEST(MainScreen, EightColourTerminalShowsTheSameScreen) {
  Session sixteen(OnTerminal("xterm-256color"));
  Session eight(OnTerminal("xterm"));
  ASSERT_TRUE(Settled(sixteen));
  ASSERT_TRUE(Settled(eight));
  EXPECT_EQ(Differences(TakeSnapshot(eight), TakeSnapshot(sixteen), Compare::kAsShown), "")
      << sixteen.Dump() << eight.Dump();
}

}  // namespace
}  // namespace dralvo::e2e
