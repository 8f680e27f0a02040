#include "core/value_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hex.h"

namespace dralvo {
namespace {

using dralvo::testing::Bytes;

// Wall-clock time in ms from 0, and a local time of day that is the same number of
// seconds after midnight.
class StepClock final : public SourceClock {
 public:
  std::uint64_t MonotonicNs() override { return static_cast<std::uint64_t>(now_ms) * 1000000; }
  std::int64_t WallNs() override { return now_ms * 1000000; }
  TimeOfDay LocalTime(std::int64_t wall_ms) override {
    const std::int64_t s = wall_ms / 1000;
    return TimeOfDay{static_cast<std::uint16_t>(s / 3600 % 24),
                     static_cast<std::uint16_t>(s / 60 % 60), static_cast<std::uint16_t>(s % 60),
                     0};
  }
  std::int64_t now_ms = 10 * 3600 * 1000;  // 10:00:00
};

// A room frame: temperature, humidity, operation mode (0 hyphae, 1 mushroom), breaker.
std::string Room(int n, int temperature, int humidity = 88, int mode = 0, int breaker = 0) {
  return Bytes({'C', 'H', n, temperature, humidity, 0, mode, 0, breaker, 0, 0, 0, 0});
}
std::string External(int breaker, int low, int high) {
  return Bytes({'C', 'H', 0, breaker, low, high, 12, 0, 0, 0});
}
const std::string kMeter = "SP" + std::string(14, '\x01');

struct Watched {
  explicit Watched(Settings settings = {}) : watch(settings, clock) {}
  // A frame that came now (or `age_ms` before now), then the tick's check.
  void Frame(const std::string& bytes, std::int64_t age_ms = 0, bool can_deliver = true) {
    watch.OnFrame(DecodeFrame(bytes, clock.now_ms - age_ms));
    watch.Check(can_deliver);
  }
  void At(std::int64_t ms_later, bool can_deliver = true) {
    clock.now_ms += ms_later;
    watch.Check(can_deliver);
  }
  std::vector<std::string> Notes() {
    std::vector<std::string> notes;
    for (std::string n = watch.TakeNote(); !n.empty(); n = watch.TakeNote()) notes.push_back(n);
    return notes;
  }
  StepClock clock;
  ValueWatch watch;
};

using Notes = std::vector<std::string>;

TEST(ValueWatch, ARoomSilentPastItsLimitIsStaleOnceAndCurrentWithItsNextFrame) {
  Settings settings;
  settings.stale_after_ms = 5000;
  Watched w(settings);
  w.Frame(Room(3, 20));  // 10:00:00
  for (int i = 0; i < 5; ++i) {
    w.At(1000);
    w.Frame(Room(1, 20));  // the rest of the line keeps talking
  }
  EXPECT_FALSE(w.watch.Stale(3)) << "at its limit, not past it";
  w.At(1);
  EXPECT_TRUE(w.watch.Stale(3));
  EXPECT_FALSE(w.watch.Stale(1));
  EXPECT_FALSE(w.watch.Heard(5));
  EXPECT_FALSE(w.watch.Stale(5)) << "never heard: as the screen draws it";
  EXPECT_EQ(w.Notes(), (Notes{"Room 3: no frame since 10:00:00"}));
  w.At(3000);
  EXPECT_EQ(w.Notes(), Notes{}) << "told once";
  EXPECT_EQ(w.watch.TakeChangedSlots() >> 3 & 1u, 1u);
  w.Frame(Room(3, 21));
  EXPECT_FALSE(w.watch.Stale(3));
  EXPECT_EQ(w.Notes(), (Notes{"Room 3: frames again"}));
  EXPECT_EQ(w.watch.WhenCame(3), "10:00:08");
}

TEST(ValueWatch, NothingCanArriveMakesEveryValueStaleAtOnceWithOneNoteTillANewerFrame) {
  Watched w;
  w.Frame(External(0, 0, 0));
  w.Frame(Room(2, 20));
  w.Frame(kMeter);
  w.At(500, false);  // the bridge said offline
  for (int slot : {0, 2, kMeterSlot}) EXPECT_TRUE(w.watch.Stale(slot)) << slot;
  EXPECT_EQ(w.Notes(), (Notes{"Values stale: no frame since 10:00:00"}));
  w.At(500, true);  // online again: still nothing new
  EXPECT_TRUE(w.watch.Stale(2));
  w.Frame(Room(2, 20), 2000);  // the same frame seen again changes nothing
  EXPECT_TRUE(w.watch.Stale(2));
  w.Frame(Room(2, 21));
  EXPECT_FALSE(w.watch.Stale(2));
  EXPECT_TRUE(w.watch.Stale(0));
  EXPECT_EQ(w.Notes(), Notes{}) << "told as one, back one by one without a note each";
}

TEST(ValueWatch, AWholeSourceSilentIsOneNoteAndARoomThatStaysSilentAfterItIsTold) {
  Settings settings;
  settings.stale_after_ms = 120000;
  Watched w(settings);
  for (int n = 0; n <= kLastRoom; ++n) w.Frame(n == 0 ? External(0, 0, 0) : Room(n, 20));
  w.At(121000);  // everything silent a minute and more: one note for all
  EXPECT_EQ(w.Notes(), (Notes{"Values stale: no frame since 10:00:00"}));
  for (int n = 0; n <= kLastRoom; ++n) EXPECT_TRUE(w.watch.Stale(n)) << n;
  for (int n = 0; n <= kLastRoom; ++n)
    if (n != 4) w.Frame(n == 0 ? External(0, 0, 0) : Room(n, 20));
  EXPECT_EQ(w.Notes(), Notes{});
  EXPECT_TRUE(w.watch.Stale(4));
  // Frames came back, but room 4's do not: told once its limit has passed again.
  for (int i = 0; i < 13; ++i) {
    w.At(10000);
    for (int n = 0; n <= kLastRoom; ++n)
      if (n != 4) w.Frame(n == 0 ? External(0, 0, 0) : Room(n, 20));
  }
  EXPECT_EQ(w.Notes(), (Notes{"Room 4: no frame since 10:00:00"}));
  w.Frame(Room(4, 20));
  EXPECT_EQ(w.Notes(), (Notes{"Room 4: frames again"}));
}

TEST(ValueWatch, ARetainedFrameOlderThanItsLimitIsStaleFromTheStart) {
  Watched w;
  w.Frame(Room(6, 20), 10 * 60 * 1000);
  EXPECT_TRUE(w.watch.Stale(6));
  EXPECT_EQ(w.watch.WhenCame(6), "09:50:00");
  w.Frame(Room(7, 20), 2 * 24 * 3600 * 1000);
  EXPECT_EQ(w.watch.WhenCame(7), "2 days ago");
}

// A bridge whose clock stood hours ahead, then was set right: its next frames are older
// than the one shown, and still count.
TEST(ValueWatch, AFrameFromAClockFarAheadDoesNotHoldBackTheFramesAfterIt) {
  Watched w;
  w.Frame(Room(2, 20), -3 * 3600 * 1000);  // 13:00:00
  w.Frame(Room(2, 25));
  EXPECT_EQ(w.watch.WhenCame(2), "10:00:00");
  w.Frame(Room(2, 26), 30000);  // a retained copy from before is older still: nothing
  EXPECT_EQ(w.watch.WhenCame(2), "10:00:00");
}

TEST(ValueWatch, ErrorFlagsRaiseAnAlarmOnceAndClearIt) {
  Watched w;
  w.Frame(External(1, 0, 3));  // breaker, and high pressure (3: forced on, state 1)
  w.Frame(External(1, 0, 1));
  w.Frame(External(4, 0, 1));  // a flag of 4 or more is no state: the alarm stays
  w.Frame(Room(3, 20, 88, 0, 1));
  EXPECT_EQ(w.Notes(), (Notes{"External channel: breaker error",
                              "External channel: high water pressure", "Room 3: breaker error"}));
  EXPECT_EQ(w.watch.TakeNewAlarms(), 3u);
  EXPECT_EQ(w.watch.Alarms().size(), 3u);
  w.Frame(External(0, 0, 0));
  w.Frame(Room(3, 20, 88, 0, 2));  // 2: off, forced
  EXPECT_EQ(w.Notes(), (Notes{"External channel: breaker error cleared",
                              "External channel: high water pressure cleared",
                              "Room 3: breaker error cleared"}));
  EXPECT_EQ(w.watch.TakeNewAlarms(), 0u);
  EXPECT_TRUE(w.watch.Alarms().empty());
  const std::vector<AlarmEvent> events = w.watch.TakeAlarmEvents();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_TRUE(events[2].raised);
  EXPECT_EQ(events[2].alarm, (Alarm{AlarmKind::kBreaker, 3, 1, std::nullopt, 36000000}));
  EXPECT_FALSE(events[5].raised);
  EXPECT_EQ(events[5].text, "Room 3: breaker error cleared");
}

// A temperature that hovers at its limit gives one alarm; only coming back by the
// hysteresis ends it. Each step: the temperature sent and the notes it gives.
TEST(ValueWatch, ClimateOutsideItsPhasesLimitsWithAHysteresisThatStopsAFlood) {
  Settings settings;
  settings.limits[2][1].temperature = Limits{14, 28};  // room 2 in the mushroom phase
  settings.limits[2][1].humidity = Limits{80, 95};
  settings.temperature_hysteresis = 2;
  Watched w(settings);
  struct Step {
    int temperature;
    Notes notes;
  };
  const Step steps[] = {
      {28, {}},
      {31,
       {"Room 2: 31 \xF8"
        "C above 28 \xF8"
        "C"}},
      {28, {}},
      {29, {}},
      {27, {}},
      {29, {}},
      {28, {}},
      {26, {"Room 2: temperature in range"}},
      {27, {}},
      {12,
       {"Room 2: 12 \xF8"
        "C below 14 \xF8"
        "C"}},
      {15, {}},
      {16, {"Room 2: temperature in range"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE("temperature " + std::to_string(step.temperature));
    w.Frame(Room(2, step.temperature, 90, 1));
    EXPECT_EQ(w.Notes(), step.notes);
  }
  w.Frame(Room(2, 20, 97, 1));
  EXPECT_EQ(w.Notes(), (Notes{"Room 2: humidity 97% above 95%"}));
  ASSERT_EQ(w.watch.Alarms().size(), 1u);
  EXPECT_EQ(w.watch.Alarms()[0], (Alarm{AlarmKind::kHumidityHigh, 2, 97, 95, 36000000}));
  // In the hyphae phase room 2 has no limits: nothing to be outside of.
  w.Frame(Room(2, 40, 97, 0));
  EXPECT_EQ(w.Notes(), (Notes{"Room 2: humidity not watched in this phase"}));
  EXPECT_TRUE(w.watch.Alarms().empty());
}

TEST(ValueWatch, FramesThatComeLateAreToldOnceAndOnTimeAgain) {
  Watched w;
  for (const std::int64_t late : {200, 35000, 40000, 9000, 4000, 12000}) {
    w.watch.OnFrame(DecodeFrame(Room(1, 20), w.clock.now_ms - late), late);
  }
  w.watch.OnFrame(DecodeFrame(Room(1, 20), w.clock.now_ms - 900000));  // retained: not timed
  EXPECT_EQ(w.Notes(), (Notes{"Frames arrive late: 35 s after their time", "Frames on time again",
                              "Frames arrive late: 12 s after their time"}));
}

TEST(ValueWatch, TheNextCheckIsWhenTheFirstValueWouldTurnStale) {
  Settings settings;
  settings.stale_after_ms = 90000;
  settings.meter_stale_after_ms = 30000;
  Watched w(settings);
  EXPECT_EQ(w.watch.NextCheckMs(), std::nullopt) << "nothing heard, nothing to turn stale";
  w.Frame(Room(1, 20));
  w.Frame(kMeter);
  EXPECT_EQ(w.watch.NextCheckMs(), w.clock.now_ms + 30001);
}

}  // namespace
}  // namespace dralvo
