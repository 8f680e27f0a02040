// The main screen in every terminal type we support, with and without a UTF-8 locale: the
// same cells and colours as on xterm-256color, box parts through the line-drawing set and
// readable ASCII stand-ins where Unicode cannot be shown, one cell per frame byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/checks.h"
#include "e2e/harness.h"

namespace dralvo::e2e {
namespace {

// How a terminal shows glyphs outside ASCII.
enum class Glyphs {
  kUtf8,
  // Line-drawing set as xterm's acsc lists it: the VT100 special graphics.
  kVt100LineDrawing,
  // screen, tmux and the linux console also list a block and arrows as '0', '+', ...
  kPcLineDrawing,
};

// The kernel console takes UTF-8 only in its UTF-8 mode, and dralvo asks the kernel which
// mode that is; a pty with TERM=linux gets the host's answer.
Glyphs LinuxConsoleGlyphs() {
  std::ifstream mode_file("/sys/module/vt/parameters/default_utf8");
  char mode = 0;
  return mode_file >> mode && (mode == '1' || mode == 'Y') ? Glyphs::kUtf8
                                                           : Glyphs::kPcLineDrawing;
}

struct TerminalCase {
  std::string term;
  std::string lang;
  Glyphs glyphs;
  bool alternate_screen;
};

void PrintTo(const TerminalCase& c, std::ostream* out) {
  *out << "TERM=" << c.term << " LANG=" << c.lang;
}

std::string CaseName(const testing::TestParamInfo<TerminalCase>& info) {
  std::string name = info.param.term + "_" + info.param.lang;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

// The main screen is up and its hint drawn, right-aligned to column 79.
bool WaitForScreen(Session& s, bool alternate_screen) {
  // The linux console has no alternate screen: the legend tells that the screen is up.
  const bool up =
      alternate_screen ? s.WaitForMainScreen() : s.WaitForText(1, 25, " F1 Help  ESC Exit");
  return up && s.WaitFor([&] { return s.Text(25, 79, 79) != " "; });
}

Options InTerminal(const std::string& term, const std::string& lang) {
  Options options;
  options.term = term;
  options.lang = lang;
  return options;
}

// The reference: xterm-256color with UTF-8, whose layout the main-screen test pins cell by
// cell.
const Snapshot& Reference() {
  static const Snapshot reference = [] {
    Session s(InTerminal("xterm-256color", "C.UTF-8"));
    if (!WaitForScreen(s, true)) ADD_FAILURE() << "reference session:\n" << s.Dump();
    return TakeSnapshot(s);
  }();
  return reference;
}

// A degree sign, a shade, a smiley and a block between two letters.
constexpr std::string_view kHighBytesFrame = "A\xf8\xb0\x01\xdbZ";

std::string HighBytesShown(Glyphs glyphs) {
  switch (glyphs) {
    case Glyphs::kUtf8: return " A°░☺█Z ";
    // The shade comes out as the set's checkerboard; the smiley and, on xterm, the block
    // have no line-drawing glyph and show their ASCII stand-ins.
    case Glyphs::kVt100LineDrawing: return " A°▒@#Z ";
    // These terminals draw a block for '0' in the set; libvterm knows only the VT100 set and
    // shows the '0' itself. Either way one cell.
    case Glyphs::kPcLineDrawing: return " A°▒@0Z ";
  }
  return {};
}

class TerminalTest : public testing::TestWithParam<TerminalCase> {};

TEST_P(TerminalTest, MainScreenAndHighBytesKeepTheLayout) {
  const TerminalCase& c = GetParam();
  SCOPED_TRACE("TERM=" + c.term + " LANG=" + c.lang);
  const Snapshot& reference = Reference();
  Session s(InTerminal(c.term, c.lang));
  ASSERT_TRUE(WaitForScreen(s, c.alternate_screen)) << s.Dump();

  EXPECT_EQ(s.Text(1, 1, 22), "┌─ Status and values ─") << s.Dump();
  EXPECT_EQ(s.Text(1, 80, 80), "┐");
  EXPECT_EQ(s.Text(24, 1, 2) + s.Text(24, 79, 80), "└──┘");
  EXPECT_EQ(s.Text(11, 1, 13), "│─ Override ─");
  EXPECT_EQ(s.Text(2, 17, 17), "│");
  EXPECT_EQ(Differences(TakeSnapshot(s), reference, Compare::kAsShown), "");

  s.SendSerial(kHighBytesFrame);
  ASSERT_TRUE(s.WaitForText(3, 20, HighBytesShown(c.glyphs)))
      << "frame " << Hex(kHighBytesFrame) << "\n" << s.Dump();
  EXPECT_EQ(s.Text(20, 11, 80), std::string(69, ' ') + "│") << s.Dump();
  for (int column = 4; column <= 9; ++column) {
    ScreenCell cell = s.Cell(column, 20);
    EXPECT_EQ(PcForeground(cell), 7) << "column " << column << " " << cell.glyph;
    EXPECT_EQ(PcColour(cell.bg), 0) << "column " << column << " " << cell.glyph;
  }
  // Everything but the log row is as it was.
  const Snapshot after = TakeSnapshot(s);
  EXPECT_EQ(Differences(after, reference, Compare::kAsShown, 1, 19), "");
  EXPECT_EQ(Differences(after, reference, Compare::kAsShown, 21, 25), "");

  if (c.lang == "C") {
    // Without a UTF-8 locale nothing but ASCII may go out.
    const std::string& raw = s.RawOutput();
    const auto high = std::find_if(raw.begin(), raw.end(), [](char b) { return b & 0x80; });
    EXPECT_EQ(high, raw.end()) << "byte " << Hex(std::string(1, *high)) << " at "
                               << (high - raw.begin());
  }

  s.SendKeys("\x1b");
  ASSERT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
  ExpectTerminalGivenBack(s);
}

INSTANTIATE_TEST_SUITE_P(
    TerminalTypes, TerminalTest,
    testing::Values(TerminalCase{"xterm-256color", "C.UTF-8", Glyphs::kUtf8, true},
                    TerminalCase{"xterm", "C.UTF-8", Glyphs::kUtf8, true},
                    TerminalCase{"screen-256color", "C.UTF-8", Glyphs::kUtf8, true},
                    TerminalCase{"tmux-256color", "C.UTF-8", Glyphs::kUtf8, true},
                    TerminalCase{"linux", "C.UTF-8", LinuxConsoleGlyphs(), false},
                    TerminalCase{"xterm-256color", "C", Glyphs::kVt100LineDrawing, true},
                    TerminalCase{"xterm", "C", Glyphs::kVt100LineDrawing, true},
                    TerminalCase{"screen-256color", "C", Glyphs::kPcLineDrawing, true},
                    TerminalCase{"tmux-256color", "C", Glyphs::kPcLineDrawing, true},
                    TerminalCase{"linux", "C", Glyphs::kPcLineDrawing, false}),
    CaseName);

}  // namespace
}  // namespace dralvo::e2e
