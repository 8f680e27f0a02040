// The monitor's history on a store: its frames' minutes, its alarms and its silences as the
// farm state shows them pass by pass, and the day read back.
#include "history/monitor_history.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fakes.h"
#include "support/files.h"

namespace dralvo::history {
namespace {

using dralvo::testing::FakeSourceClock;
using dralvo::testing::FakeWorld;
using dralvo::testing::TempDir;

std::string Room(int n, int temperature) {
  std::string b = "CH";
  b += static_cast<char>(n);
  b += static_cast<char>(temperature);
  b += static_cast<char>(80);
  b += '\0';
  b += '\1';  // mushroom
  b += std::string(5, '\0');
  return b;
}

struct Fixture {
  FakeWorld world;
  FakeSourceClock clock{world};
  Settings settings = [] {
    Settings s;
    s.limits[3][1].temperature = Limits{16, 24};
    return s;
  }();
  FarmState state{settings, clock};

  std::int64_t Now() { return clock.WallNs() / 1'000'000; }
  void Frame(MonitorHistory& h, int temperature) {
    const dralvo::Frame frame = DecodeFrame(Room(3, temperature), Now());
    state.OnFrame(frame, {clock.MonotonicNs(), 0, std::nullopt});
    h.OnFrame(frame);
    Pass(h);
  }
  void Pass(MonitorHistory& h) {
    state.Check(true);
    for (const FarmEvent& e : state.TakeEvents()) h.OnEvent(e);
    h.OnPass(state, Now());
  }
};

TEST(MonitorHistory, KeepsTheMinutesTheAlarmsAndTheStaleSpansAndGivesThemBack) {
  TempDir dir("monitor-history");
  Store store(dir.path() + "/farm.db", Store::Access::kWrite);
  Fixture f;
  const std::int64_t first = f.Now();
  std::optional<Trend> day;
  {
    MonitorHistory h(store, f.settings);
    f.Frame(h, 30);  // too warm: raised
    f.world.now += 10 * 60'000;
    f.Pass(h);       // stale since the frame and five minutes
    f.Frame(h, 20);  // fresh again, and cleared
    f.world.now += 60'000;
    f.Pass(h);  // the minutes so far committed
    std::string why;
    day = h.DayOf(3, f.Now(), why);
    ASSERT_TRUE(day) << why;
  }
  const std::int64_t second = first + 10 * 60'000;
  // The whole line silent from its last frame to the next, the room's values stale from
  // when that frame grew too old.
  EXPECT_EQ(day->stale,
            (std::vector<TrendSpan>{{"silent", first, second},
                                    {"stale", first + f.settings.stale_after_ms, second}}));
  EXPECT_EQ(day->alarms, (std::vector<TrendSpan>{{"temperature_high", first, second}}));
  const TrendSeries* t = day->Find("temperature_c");
  ASSERT_NE(t, nullptr);
  int steps = 0;
  for (const TrendPoint& p : t->points) steps += p.count > 0;
  EXPECT_EQ(steps, 2);
}

}  // namespace
}  // namespace dralvo::history
