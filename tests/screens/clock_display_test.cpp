#include <gtest/gtest.h>

#include "screens/clock_display.h"
#include "screens/main_screen.h"
#include "support/fakes.h"

namespace dralvo {
namespace {

using testing::FakeMonitor;
using testing::RowText;

TEST(TwoDigits, PadsOneDigitWithAZero) {
  struct Case { std::uint16_t n; const char* text; };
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
    FakeMonitor f;
    f.world.time_at_zero = c.time;
    DrawScreen(f.console, 1);
    ASSERT_EQ(RowText(f.console, 1, 70, 79), " HH:MM:SS ");
    UpdateClock(f.console, f.clock, f.monitor.LastShownTime);
    EXPECT_EQ(RowText(f.console, 1, 70, 79), c.title) << c.title;
  }
}

TEST(UpdateClock, RedrawsOnlyWhenTheSecondChanges) {
  FakeMonitor f;
  f.world.time_at_zero = {10, 20, 30, 0};
  DrawScreen(f.console, 1);
  UpdateClock(f.console, f.clock, f.monitor.LastShownTime);
  ASSERT_EQ(RowText(f.console, 1, 71, 78), "10:20:30");

  // Mark the digits: a call that draws would overwrite the marks.
  for (int x : {71, 72, 74, 75, 77, 78}) f.console.At(x, 1).ch = 'x';
  f.world.Advance(990);  // hundredths 99, same second
  UpdateClock(f.console, f.clock, f.monitor.LastShownTime);
  EXPECT_EQ(RowText(f.console, 1, 71, 78), "xx:xx:xx");

  f.world.Advance(10);
  UpdateClock(f.console, f.clock, f.monitor.LastShownTime);
  EXPECT_EQ(RowText(f.console, 1, 71, 78), "10:20:31");
}

TEST(UpdateClock, MidnightRollsOverToZeros) {
  FakeMonitor f;
  f.world.time_at_zero = {23, 59, 59, 50};
  DrawScreen(f.console, 1);
  UpdateClock(f.console, f.clock, f.monitor.LastShownTime);
  EXPECT_EQ(RowText(f.console, 1, 71, 78), "23:59:59");
  f.world.Advance(500);
  UpdateClock(f.console, f.clock, f.monitor.LastShownTime);
  EXPECT_EQ(RowText(f.console, 1, 71, 78), "00:00:00");
}

TEST(UpdateClock, WritesOnlyTheDigitPairsAndLeavesWhiteOnBlue) {
  FakeMonitor f;
  f.world.time_at_zero = {9, 5, 7, 0};
  ScreenBuffer dots;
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
  EXPECT_EQ(f.console.WindowLeft(), 1);
  EXPECT_EQ(f.console.WindowTop(), 1);
  EXPECT_EQ(f.console.WindowRight(), 80);
  EXPECT_EQ(f.console.WindowBottom(), 25);
  EXPECT_EQ(f.console.Foreground(), 15);
  EXPECT_EQ(f.console.Background(), 1);
}

}  // namespace
}  // namespace dralvo
