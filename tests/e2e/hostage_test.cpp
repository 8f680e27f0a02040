// Neither the terminal nor what it sends can hold the monitor: a terminal that stops
// reading, a window made too small, a flood of keys, clicks whose release never comes,
// and keys that only look like ESC or F1.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/checks.h"
#include "e2e/harness.h"
#include "support/files.h"

namespace dralvo::e2e {
namespace {

using std::chrono::milliseconds;

bool IsHelpOpen(const Session& s) { return s.Text(3, 6, 11) == " Help "; }

// The main screen stays up and unchanged by `keys`, from before they are read until a while
// after: no help, no exit.
void ExpectIgnored(Session& s, std::string_view keys) {
  SCOPED_TRACE("keys \"" + Hex(keys) + "\"");
  s.SendKeys(keys);
  bool help_seen = false;
  EXPECT_TRUE(s.WaitFor([&] {
    help_seen = help_seen || IsHelpOpen(s);
    return s.AllInputRead();
  })) << "the keys were never read\n"
      << s.Dump();
  s.WaitFor(
      [&] {
        help_seen = help_seen || IsHelpOpen(s);
        return false;
      },
      milliseconds(400));
  EXPECT_FALSE(help_seen) << s.Dump();
  EXPECT_EQ(s.WaitExit(milliseconds(0)), ExitStatus{}) << s.Dump();
  EXPECT_EQ(s.Text(25, 1, 18), " F1 Help  ESC Exit") << s.Dump();
}


// Stops reading the terminal and makes the monitor write far more than the terminal holds:
// every resize redraws the whole screen.
void Stall(Session& s) {
  s.PauseReading(true);
  for (int i = 0; i < 60; ++i) {
    s.Resize(i % 2 == 0 ? 81 : 80, 25);
    std::this_thread::sleep_for(milliseconds(5));
  }
  s.Resize(80, 25);
}

TEST(StalledTerminal, FramesAreReadMeanwhileAndShownOnceItReadsAgain) {
  // Recorded, the frames show when they have ended, with nothing on the screen yet.
  const dralvo::testing::TempDir records("dralvo-e2e-stalled");
  Options options;
  options.env["DRALVO_RECORD"] = records.path();
  Session s(options);
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  Stall(s);
  std::size_t sent = 0;
  for (const char* frame : {"one", "two", "three"}) {
    s.SendSerial(frame);
    ++sent;
    // The terminal stays unread meanwhile.
    ASSERT_TRUE(s.WaitFor([&] { return RecordedFrames(records.path()) == sent; }))
        << "frame \"" << frame << "\" never ended alone";
  }
  s.PauseReading(false);
  EXPECT_TRUE(s.WaitFor([&] {
    return s.Text(20, 4, 6) == "one" && s.Text(21, 4, 6) == "two" && s.Text(22, 4, 8) == "three";
  })) << s.Dump();
  EXPECT_EQ(s.Text(1, 1, 22), "┌─ Status and values ─") << s.Dump();
  s.SendKeys("\x1b");
  ASSERT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
  ExpectTerminalGivenBack(s);
}

enum class Way { kEsc, kCtrlC, kSigterm, kSighup, kCrash };

struct StallCase {
  std::string name;
  Way way;
  ExitStatus status;
};

void PrintTo(const StallCase& c, std::ostream* out) { *out << c.name; }

class StalledEndTest : public testing::TestWithParam<StallCase> {};

TEST_P(StalledEndTest, EndsAtOnceAndGivesTheTerminalBackWhenItReadsAgain) {
  const StallCase& c = GetParam();
  Session s;
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  Stall(s);
  switch (c.way) {
    case Way::kEsc: s.SendKeys("\x1b"); break;
    case Way::kCtrlC: s.SendKeys("\x03"); break;
    case Way::kSigterm: s.Kill(SIGTERM); break;
    case Way::kSighup: s.Kill(SIGHUP); break;
    case Way::kCrash: s.Kill(SIGSEGV); break;
  }
  // Without the terminal reading a byte.
  EXPECT_EQ(s.WaitExit(), c.status);
  s.PauseReading(false);
  ASSERT_TRUE(s.WaitTerminalClosed()) << s.Dump();
  ExpectTerminalGivenBack(s);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, StalledEndTest,
    testing::Values(StallCase{"Esc", Way::kEsc, ExitStatus::Code(0)},
                    StallCase{"CtrlC", Way::kCtrlC, ExitStatus::Code(255)},
                    StallCase{"Sigterm", Way::kSigterm, ExitStatus::Code(128 + SIGTERM)},
                    StallCase{"Sighup", Way::kSighup, ExitStatus::Code(128 + SIGHUP)},
                    StallCase{"Crash", Way::kCrash, ExitStatus::Signal(SIGSEGV)}),
    [](const auto& test) { return test.param.name; });

// The "too small" message is up instead of the main screen.
bool TooSmallShown(const Session& s) {
  return s.Text(1, 1, 1) != "┌" && s.Row(1).find("80") != std::string::npos;
}

// Glyphs of every row, the clock's digits masked: it keeps running.
std::vector<std::string> Rows(const Session& s) {
  std::vector<std::string> rows;
  for (int row = 1; row <= 25; ++row) rows.push_back(row == 1 ? s.Text(1, 1, 69) : s.Row(row));
  return rows;
}

TEST(TooSmall, ResizeToTooSmallAndBackRedrawsEveryCell) {
  Session s;
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  ASSERT_TRUE(s.WaitFor([&] { return s.Text(25, 79, 79) != " "; })) << s.Dump();
  const std::vector<std::string> before = Rows(s);
  for (auto [columns, rows] : {std::pair{60, 20}, std::pair{80, 24}, std::pair{79, 25}}) {
    SCOPED_TRACE(std::to_string(columns) + "x" + std::to_string(rows));
    s.Resize(columns, rows);
    ASSERT_TRUE(s.WaitFor([&] { return TooSmallShown(s); })) << s.Dump();
    s.Resize(80, 25);
    EXPECT_TRUE(s.WaitFor([&] { return Rows(s) == before; })) << s.Dump();
  }
  s.SendKeys("\x1b");
  ASSERT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
  ExpectTerminalGivenBack(s);
}

TEST(TooSmall, KeysAndClicksAreIgnoredUntilItIsBigEnoughAgain) {
  Session s;
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  s.Resize(79, 30);  // row 25 is there, "ESC Exit" is not
  ASSERT_TRUE(s.WaitFor([&] { return TooSmallShown(s); })) << s.Dump();
  s.SendKey(static_cast<VTermKey>(VTERM_KEY_FUNCTION(1)));
  s.SendKeys(";");
  ASSERT_TRUE(s.MouseClick(3, 25)) << "mouse reporting is off";   // "F1 Help"
  ASSERT_TRUE(s.MouseClick(12, 25)) << "mouse reporting is off";  // "ESC Exit"
  s.SendKeys("\x1bx");  // alt-x, which only starts with ESC
  // Every one of them taken while the message shows, before the window grows again.
  ASSERT_TRUE(s.WaitInputRead()) << s.Dump();
  s.SendSerial("meanwhile");  // the line is read all the same
  ASSERT_EQ(s.WaitExit(milliseconds(0)), ExitStatus{}) << s.Dump();

  s.Resize(80, 25);
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  EXPECT_TRUE(s.WaitFor([&] { return LogShows(s, "meanwhile"); })) << s.Dump();
  bool help_seen = false;
  s.WaitFor(
      [&] {
        help_seen = help_seen || IsHelpOpen(s);
        return false;
      },
      milliseconds(300));
  EXPECT_FALSE(help_seen) << s.Dump();
  s.SendKeys("\x1b");
  ASSERT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
  ExpectTerminalGivenBack(s);
}

// ESC, as the message says, and Ctrl-C end the monitor there, also with the help screen
// open beneath the message.
struct TooSmallEndCase {
  std::string name;
  bool help_open;
  std::string key;
  ExitStatus status;
};

void PrintTo(const TooSmallEndCase& c, std::ostream* out) { *out << c.name; }

class TooSmallEndTest : public testing::TestWithParam<TooSmallEndCase> {};

TEST_P(TooSmallEndTest, EndsItAndGivesTheTerminalBack) {
  const TooSmallEndCase& c = GetParam();
  Session s;
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  if (c.help_open) {
    s.SendKeys(";");
    ASSERT_TRUE(s.WaitFor([&] { return IsHelpOpen(s); })) << s.Dump();
  }
  s.Resize(60, 20);
  ASSERT_TRUE(s.WaitFor([&] { return TooSmallShown(s); })) << s.Dump();
  std::string message;  // the rows as one line, each run of blanks one blank
  for (int row = 1; row <= 20; ++row)
    for (char ch : s.Row(row) + " ")
      if (ch != ' ' || (!message.empty() && message.back() != ' ')) message += ch;
  EXPECT_NE(message.find("press ESC to quit"), std::string::npos) << s.Dump();
  s.SendKeys(c.key);
  ASSERT_EQ(s.WaitExit(), c.status) << s.Dump();
  ExpectTerminalGivenBack(s);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, TooSmallEndTest,
    testing::Values(TooSmallEndCase{"Esc", false, "\x1b", ExitStatus::Code(0)},
                    TooSmallEndCase{"EscWithTheHelpOpen", true, "\x1b", ExitStatus::Code(0)},
                    TooSmallEndCase{"CtrlC", false, "\x03", ExitStatus::Code(255)}),
    [](const auto& test) { return test.param.name; });

TEST(Keys, EscAfterAHugePasteActsAtOnce) {
  Session s;
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  s.SendKeys(std::string(50000, 'a'));
  s.Pump(milliseconds(200));
  s.SendKeys("\x1b");
  // The keys it has no room for are dropped, not worked through first.
  EXPECT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
  ExpectTerminalGivenBack(s);
}

TEST(Keys, ModifiedF1AndAltWithAKeyAreNeitherF1NorEsc) {
  Session s;
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  for (const char* keys :
       {"\x1bx", "\x1b[1;2P", "\x1b[11;2~", "\x1bO2P", "\x1b[1;5P", "\x1b[11;3~", "\x1b;", "\x1b]"})
    ExpectIgnored(s, keys);
  s.SendKeys("\x1b");  // a lone ESC still ends it
  ASSERT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
  ExpectTerminalGivenBack(s);
}

TEST(Keys, EscTypedRightAfterACutMouseReportEndsIt) {
  for (const char* cut : {"\x1b[M", "\x1b[M ", "\x1b[M !", "\x1b[<0;3"}) {
    SCOPED_TRACE("cut report \"" + Hex(cut) + "\"");
    Session s;
    ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
    s.SendKeys(cut);
    std::this_thread::sleep_for(milliseconds(10));
    s.SendKeys("\x1b");
    EXPECT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
    ExpectTerminalGivenBack(s);
  }
}

TEST(Clicks, ClickOnEscExitReadWithF1EndsWithoutOpeningHelp) {
  Session s;
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  // F1, then a press and release on "ESC Exit", in one write.
  s.SendKeys("\x1bOP\x1b[<0;12;25M\x1b[<0;12;25m");
  bool help_seen = false;
  s.WaitFor([&] {
    help_seen = help_seen || IsHelpOpen(s);
    return false;
  });
  EXPECT_FALSE(help_seen);
  EXPECT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
  ExpectTerminalGivenBack(s);
}

TEST(Clicks, MotionWithNoButtonHeldEndsAClickWhoseReleaseWasLost) {
  Session s;
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  s.SendKeys("\x1b[<0;3;25M");  // pressed on "F1 Help", released outside the window
  s.Pump(milliseconds(100));
  s.SendKeys("\x1b[<35;40;10M");  // back in the window, no button held
  EXPECT_TRUE(s.WaitFor([&] { return IsHelpOpen(s); })) << s.Dump();
  s.SendKeys("\x1b");
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  s.SendKeys("\x1b");
  ASSERT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
  ExpectTerminalGivenBack(s);
}

TEST(MouseOff, KeysOnlyNoReportingNoClicksNoHints) {
  Options options;
  options.env["DRALVO_MOUSE"] = "off";
  Session s(options);
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  s.Pump(milliseconds(300));  // a frame end or so: the hint is drawn
  EXPECT_EQ(s.MouseMode(), VTERM_PROP_MOUSE_NONE);
  for (int mode : {1000, 1002, 1003, 1006})
    EXPECT_NE(s.PrivateMode(mode), std::optional<bool>(true)) << "mouse mode " << mode;
  EXPECT_EQ(s.Text(25, 46, 79), "Hint: move mouse cursor over value") << s.Dump();
  // Reports that come all the same move nothing and click nothing.
  ExpectIgnored(s, "\x1b[<35;26;18M\x1b[<0;12;25M\x1b[<0;12;25m");
  EXPECT_EQ(s.Text(25, 46, 79), "Hint: move mouse cursor over value") << s.Dump();
  s.SendKey(static_cast<VTermKey>(VTERM_KEY_FUNCTION(1)));
  ASSERT_TRUE(s.WaitFor([&] { return IsHelpOpen(s); })) << s.Dump();
  s.SendKeys("\x1b");
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  s.SendKeys("\x1b");
  ASSERT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
  ExpectTerminalGivenBack(s);
}

TEST(MouseOff, AnyOtherValueIsRefusedBeforeTheTerminalIsTaken) {
  Options options;
  options.env["DRALVO_MOUSE"] = "no";
  Session s(options);
  EXPECT_EQ(s.WaitExit(), ExitStatus::Code(2));
  EXPECT_EQ(s.Stderr(), "dralvo: DRALVO_MOUSE must be on or off, not \"no\"\n");
  EXPECT_FALSE(s.EverAltScreen());
  EXPECT_EQ(s.RawOutput(), "");
}

}  // namespace
}  // namespace dralvo::e2e
