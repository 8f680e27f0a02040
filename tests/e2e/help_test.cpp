// The help screen through the real terminal: opened by F1, ";" or a click on "F1 Help",
// deaf to other keys, closed by ESC or a click on "ESC Exit", and the main screen back as
// it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/checks.h"
#include "e2e/harness.h"

namespace dralvo::e2e {
namespace {

using std::chrono::milliseconds;

const VTermKey kF1Key = static_cast<VTermKey>(VTERM_KEY_FUNCTION(1));

bool IsHelpOpen(const Session& s) { return s.Text(3, 6, 11) == " Help "; }

enum class Opener { kF1, kSemicolon, kClickAt2, kClickAt8 };
enum class Closer { kEsc, kClickAt9 };

struct HelpCase {
  std::string name;
  Opener opener;
  Closer closer;
};

void PrintTo(const HelpCase& c, std::ostream* out) { *out << c.name; }

class HelpTest : public testing::TestWithParam<HelpCase> {};

TEST_P(HelpTest, OpensIgnoresOtherKeysClosesAndGivesTheMainScreenBack) {
  const HelpCase& c = GetParam();
  Session s;
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  // Something of the program's own on the screen, for the help screen to cover.
  s.SendSerial("before help");
  ASSERT_TRUE(s.WaitForText(4, 20, "before help")) << s.Dump();
  s.SendSerial(std::string("CH\x00\x01\x00\x01\x12\x03\x02\x00", 10));
  ASSERT_TRUE(s.WaitForText(8, 3, "18 °C ")) << s.Dump();
  ASSERT_TRUE(s.WaitForText(46, 25, "Hint: move mouse cursor over value")) << s.Dump();
  const Snapshot main_screen = TakeSnapshot(s);

  switch (c.opener) {
    case Opener::kF1: s.SendKey(kF1Key); break;
    case Opener::kSemicolon: s.SendKeys(";"); break;
    case Opener::kClickAt2: ASSERT_TRUE(s.MouseClick(2, 25)); break;
    case Opener::kClickAt8: ASSERT_TRUE(s.MouseClick(8, 25)); break;
  }
  ASSERT_TRUE(s.WaitFor([&] { return IsHelpOpen(s) && s.Text(25, 1, 9) == " ESC Exit"; }))
      << s.Dump();

  struct Line {
    int column, row;
    std::string text;
  };
  for (const Line& line : {Line{4, 3, "┌─ Help ─"}, Line{76, 3, "─┐"},
                           Line{7, 5, "T:  external temperature in °C"},
                           Line{46, 5, "Urms:  effective voltage in V"},
                           Line{7, 11, "T3: status of the 3rd water tube"},
                           Line{46, 11, "qv:    water flow rate in l/min"},
                           Line{5, 12, std::string(72, ' ')},
                           Line{7, 14, "RH: internal relative humidity in %"},
                           Line{7, 20, "HE: status of the heater output"},
                           Line{4, 21, "└─"}, Line{76, 21, "─┘"},
                           Line{10, 25, std::string(71, ' ')}}) {
    EXPECT_TRUE(s.WaitForText(line.column, line.row, line.text, milliseconds{0}))
        << "expected \"" << line.text << "\" at (" << line.column << ", " << line.row << ")\n"
        << s.Dump();
  }
  ScreenCell text = s.Cell(11, 5);
  EXPECT_EQ(PcColour(text.fg), 15);
  EXPECT_EQ(PcColour(text.bg), 3);
  EXPECT_EQ(PcColour(s.Cell(78, 4).bg), 0) << "shadow";
  EXPECT_EQ(PcColour(s.Cell(5, 22).bg), 0) << "shadow";
  EXPECT_EQ(PcColour(s.Cell(2, 25).fg), 4) << "ESC in red";
  // Rows the box leaves uncovered keep the main screen.
  const Snapshot help_screen = TakeSnapshot(s);
  EXPECT_EQ(Differences(help_screen, main_screen, Compare::kExact, 1, 2), "");
  EXPECT_EQ(Differences(help_screen, main_screen, Compare::kExact, 23, 24), "");

  // Keys other than ESC are read and dropped; the clock keeps running meanwhile, and the
  // click that opened the screen has not closed it.
  s.SendKeys("x");
  s.SendKeys(";");
  s.SendKey(kF1Key);
  s.SendKey(VTERM_KEY_ENTER);
  const std::string shown = s.Text(1, 71, 78);
  EXPECT_TRUE(s.WaitFor([&] { return s.Text(1, 71, 78) != shown; }, milliseconds{3000}))
      << "the clock stands at " << shown << "\n" << s.Dump();
  EXPECT_EQ(Differences(TakeSnapshot(s), help_screen), "") << s.Dump();

  switch (c.closer) {
    case Closer::kEsc: s.SendKeys("\x1b"); break;
    case Closer::kClickAt9: ASSERT_TRUE(s.MouseClick(9, 25)); break;
  }
  EXPECT_TRUE(s.WaitFor([&] { return Differences(TakeSnapshot(s), main_screen).empty(); }))
      << Differences(TakeSnapshot(s), main_screen) << s.Dump();

  // Back in the main loop, which reads the line again; a second ESC ends the program.
  s.SendSerial("after help");
  // Below the frame's two alarm notes.
  ASSERT_TRUE(s.WaitForText(4, 23, "after help")) << s.Dump();
  s.SendKeys("\x1b");
  EXPECT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
  ExpectTerminalGivenBack(s);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, HelpTest,
    testing::Values(HelpCase{"F1ThenEsc", Opener::kF1, Closer::kEsc},
                    HelpCase{"SemicolonThenClickAt9", Opener::kSemicolon, Closer::kClickAt9},
                    HelpCase{"ClickAt2ThenEsc", Opener::kClickAt2, Closer::kEsc},
                    HelpCase{"ClickAt8ThenClickAt9", Opener::kClickAt8, Closer::kClickAt9}),
    [](const testing::TestParamInfo<HelpCase>& param) { return param.param.name; });

}  // namespace
}  // namespace dralvo::e2e
