// Terminals without colours (xterm-mono, vt100) and NO_COLOR: not one colour sequence, the
// PC attributes shown in bold, reverse and underline as a monochrome display shows them, the
// layout cell for cell the colour screen's.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "e2e/checks.h"
#include "e2e/harness.h"
#include "support/case_names.h"
#include "support/files.h"

namespace dralvo::e2e {
namespace {

struct Attributes {
  bool bold = false, reverse = false, underline = false, dim = false;
};

// The screen's colour pairs and how a monochrome terminal shows each: a light background in
// reverse, a bright foreground in bold, red on grey (the key names) underlined as well; the
// alarm's red background in reverse, the stale value's pairs dim.
struct Rule {
  int fg, bg;  // PC colours
  Attributes shown;
};
const Rule kRules[] = {
    {15, 1, {true, false, false}},         // box, labels, values, clock
    {14, 1, {true, false, false}},         // channel headers
    {7, 0, {false, false, false}},         // log
    {0, 7, {false, true, false}},          // status bar, hint
    {4, 7, {false, true, true}},           // key names
    {15, 3, {true, true, false}},          // help box and text
    {15, 4, {true, true, false}},          // an alarm
    {14, 4, {true, true, true}},           // an alarm nobody has acknowledged (and blinking)
    {15, 0, {false, false, false, true}},  // a stale value; the help shadow, only blanks
    {12, 0, {false, true, false, true}},   // a stale alarm
};

// What the rule says on a terminal with or without dim: without, dim is underlined.
std::optional<Attributes> RuleFor(int fg, int bg, bool has_dim) {
  for (const Rule& r : kRules) {
    if (r.fg != fg || r.bg != bg) continue;
    Attributes shown = r.shown;
    if (shown.dim && !has_dim) {
      shown.dim = false;
      shown.underline = true;
    }
    return shown;
  }
  return std::nullopt;
}

bool IsClock(int column, int row) { return row == 1 && column >= 71 && column <= 78; }

// Every cell of `mono` against the colour screen `colour`: the same glyph, no colour, and
// the attributes its colours stand for (a blank shows its reverse and underline, not bold
// or dim).
// `log_text`: false where the two screens' notes may differ in their words.
void ExpectMonochromeOf(const Session& mono, const Session& colour, bool has_dim,
                        bool log_text = true) {
  for (int row = 1; row <= 25; ++row) {
    for (int column = 1; column <= 80; ++column) {
      const ScreenCell m = mono.Cell(column, row);
      const ScreenCell c = colour.Cell(column, row);
      const std::string where = "(" + std::to_string(column) + ", " + std::to_string(row) + ")";
      const std::optional<Attributes> want = RuleFor(PcColour(c.fg), PcColour(c.bg), has_dim);
      ASSERT_TRUE(want) << where << ": colours " << PcColour(c.fg) << " on " << PcColour(c.bg)
                        << " have no monochrome rule";
      if (!IsClock(column, row) && (log_text || row < 20 || row > 23)) {
        ASSERT_EQ(m.glyph, c.glyph) << where << "\n" << mono.Dump() << colour.Dump();
      }
      ASSERT_EQ(m.fg, -1) << where << " has a colour";
      ASSERT_EQ(m.bg, -1) << where << " has a colour";
      ASSERT_EQ(m.reverse, want->reverse) << where << " \"" << m.glyph << "\" reverse";
      ASSERT_EQ(m.underline, want->underline) << where << " \"" << m.glyph << "\" underline";
      if (m.glyph != " ") {
        ASSERT_EQ(m.bold, want->bold) << where << " \"" << m.glyph << "\" bold";
        ASSERT_EQ(m.dim, want->dim) << where << " \"" << m.glyph << "\" dim";
      }
    }
  }
}

// The parameters of every SGR sequence in `raw` that selects a colour.
std::string ColourSequences(const std::string& raw) {
  std::string found;
  for (std::size_t i = raw.find("\x1b["); i != std::string::npos; i = raw.find("\x1b[", i + 1)) {
    std::size_t j = i + 2;
    while (j < raw.size() && ((raw[j] >= '0' && raw[j] <= '9') || raw[j] == ';')) ++j;
    if (j >= raw.size() || raw[j] != 'm') continue;
    const std::string params = raw.substr(i + 2, j - i - 2);
    std::size_t start = 0;
    while (start <= params.size()) {
      const std::size_t end = std::min(params.find(';', start), params.size());
      const int n = end > start ? std::stoi(params.substr(start, end - start)) : 0;
      if ((n >= 30 && n <= 49) || (n >= 90 && n <= 107)) found += "[" + params + "m ";
      start = end + 1;
    }
  }
  return found;
}

const std::string kExternalFrame("CH\x00\x01\x00\x01\x12\x03\x02\x00", 10);
const std::string kHint = "Hint: move mouse cursor over value";

// The main screen with a frame's values, the log and the first hint.
::testing::AssertionResult Settle(Session& s) {
  if (!s.WaitForText(1, 25, " F1 Help  ESC Exit") || !s.WaitForText(46, 25, kHint))
    return ::testing::AssertionFailure() << "no main screen\n" << s.Dump();
  s.SendSerial(kExternalFrame);
  if (!s.WaitForText(8, 3, "18 °C ")) return ::testing::AssertionFailure() << s.Dump();
  // Below the frame's two alarm notes (its breaker and high pressure are 1).
  s.SendSerial("log line");
  if (!s.WaitForText(4, 22, "log line")) return ::testing::AssertionFailure() << s.Dump();
  return ::testing::AssertionSuccess();
}

struct MonoCase {
  std::string name;
  std::string term;
  std::optional<std::string> no_colour;
  bool has_dim;  // the terminal's entry has dim
};

void PrintTo(const MonoCase& c, std::ostream* out) { *out << c.name; }

class MonochromeTest : public ::testing::TestWithParam<MonoCase> {};

TEST_P(MonochromeTest, AttributesStandInForColoursCellForCell) {
  const MonoCase& c = GetParam();
  Options mono_options;
  mono_options.term = c.term;
  mono_options.env["NO_COLOR"] = c.no_colour;
  Session mono(mono_options);
  Session colour;
  ASSERT_TRUE(Settle(mono));
  ASSERT_TRUE(Settle(colour));
  ExpectMonochromeOf(mono, colour, c.has_dim);
  // Spot checks of what the table above means on the screen.
  EXPECT_TRUE(mono.Cell(2, 25).reverse && mono.Cell(2, 25).underline) << "the key name F1";
  EXPECT_TRUE(mono.Cell(5, 25).reverse && !mono.Cell(5, 25).underline) << "\"Help\"";
  EXPECT_TRUE(mono.Cell(8, 3).bold && !mono.Cell(8, 3).reverse) << "a value";
  EXPECT_TRUE(mono.Cell(8, 5).bold && mono.Cell(8, 5).reverse) << "the breaker's alarm";
  EXPECT_FALSE(mono.Cell(4, 22).bold || mono.Cell(4, 22).reverse) << "the log";

  mono.SendKeys(";");  // the help screen
  colour.SendKeys(";");
  for (Session* s : {&mono, &colour}) {
    ASSERT_TRUE(s->WaitForText(6, 3, " Help ") && s->WaitForText(1, 25, " ESC Exit      "))
        << s->Dump();
  }
  ExpectMonochromeOf(mono, colour, c.has_dim);
  EXPECT_TRUE(mono.Cell(20, 8).reverse && mono.Cell(20, 8).bold) << "help text";

  EXPECT_EQ(ColourSequences(mono.RawOutput()), "") << "colour sequences sent";
  mono.SendKeys("\x1b");
  ASSERT_TRUE(mono.WaitForText(1, 25, " F1 Help  ESC Exit")) << mono.Dump();
  mono.SendKeys("\x1b");
  ASSERT_EQ(mono.WaitExit(), ExitStatus::Code(0)) << mono.Dump();
  ExpectTerminalGivenBack(mono);
  EXPECT_FALSE(mono.AltScreen());
  EXPECT_TRUE(mono.CursorVisible());
}

INSTANTIATE_TEST_SUITE_P(Terminals, MonochromeTest,
                         ::testing::Values(MonoCase{"XtermMono", "xterm-mono", std::nullopt, false},
                                           MonoCase{"Vt100", "vt100", std::nullopt, false},
                                           MonoCase{"NoColorOnXterm256color", "xterm-256color", "1",
                                                    true}),
                         dralvo::testing::NameOfCase());

// A value gone stale on a terminal without colours: dim (underlined where the terminal has
// no dim), a stale alarm in reverse as well, cell for cell what the colours say.
TEST_P(MonochromeTest, StaleAndAlarmFormsShow) {
  const MonoCase& c = GetParam();
  dralvo::testing::TempDir dir("dralvo-mono");
  const std::string conf = dir.path() + "/dralvo.conf";
  std::ofstream(conf) << "stale_after = 1\n";
  Options mono_options;
  mono_options.term = c.term;
  mono_options.env["NO_COLOR"] = c.no_colour;
  mono_options.env["DRALVO_CONFIG"] = conf;
  Options colour_options;
  colour_options.env["DRALVO_CONFIG"] = conf;
  Session mono(mono_options);
  Session colour(colour_options);
  ASSERT_TRUE(Settle(mono));
  ASSERT_TRUE(Settle(colour));
  for (Session* s : {&mono, &colour}) {
    ASSERT_TRUE(
        s->WaitFor([&] { return s->Text(23, 4, 78).find("no frame since") != std::string::npos; },
                   milliseconds{10000}))
        << s->Dump();
  }
  ASSERT_EQ(PcForeground(colour.Cell(8, 3)), 15) << "stale: white on black";
  ASSERT_EQ(PcColour(colour.Cell(8, 3).bg), 0) << "stale: white on black";
  ASSERT_EQ(PcForeground(colour.Cell(8, 5)), 12) << "a stale alarm: light red on black";
  // Whether the channel's own note or the one for all came first depends on the clock's
  // tick against the last frame's time, so the log's words are not compared.
  ExpectMonochromeOf(mono, colour, c.has_dim, false);
  const ScreenCell value = mono.Cell(8, 3), alarm = mono.Cell(8, 5);
  EXPECT_TRUE(c.has_dim ? value.dim && !value.underline : value.underline && !value.dim)
      << "a stale value";
  EXPECT_FALSE(value.bold || value.reverse);
  EXPECT_TRUE(alarm.reverse && (c.has_dim ? alarm.dim : alarm.underline)) << "a stale alarm";
  EXPECT_EQ(ColourSequences(mono.RawOutput()), "") << "colour sequences sent";
  mono.SendKeys("\x1b");
  ASSERT_EQ(mono.WaitExit(), ExitStatus::Code(0)) << mono.Dump();
  ExpectTerminalGivenBack(mono);
  EXPECT_TRUE(mono.CursorVisible());
}

// NO_COLOR set but empty asks for nothing: the colours stay.
TEST(Monochrome, EmptyNoColorKeepsTheColours) {
  Options options;
  options.env["NO_COLOR"] = "";
  Session s(options);
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  EXPECT_EQ(PcColour(s.Cell(1, 1).bg), 1);
  EXPECT_EQ(PcColour(s.Cell(2, 25).fg), 4);
  EXPECT_NE(ColourSequences(s.RawOutput()), "");
}

}  // namespace
}  // namespace dralvo::e2e
