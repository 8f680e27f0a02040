#include <gtest/gtest.h>

#include <vector>

#include "devices/mouse.h"
#include "support/fakes.h"

namespace dralvo {
namespace {

using testing::FakeMouse;
using testing::FakeWorld;

constexpr std::uint8_t kLeft = 1;

TEST(MouseClickIn, BoundsAreInclusive) {
  struct Case {
    int x1, y1, x2, y2, press_column, press_row;
    bool counts;
  };
  const Case cases[] = {
      {2, 25, 8, 25, 2, 25, true},    {2, 25, 8, 25, 8, 25, true},   {2, 25, 8, 25, 5, 25, true},
      {2, 25, 8, 25, 1, 25, false},   {2, 25, 8, 25, 9, 25, false},  {2, 25, 8, 25, 5, 24, false},
      {11, 25, 18, 25, 10, 25, false}, {11, 25, 18, 25, 11, 25, true}, {11, 25, 18, 25, 18, 25, true},
      {3, 17, 7, 18, 3, 17, true},    {3, 17, 7, 18, 7, 18, true},   {3, 17, 7, 18, 5, 16, false},
      {3, 17, 7, 18, 5, 19, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("region " + std::to_string(c.x1) + "," + std::to_string(c.y1) + " to " +
                 std::to_string(c.x2) + "," + std::to_string(c.y2) + ", press at " +
                 std::to_string(c.press_column) + "," + std::to_string(c.press_row));
    FakeWorld world;
    FakeMouse mouse(world);
    world.Click(0, c.press_column, c.press_row, 5);
    EXPECT_EQ(MouseClickIn(mouse, kLeft, static_cast<std::uint8_t>(c.x1), static_cast<std::uint8_t>(c.y1),
                           static_cast<std::uint8_t>(c.x2), static_cast<std::uint8_t>(c.y2)),
              c.counts);
    // A click that counts is reported only once the button is up again.
    EXPECT_EQ(world.now, c.counts ? 5u : 0u);
  }
}

// The pointer's history over the "F1 Help" region (2, 25) to (8, 25), asked once.
TEST(MouseClickIn, PressesAndReleasesInTime) {
  struct Move {
    unsigned long at;
    int column, row;
    std::uint16_t buttons;
  };
  struct Case {
    const char* name;
    std::vector<Move> moves;
    unsigned long advance;  // time that passes before the question
    bool counts;
    unsigned long answered_at;
  };
  const Case cases[] = {
      {"press inside, dragged out, released", {{0, 5, 25, 1}, {2, 40, 10, 1}, {7, 40, 10, 0}}, 3,
       true, 7},
      {"press outside, dragged in, released", {{0, 40, 10, 1}, {2, 5, 25, 1}, {7, 5, 25, 0}}, 3,
       false, 3},
      {"left and right held together", {{0, 5, 25, 1}, {1, 5, 25, 3}, {9, 5, 25, 0}}, 2, false,
       2},
      // The right pressed while the left is down, then the left up first: the click counts
      // once every button is up.
      {"waits until every button is up",
       {{0, 5, 25, 1}, {4, 5, 25, 3}, {6, 5, 25, 2}, {9, 5, 25, 0}}, 0, true, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld world;
    FakeMouse mouse(world);
    for (const Move& m : c.moves) world.MoveMouse(m.at, m.column, m.row, m.buttons);
    world.Advance(c.advance);
    EXPECT_EQ(MouseClickIn(mouse, kLeft, 2, 25, 8, 25), c.counts);
    EXPECT_EQ(world.now, c.answered_at);
    if (c.counts) {
      EXPECT_EQ(mouse.MouseButtons(), 0);
    }
  }
}

TEST(MouseClickIn, PressAndReleaseBetweenTwoTestsAreNotSeen) {
  FakeWorld world;
  FakeMouse mouse(world);
  world.Click(2, 5, 25, 3);
  EXPECT_FALSE(MouseClickIn(mouse, kLeft, 2, 25, 8, 25));
  world.Advance(10);
  EXPECT_FALSE(MouseClickIn(mouse, kLeft, 2, 25, 8, 25));
}

TEST(MouseClickIn, AReportedClickIsNotReportedAgain) {
  // The click on "F1 Help" opens the help screen; the same press lies inside the help
  // screen's "ESC Exit" region, which must not close it.
  FakeWorld world;
  FakeMouse mouse(world);
  world.Click(0, 5, 25, 5);
  EXPECT_TRUE(MouseClickIn(mouse, kLeft, 2, 25, 8, 25));
  EXPECT_FALSE(MouseClickIn(mouse, kLeft, 2, 25, 9, 25));
}

}  // namespace
}  // namespace dralvo
