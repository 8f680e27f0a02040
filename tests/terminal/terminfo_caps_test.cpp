// What the terminfo entries of the terminals we support give the renderer: colours or
// none, the motions each has, and the strings that would do harm left out.
#include "terminal/terminfo_caps.h"

#include <gtest/gtest.h>

#include <string>

#include "support/case_names.h"

namespace dralvo {
namespace {

struct EntryCase {
  std::string name;
  const char* term;
  bool no_colour;
  bool monochrome, sixteen_colours, column_address, erase_uses_pen;
};

void PrintTo(const EntryCase& c, std::ostream* out) { *out << c.name; }

class TerminfoCapsTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(TerminfoCapsTest, ColoursAndMotionsAsTheEntrySays) {
  const EntryCase& c = GetParam();
  const TerminfoCaps t = LoadTerminfoCapsFor(c.term, -1, GlyphMode::Utf8, c.no_colour);
  ASSERT_TRUE(t.loaded);
  EXPECT_EQ(t.caps.monochrome, c.monochrome);
  if (!c.monochrome) {
    EXPECT_EQ(t.caps.sixteen_colours, c.sixteen_colours);
  }
  EXPECT_EQ(static_cast<bool>(t.caps.to_column), c.column_address);
  EXPECT_EQ(t.caps.erase_uses_pen, c.erase_uses_pen);
  // Every entry here has the VT100 scroll region, its reset, and padding-free strings.
  EXPECT_EQ(t.caps.scroll_region(19, 22), "\x1b[20;23r");
  EXPECT_EQ(t.caps.reset_scroll_region, "\x1b[r");
  EXPECT_EQ(t.caps.right1.find("$<"), std::string::npos);
  // An rmul that switches every attribute off is no way to end underlining alone.
  EXPECT_NE(t.caps.exit_underline, "\x1b[m");
  EXPECT_FALSE(t.caps.reverse.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Entries, TerminfoCapsTest,
    ::testing::Values(
        EntryCase{"xterm-256color", "xterm-256color", false, false, true, true, true},
        EntryCase{"xterm", "xterm", false, false, false, true, true},
        EntryCase{"screen-256color", "screen-256color", false, false, true, true, false},
        EntryCase{"linux", "linux", false, false, false, true, true},
        EntryCase{"vt100", "vt100", false, true, false, false, false},
        EntryCase{"xterm-mono", "xterm-mono", false, true, false, false, false},
        EntryCase{"xterm-256color under NO_COLOR", "xterm-256color", true, true, true, true, true}),
    testing::NameOfCase());

TEST(TerminfoCaps, UnknownTerminalIsAnAnsiOneWithColours) {
  const TerminfoCaps t = LoadTerminfoCapsFor("no-such-terminal-here", -1, GlyphMode::Utf8, false);
  EXPECT_FALSE(t.loaded);
  EXPECT_FALSE(t.caps.monochrome);
  EXPECT_TRUE(t.caps.sixteen_colours);
  EXPECT_EQ(t.enter_alternate, "\x1b[?1049h");
  EXPECT_EQ(t.caps.move(0, 0), "\x1b[1;1H");
  EXPECT_TRUE(
      LoadTerminfoCapsFor("no-such-terminal-here", -1, GlyphMode::Utf8, true).caps.monochrome);
}

}  // namespace
}  // namespace dralvo
