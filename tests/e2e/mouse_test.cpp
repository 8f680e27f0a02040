// The pointer as the terminal reports it: hints that follow it, the status bar's clicks,
// and the clock in the time zone the program was started in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "e2e/checks.h"
#include "e2e/harness.h"

namespace dralvo::e2e {
namespace {

using std::chrono::milliseconds;

const std::string kDefaultHint = "Hint: move mouse cursor over value";

// Columns 30 to 80 of row 25 with `hint` ending in column 79.
std::string HintArea(const std::string& hint) {
  return std::string(50 - hint.size(), ' ') + hint + " ";
}

struct HintCase {
  int column, row;
  std::string hint;
};

TEST(Hints, FollowThePointer) {
  // Each step shows another text than the one before, so every wait sees the pointer move.
  const HintCase steps[] = {
      {4, 13, "status of the 1st water tube"},
      {40, 5, kDefaultHint},
      {26, 18, "active power in W"},  // wider than the label "P"
      {4, 4, ""},                     // channel #0 has no field in this row
      {64, 18, kDefaultHint},
      {20, 4, "internal relative humidity in %"},
      {2, 3, kDefaultHint},
      {65, 17, "water flow rate in l/min"},
      {40, 25, kDefaultHint},
  };
  Session s;
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  ASSERT_EQ(s.MouseMode(), VTERM_PROP_MOUSE_MOVE) << "the program asks for no motion reports";
  for (const HintCase& c : steps) {
    SCOPED_TRACE("pointer at (" + std::to_string(c.column) + ", " + std::to_string(c.row) + ")");
    s.MouseMove(c.column, c.row);
    const std::string expected = HintArea(c.hint);
    EXPECT_TRUE(s.WaitFor([&] { return s.Text(25, 30, 80) == expected; }))
        << "expected |" << expected << "|\n" << s.Dump();
    EXPECT_EQ(s.Text(25, 1, 29), " F1 Help  ESC Exit" + std::string(11, ' '));
  }
}

TEST(StatusBar, ClicksBetweenTheLegendsDoNothing) {
  Session s;
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  for (int column : {9, 10}) ASSERT_TRUE(s.MouseClick(column, 25)) << "mouse reporting is off";
  // A hint drawn after the clicks: the program has taken them.
  s.MouseMove(4, 13);
  ASSERT_TRUE(s.WaitForText(52, 25, "status of the 1st water tube")) << s.Dump();
  EXPECT_NE(s.Text(3, 6, 11), " Help ") << s.Dump();
  EXPECT_EQ(s.Text(25, 1, 18), " F1 Help  ESC Exit");
  // Still on the main screen: one ESC ends the program.
  s.SendKeys("\x1b");
  EXPECT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
  ExpectTerminalGivenBack(s);
}

// Press and release read together still make a click.
TEST(StatusBar, ClickArrivingInOneWriteOpensHelp) {
  Session s;
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  ASSERT_NE(s.MouseMode(), VTERM_PROP_MOUSE_NONE);
  ASSERT_EQ(s.PrivateMode(1006), true) << "no SGR mouse reports";
  s.SendKeys("\x1b[<0;3;25M\x1b[<0;3;25m");
  ASSERT_TRUE(s.WaitForText(6, 3, " Help ")) << s.Dump();
  // The same click, inside the help screen's "ESC Exit", does not close it again.
  const std::string shown = s.Text(1, 71, 78);
  ASSERT_TRUE(s.WaitFor([&] { return s.Text(1, 71, 78) != shown; }, milliseconds{3000}))
      << s.Dump();
  EXPECT_EQ(s.Text(3, 6, 11), " Help ") << s.Dump();
  EXPECT_EQ(s.Text(25, 1, 9), " ESC Exit");
}

struct ZoneCase {
  std::string name;
  std::string tz;
  long offset_seconds;  // local time minus UTC
};

void PrintTo(const ZoneCase& c, std::ostream* out) { *out << "TZ=" << c.tz; }

class ClockTest : public testing::TestWithParam<ZoneCase> {};

int Digits(const std::string& text, size_t at) { return (text[at] - '0') * 10 + text[at + 1] - '0'; }

bool ShowsTime(const std::string& title) {
  if (title.size() != 10 || title[0] != ' ' || title[3] != ':' || title[6] != ':' || title[9] != ' ')
    return false;
  for (size_t at : {1, 2, 4, 5, 7, 8})
    if (title[at] < '0' || title[at] > '9') return false;
  return true;
}

TEST_P(ClockTest, ShowsTheLocalTime) {
  const ZoneCase& c = GetParam();
  SCOPED_TRACE("TZ=" + c.tz);
  struct stat info{};
  if (c.tz.find('/') != std::string::npos &&
      stat(("/usr/share/zoneinfo/" + c.tz).c_str(), &info) != 0)
    GTEST_SKIP() << "no zone data for " << c.tz;
  Options options;
  options.env["TZ"] = c.tz;
  Session s(options);
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  ASSERT_TRUE(s.WaitFor([&] { return ShowsTime(s.Text(1, 70, 79)); })) << s.Dump();
  const std::string title = s.Text(1, 70, 79);
  const long now = static_cast<long>(std::time(nullptr));
  const long shown = Digits(title, 1) * 3600L + Digits(title, 4) * 60L + Digits(title, 7);
  const long expected = ((now + c.offset_seconds) % 86400 + 86400) % 86400;
  long difference = (shown - expected + 86400) % 86400;
  if (difference > 43200) difference -= 86400;
  EXPECT_LE(std::abs(difference), 2) << "shows \"" << title << "\", local time is "
                                      << expected / 3600 << ":" << expected / 60 % 60 << ":"
                                      << expected % 60;
}

INSTANTIATE_TEST_SUITE_P(Zones, ClockTest,
                         testing::Values(ZoneCase{"Utc", "UTC", 0},
                                         ZoneCase{"Kolkata", "Asia/Kolkata", 19800},
                                         // A rule of its own, west of Greenwich.
                                         ZoneCase{"PosixRule", "XST+3:15", -11700}),
                         [](const testing::TestParamInfo<ZoneCase>& param) {
                           return param.param.name;
                         });

}  // namespace
}  // namespace dralvo::e2e
