// The trend screen in the loop on fake devices: which clicks open it and for which channel,
// what closes it, the main screen going on under it, and the history fed and asked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/monitor.h"
#include "support/fakes.h"

namespace dralvo {
namespace {

using testing::FakeMonitor;
using testing::RowText;

std::string Room(int n, int temperature, int mode) {
  std::string b = "CH";
  b += static_cast<char>(n);
  b += static_cast<char>(temperature);
  b += static_cast<char>(80);
  b += '\0';
  b += static_cast<char>(mode);
  b += std::string(5, '\0');
  return b;
}

// A history that keeps what it was handed and gives an empty day.
struct FakeHistory final : FarmHistory {
  void OnFrame(const Frame& frame) override { frames.push_back(frame.bytes); }
  void OnEvent(const FarmEvent&) override { ++events; }
  void OnPass(const FarmState&, std::int64_t now_ms) override { last_pass_ms = now_ms; }
  std::string TakeNote() override { return std::exchange(note, std::string()); }
  std::optional<Trend> DayOf(int slot, std::int64_t now_ms, std::string&) override {
    asked.push_back(slot);
    Trend t;
    t.slot = slot;
    t.from_ms = now_ms - kTrendSpanMs;
    t.limits = limits;
    return t;
  }
  std::vector<TrendLimit> limits;  // those the day carries
  std::vector<std::string> frames;
  int events = 0;
  std::int64_t last_pass_ms = 0;
  std::string note;
  std::vector<int> asked;
};

bool TrendShown(const TextConsole& con) { return RowText(con, 25, 1, 10) == " ESC Close"; }

TEST(TrendWiring, AClickOnAChannelsNumberOpensItsTrendAndNothingElseDoes) {
  struct Case {
    int column, row;
    std::optional<int> slot;
  };
  const Case cases[] = {
      {8, 2, 0},  {9, 2, 0},   {8, 12, 0},  {24, 2, 1},  {38, 2, 3},  {39, 12, 3},
      {73, 2, 8}, {74, 12, 8}, {10, 2, {}}, {37, 2, {}}, {40, 2, {}}, {38, 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.column) + "," + std::to_string(c.row));
    FakeMonitor f;
    StartMonitor(f.monitor);
    f.world.Click(10, c.column, c.row);
    ASSERT_TRUE(f.RunUntil(400));
    EXPECT_EQ(f.monitor.trend_slot, c.slot);
    EXPECT_EQ(TrendShown(f.console), c.slot.has_value());
    if (c.slot) {
      // No history here: the screen says so.
      EXPECT_EQ(RowText(f.console, 12, 3, 18), "No history here:");
    }
  }
}

TEST(TrendWiring, ClosedByEscOrItsCloseTextOnlyAndTheMainScreenWentOnUnderIt) {
  struct Case {
    const char* name;
    std::string keys;
    int click_column;
    bool closes;
  };
  const Case cases[] = {
      {"ESC", "\x1b", 0, true},
      {"extended key with code 27", std::string("\0\x1b", 2), 0, true},
      {"click on ESC", "", 2, true},
      {"click on Close", "", 10, true},
      {"other key", "x", 0, false},
      {"F1", std::string("\0;", 2), 0, false},
      {"click beside it", "", 11, false},
      {"click where ESC Exit was", "", 14, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMonitor f;
    StartMonitor(f.monitor);
    ASSERT_TRUE(RunPass(f.monitor));  // the first pass: the hint and the clock drawn
    const unsigned long t = f.world.now;
    const ScreenBuffer before = f.console.Cells();
    f.world.Click(t + 100, 38, 2);
    f.world.SendSerial(t + 200, "under the trend");
    f.world.PressKeys(t + 800, c.keys);
    if (c.click_column) f.world.Click(t + 800, c.click_column, 25);
    ASSERT_TRUE(f.RunUntil(t + 700));
    ASSERT_EQ(f.monitor.trend_slot, 3);
    ASSERT_TRUE(f.RunUntil(t + 1200)) << "the loop ended";
    ASSERT_EQ(f.monitor.trend_slot.has_value(), !c.closes);
    if (!c.closes) {
      EXPECT_TRUE(TrendShown(f.console));
      EXPECT_EQ(RowText(f.monitor.main_screen, 20, 4, 18), "under the trend");
      continue;
    }
    // The main screen as it was but for the frame's log line and the clock's digits.
    ScreenBuffer want = before;
    const ScreenBuffer& got = f.console.Cells();
    for (int x = 4; x <= 18; ++x) want[19 * kColumns + x - 1] = got[19 * kColumns + x - 1];
    for (int x = 71; x <= 78; ++x) want[x - 1] = got[x - 1];
    EXPECT_EQ(RowText(f.console, 20, 4, 18), "under the trend");
    EXPECT_TRUE(got == want);
  }
}

TEST(TrendWiring, TheHistoryGetsTheFramesAndEventsAndGivesTheDayWithTheRoomsLimits) {
  FakeMonitor f;
  Settings settings;
  settings.limits[3][1].temperature = Limits{16, 24};
  settings.limits[3][1].humidity = Limits{80, 95};
  Monitor m(f.monitor.dev, settings, f.source_clock);
  FakeHistory history;
  m.history = &history;
  StartMonitor(m);
  f.world.SendSerial(10, Room(3, 30, 1));  // too warm for the mushroom phase
  while (f.world.now < 400) ASSERT_TRUE(RunPass(m));
  ASSERT_EQ(history.frames, std::vector<std::string>{Room(3, 30, 1)});
  EXPECT_GE(history.events, 1);                                            // the alarm raised
  EXPECT_GE(history.last_pass_ms, testing::FakeWorld::kWallAtZero + 200);  // the wall clock's
  history.note = "cannot write the history to farm.db: the disk is full";
  const unsigned long t = f.world.now;
  f.world.Click(t + 100, 38, 12);
  while (f.world.now < t + 500) ASSERT_TRUE(RunPass(m));
  EXPECT_EQ(history.asked, std::vector<int>{3});
  EXPECT_NE(RowText(f.console, 2).find("limits 16-24 (mushroom)"), std::string::npos)
      << RowText(f.console, 2);
  EXPECT_NE(RowText(f.console, 11).find("limits 80-95 (mushroom)"), std::string::npos);
  // Drawn again, with the day asked for anew, once it has moved on by a step.
  const unsigned long step = static_cast<unsigned long>(kTrendStepMs);
  while (f.world.now < t + 500 + step) ASSERT_TRUE(RunPass(m));
  EXPECT_EQ(history.asked, (std::vector<int>{3, 3}));
  // The history's note went to the log of the main screen under the trend.
  bool logged = false;
  for (int row = 20; row <= 23; ++row)
    logged = logged || RowText(m.main_screen, row, 4, 10) == "cannot ";
  EXPECT_TRUE(logged);
}

// On a broker the day comes with the bridge's limits, by which its alarms were raised: those
// are drawn, not this monitor's own.
TEST(TrendWiring, ADayThatCarriesItsLimitsIsDrawnWithThem) {
  FakeMonitor f;
  Settings settings;
  settings.limits[3][1].temperature = Limits{16, 24};
  Monitor m(f.monitor.dev, settings, f.source_clock);
  FakeHistory history;
  history.limits = {{"temperature_c", 18, 22}};
  m.history = &history;
  StartMonitor(m);
  f.world.SendSerial(10, Room(3, 20, 1));
  while (f.world.now < 400) ASSERT_TRUE(RunPass(m));
  const unsigned long t = f.world.now;
  f.world.Click(t + 100, 38, 12);
  while (f.world.now < t + 500) ASSERT_TRUE(RunPass(m));
  ASSERT_EQ(history.asked, std::vector<int>{3});
  EXPECT_NE(RowText(f.console, 2).find("limits 18-22 (mushroom)"), std::string::npos)
      << RowText(f.console, 2);
  EXPECT_EQ(RowText(f.console, 11).find("limits"), std::string::npos) << RowText(f.console, 11);
}

}  // namespace
}  // namespace dralvo
