/*
 * Checks the clock in the title row against a fake monitor whose time the tests set and move
 * forward themselves. UpdateClock reads the fake clock, compares it with the last shown time,
 * which the monitor keeps between calls, and rewrites the digits only when the second has changed.
 * The checks cover what is drawn, what is left alone, and the colours and window in force
 * afterwards. The zero padding of the digits is tested on its own.
 */
#include <gtest/gtest.h>

#include <vector>

#include "screens/clock_display.h"
#include "screens/main_screen.h"
#include "support/fakes.h"
#include "support/screen_checks.h"

namespace dralvo {
namespace {

using testing::FakeMonitor;
using testing::ExpectConsoleLeftAs;
using testing::RowText;

TEST(TwoDigits, PadsOneDigitWithAZero) {
  struct Case { std::uint16_t n; const char* text; };
  // The first element names its type so that the type of the list can be deduced; the others need
  // only braces. The 100 shows that two digits are a minimum and nothing is cut off.
  for (const Case c : {Case{0, "00"}, {7, "07"}, {10, "10"}, {59, "59"}, {100, "100"}})
    EXPECT_EQ(TwoDigits(c.n), c.text) << c.n;
}

TEST(UpdateClock, FirstCallReplacesTheTitleLettersWithTheTime) {
  struct Case { TimeOfDay time; const char* title; };
  const Case cases[] = {
      {{9, 5, 7, 0}, " 09:05:07 "},
      {{0, 0, 0, 0}, " 00:00:00 "},
      {{23, 59, 59, 99}, " 23:59:59 "},
  };
  for (const Case& c : cases) {
    // A new monitor has not shown a time yet, so even 00:00:00 has to be drawn on the first call.
    FakeMonitor f;
    f.world.time_at_zero = c.time;
    DrawScreen(f.console, 1);
    ASSERT_EQ(RowText(f.console, 1, 70, 79), " HH:MM:SS ");
    UpdateClock(f.console, f.clock, f.monitor.LastShownTime);
    EXPECT_EQ(RowText(f.console, 1, 70, 79), c.title) << c.title;
  }
}

// The digits are marked before each step: a call that draws overwrites the marks, one that
// does not leaves them.
TEST(UpdateClock, RedrawsWhenTheSecondChangesAndOnlyThen) {
  struct Step {
    unsigned long advance;
    const char* shows;
  };
  struct Case {
    const char* name;
    TimeOfDay start;
    const char* first;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"same second, then the next",
       {10, 20, 30, 0},
       "10:20:30",
       {{990, "xx:xx:xx"}, {10, "10:20:31"}}},  // hundredths 99, then 00
      {"next minute and hour", {9, 59, 59, 0}, "09:59:59", {{1000, "10:00:00"}}},
      {"midnight rolls over to zeros", {23, 59, 59, 50}, "23:59:59", {{500, "00:00:00"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMonitor f;
    f.world.time_at_zero = c.start;
    DrawScreen(f.console, 1);
    UpdateClock(f.console, f.clock, f.monitor.LastShownTime);
    ASSERT_EQ(RowText(f.console, 1, 71, 78), c.first);
    for (const Step& step : c.steps) {
      // Columns 73 and 76 hold the colons and stay unmarked. In the first case the second is still
      // 30 after 990 ms and the marks survive; 10 ms more reaches 31 and the digits replace them.
      for (int x : {71, 72, 74, 75, 77, 78}) f.console.At(x, 1).ch = 'x';
      f.world.Advance(step.advance);
      UpdateClock(f.console, f.clock, f.monitor.LastShownTime);
      EXPECT_EQ(RowText(f.console, 1, 71, 78), step.shows) << step.advance << " ms later";
    }
  }
}

TEST(UpdateClock, WritesOnlyTheDigitPairsAndLeavesWhiteOnBlue) {
  FakeMonitor f;
  f.world.time_at_zero = {9, 5, 7, 0};
  ScreenBuffer dots;
  // This colour differs from white on blue, so a redrawn separator would show even if its
  // character were the same.
  dots.fill(Cell{'.', MakeAttr(2, 5)});
  f.console.SetCells(dots);
  f.console.SetWindow(3, 20, 78, 23);
  f.console.SetForeground(7);
  f.console.SetBackground(0);
  UpdateClock(f.console, f.clock, f.monitor.LastShownTime);

  ScreenBuffer expected = dots;
  const char* digits = "09.05.07";
  for (int x = 71; x <= 78; ++x)
    if (digits[x - 71] != '.')
      expected[x - 1] = Cell{static_cast<std::uint8_t>(digits[x - 71]), MakeAttr(15, 1)};
  for (int i = 0; i < kColumns * kRows; ++i)
    EXPECT_EQ(f.console.Cells()[i], expected[i]) << "cell (" << i % 80 + 1 << ", " << i / 80 + 1 << ")";

  // Also a call that draws nothing leaves the whole screen as window, white on blue.
  f.console.SetWindow(3, 20, 78, 23);
  f.console.SetBackground(0);
  UpdateClock(f.console, f.clock, f.monitor.LastShownTime);
  ExpectConsoleLeftAs(f.console, 15, 1);
}

}  // namespace
}  // namespace dralvo
