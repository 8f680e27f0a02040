#include "terminal/mouse_model.h"

#include <gtest/gtest.h>

#include "support/input_events.h"

namespace dralvo {
namespace {

using testing::MouseReport;

InputEvent Motion(int column, int row, std::uint16_t buttons = 0) {
  return MouseReport(column, row, buttons, false);
}
InputEvent Change(int column, int row, std::uint16_t buttons) {
  return MouseReport(column, row, buttons, true);
}

struct Seen {
  int column, row, press_column, press_row;
  std::uint16_t buttons;
  friend bool operator==(const Seen&, const Seen&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "pointer (" << s.column << "," << s.row << ") press (" << s.press_column << ","
              << s.press_row << ") buttons " << s.buttons;
  }
};
Seen Now(const MouseModel& m) {
  return {m.Column(), m.Row(), m.PressColumn(), m.PressRow(), m.Buttons()};
}

TEST(MouseModel, BeforeAnyReportThePointerIsInTheCornerWithNoPress) {
  MouseModel m;
  EXPECT_EQ(Now(m), (Seen{1, 1, 0, 0, 0}));
  EXPECT_FALSE(m.HasQueued());
  EXPECT_FALSE(m.Advance());
  InputEvent key;
  key.key = 59;
  m.Queue(key);  // not a mouse report
  EXPECT_FALSE(m.HasQueued());
}

TEST(MouseModel, PressAndReleaseInOneReadAreSeenOneAdvanceApart) {
  MouseModel m;
  m.Queue(Motion(30, 10));
  m.Queue(Change(5, 25, 1));
  m.Queue(Change(5, 25, 0));
  m.Queue(Motion(40, 12));

  EXPECT_TRUE(m.Advance());
  EXPECT_EQ(Now(m), (Seen{5, 25, 5, 25, 1}));  // the motion before it, then the press: stop
  EXPECT_TRUE(m.HasQueued());
  EXPECT_TRUE(m.Advance());
  EXPECT_EQ(Now(m), (Seen{5, 25, 5, 25, 0}));  // the release alone
  EXPECT_TRUE(m.Advance());
  EXPECT_EQ(Now(m), (Seen{40, 12, 5, 25, 0}));
  EXPECT_FALSE(m.HasQueued());
  EXPECT_FALSE(m.Advance());
}

TEST(MouseModel, MotionIsNeverMergedAcrossAPressOrRelease) {
  MouseModel m;
  m.Queue(Motion(10, 10));
  m.Queue(Motion(11, 11));
  m.Queue(Change(5, 25, 1));
  m.Queue(Motion(6, 24, 1));  // a drag out of the press cell
  m.Queue(Motion(7, 23, 1));
  m.Queue(Change(8, 22, 0));
  m.Queue(Motion(50, 3));

  m.Advance();
  EXPECT_EQ(Now(m), (Seen{5, 25, 5, 25, 1}));
  m.Advance();
  EXPECT_EQ(Now(m), (Seen{8, 22, 5, 25, 0}));  // the drag and the release
  m.Advance();
  EXPECT_EQ(Now(m), (Seen{50, 3, 5, 25, 0}));
  EXPECT_FALSE(m.HasQueued());
}

TEST(MouseModel, PressCellFollowsTheLastLeftPressOnly) {
  MouseModel m;
  m.Queue(Change(5, 25, 1));   // left
  m.Queue(Change(5, 25, 0));
  m.Queue(Change(30, 10, 2));  // right: not a left press
  m.Queue(Change(31, 11, 3));  // left with right held
  m.Queue(Change(31, 11, 2));
  m.Queue(Change(32, 12, 3));  // left again
  m.Queue(Change(40, 1, 0));
  const Seen expected[] = {{5, 25, 5, 25, 1},  {5, 25, 5, 25, 0},    {30, 10, 5, 25, 2},
                           {31, 11, 31, 11, 3}, {31, 11, 31, 11, 2}, {32, 12, 32, 12, 3},
                           {40, 1, 32, 12, 0}};
  for (const Seen& e : expected) {
    EXPECT_TRUE(m.Advance());
    EXPECT_EQ(Now(m), e);
  }
}

// Applies everything queued.
void AdvanceAll(MouseModel& m) {
  while (m.HasQueued()) m.Advance();
}

TEST(MouseModel, PressesBeyondTheBoundAreDroppedAndNeverBecomeClicks) {
  MouseModel m;
  for (std::size_t i = 0; i < MouseModel::kMaxQueuedChanges / 2; ++i) {
    m.Queue(Change(5, 25, 1));
    m.Queue(Change(5, 25, 0));
  }
  m.Queue(Change(12, 25, 1));  // one press too many: dropped
  m.Queue(Motion(13, 25, 1));  // a drag with it held
  m.Queue(Change(13, 25, 0));  // its release
  m.Queue(Motion(20, 3));
  std::size_t changes = 0;
  while (m.HasQueued()) {
    m.Advance();
    ++changes;
    EXPECT_EQ(m.PressColumn(), 5) << "after step " << changes;
    EXPECT_TRUE(m.Buttons() == 0 || m.Column() == 5) << "after step " << changes;
  }
  EXPECT_EQ(Now(m), (Seen{20, 3, 5, 25, 0}));

  m.Queue(Change(12, 25, 1));  // room again: taken
  AdvanceAll(m);
  EXPECT_EQ(Now(m), (Seen{12, 25, 12, 25, 1}));
}

TEST(MouseModel, PressNotTakenStaysUnheldUntilReleased) {
  MouseModel m;
  m.Queue(Change(12, 25, 1), /*take_presses=*/false);
  m.Queue(Motion(13, 25, 1));   // screen back, button still down
  m.Queue(Change(13, 25, 3));   // right pressed too: taken
  m.Queue(Change(13, 25, 2));   // left released
  AdvanceAll(m);
  EXPECT_EQ(Now(m), (Seen{13, 25, 0, 0, 2}));
  m.Queue(Change(14, 25, 3));   // a new left press counts
  AdvanceAll(m);
  EXPECT_EQ(Now(m), (Seen{14, 25, 14, 25, 3}));
}

TEST(MouseModel, AdvanceReportsWhetherAnythingChanged) {
  MouseModel m;
  m.Queue(Motion(1, 1));  // where it already is
  EXPECT_FALSE(m.Advance());
  m.Queue(Motion(2, 1));
  EXPECT_TRUE(m.Advance());
  m.Queue(Motion(3, 1));
  m.Queue(Motion(2, 1));  // back again before it was applied
  EXPECT_FALSE(m.Advance());
}

}  // namespace
}  // namespace dralvo
