#include "core/farm_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hex.h"

namespace dralvo {
namespace {

using dralvo::testing::Bytes;

// The wall clock in ms from 0, and a local time of day that is the same number of seconds
// after midnight; the monotonic clock apart from it, so that a test can step the wall clock
// alone.
class StepClock final : public SourceClock {
 public:
  std::uint64_t MonotonicNs() override { return static_cast<std::uint64_t>(mono_ms) * 1000000; }
  std::int64_t WallNs() override { return now_ms * 1000000; }
  TimeOfDay LocalTime(std::int64_t wall_ms) override {
    const std::int64_t s = wall_ms / 1000;
    return TimeOfDay{static_cast<std::uint16_t>(s / 3600 % 24),
                     static_cast<std::uint16_t>(s / 60 % 60), static_cast<std::uint16_t>(s % 60),
                     0};
  }
  void Advance(std::int64_t ms) {
    now_ms += ms;
    mono_ms += ms;
  }
  std::int64_t now_ms = 10 * 3600 * 1000;  // 10:00:00
  std::int64_t mono_ms = 5 * 3600 * 1000;  // up five hours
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
  explicit Watched(Settings settings = {}) : state(settings, clock) {}
  // A frame that came now, dated `age_ms` before our wall clock (ahead for a negative one),
  // then the tick's check.
  void Frame(const std::string& bytes, std::int64_t age_ms = 0, bool can_deliver = true,
             std::optional<std::int64_t> late_ms = std::nullopt) {
    state.OnFrame(DecodeFrame(bytes, clock.now_ms - age_ms),
                  FrameArrival{clock.MonotonicNs(), age_ms, late_ms});
    state.Check(can_deliver);
  }
  void At(std::int64_t ms_later, bool can_deliver = true) {
    clock.Advance(ms_later);
    state.Check(can_deliver);
  }
  // The events' log words, and how many rang the bell.
  std::vector<std::string> Notes() {
    std::vector<std::string> notes;
    for (const FarmEvent& e : state.TakeEvents()) {
      bells += e.bell ? 1 : 0;
      events.push_back(e);
      notes.push_back(LogWords(e, clock));
    }
    return notes;
  }
  StepClock clock;
  FarmState state;
  int bells = 0;
  std::vector<FarmEvent> events;
};

using Notes = std::vector<std::string>;

TEST(FarmState, ARoomSilentPastItsLimitIsStaleOnceAndCurrentWithItsNextFrame) {
  Settings settings;
  settings.stale_after_ms = 5000;
  Watched w(settings);
  w.Frame(Room(3, 20));  // 10:00:00
  for (int i = 0; i < 5; ++i) {
    w.At(1000);
    w.Frame(Room(1, 20));  // the rest of the line keeps talking
  }
  EXPECT_FALSE(w.state.Stale(3)) << "at its limit, not past it";
  w.At(1);
  EXPECT_TRUE(w.state.Stale(3));
  EXPECT_FALSE(w.state.Stale(1));
  EXPECT_FALSE(w.state.Heard(5));
  EXPECT_FALSE(w.state.Stale(5)) << "never heard: as the screen draws it";
  EXPECT_EQ(w.Notes(), (Notes{"Room 3: no frame since 10:00:00"}));
  w.At(3000);
  EXPECT_EQ(w.Notes(), Notes{}) << "told once";
  EXPECT_EQ(w.state.TakeChangedSlots() >> 3 & 1u, 1u);
  w.Frame(Room(3, 21));
  EXPECT_FALSE(w.state.Stale(3));
  EXPECT_EQ(w.Notes(), (Notes{"Room 3: frames again"}));
  EXPECT_EQ(w.state.WhenCame(3), "10:00:08");
}

TEST(FarmState, NothingCanArriveMakesEveryValueStaleAtOnceWithOneNoteTillANewerFrame) {
  Watched w;
  w.Frame(External(0, 0, 0));
  w.Frame(Room(2, 20));
  w.Frame(kMeter);
  w.At(500, false);  // the bridge said offline
  for (int slot : {0, 2, kMeterSlot}) EXPECT_TRUE(w.state.Stale(slot)) << slot;
  EXPECT_EQ(w.Notes(), (Notes{"Values stale: no frame since 10:00:00"}));
  w.At(500, true);  // online again: still nothing new
  EXPECT_TRUE(w.state.Stale(2));
  w.Frame(Room(2, 20), 2000);  // the same frame seen again changes nothing
  EXPECT_TRUE(w.state.Stale(2));
  w.Frame(Room(2, 21));
  EXPECT_FALSE(w.state.Stale(2));
  EXPECT_TRUE(w.state.Stale(0));
  EXPECT_EQ(w.Notes(), Notes{}) << "told as one, back one by one without a note each";
}

TEST(FarmState, AWholeSourceSilentIsOneNoteAndARoomThatStaysSilentAfterItIsTold) {
  Settings settings;
  settings.stale_after_ms = 120000;
  Watched w(settings);
  for (int n = 0; n <= kLastRoom; ++n) w.Frame(n == 0 ? External(0, 0, 0) : Room(n, 20));
  w.At(121000);  // everything silent a minute and more: one note for all
  EXPECT_EQ(w.Notes(), (Notes{"Values stale: no frame since 10:00:00"}));
  for (int n = 0; n <= kLastRoom; ++n) EXPECT_TRUE(w.state.Stale(n)) << n;
  for (int n = 0; n <= kLastRoom; ++n)
    if (n != 4) w.Frame(n == 0 ? External(0, 0, 0) : Room(n, 20));
  EXPECT_EQ(w.Notes(), Notes{});
  EXPECT_TRUE(w.state.Stale(4));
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

TEST(FarmState, ARetainedFrameOlderThanItsLimitIsStaleFromTheStart) {
  Watched w;
  w.Frame(Room(6, 20), 10 * 60 * 1000);
  EXPECT_TRUE(w.state.Stale(6));
  EXPECT_EQ(w.state.WhenCame(6), "09:50:00");
  w.Frame(Room(7, 20), 2 * 24 * 3600 * 1000);
  EXPECT_EQ(w.state.WhenCame(7), "2 days ago");
}

// A bridge whose clock stood hours ahead, then was set right: its next frames are older
// than the one shown, and still count.
TEST(FarmState, AFrameFromAClockFarAheadDoesNotHoldBackTheFramesAfterIt) {
  Watched w;
  w.Frame(Room(2, 20), -3 * 3600 * 1000);  // 13:00:00
  w.Frame(Room(2, 25));
  EXPECT_EQ(w.state.WhenCame(2), "10:00:00");
  w.Frame(Room(2, 26), 30000);  // a retained copy from before is older still: nothing
  EXPECT_EQ(w.state.WhenCame(2), "10:00:00");
}

TEST(FarmState, ErrorFlagsRaiseAnAlarmOnceAndClearIt) {
  Watched w;
  w.Frame(External(1, 0, 3));  // breaker, and high pressure (3: forced on, state 1)
  w.Frame(External(1, 0, 1));
  w.Frame(External(4, 0, 1));  // a flag of 4 or more is no state: the alarm stays
  w.Frame(Room(3, 20, 88, 0, 1));
  EXPECT_EQ(w.Notes(), (Notes{"External channel: breaker error",
                              "External channel: high water pressure", "Room 3: breaker error"}));
  EXPECT_EQ(w.bells, 3);
  EXPECT_EQ(w.state.Alarms().size(), 3u);
  w.Frame(External(0, 0, 0));
  w.Frame(Room(3, 20, 88, 0, 2));  // 2: off, forced
  EXPECT_EQ(w.Notes(), (Notes{"External channel: breaker error cleared",
                              "External channel: high water pressure cleared",
                              "Room 3: breaker error cleared"}));
  EXPECT_EQ(w.bells, 3) << "a clearing rings nothing";
  EXPECT_TRUE(w.state.Alarms().empty());
  const std::vector<FarmEvent>& events = w.events;
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[2].kind, FarmEventKind::kAlarmRaised);
  EXPECT_EQ(events[2].alarm, (Alarm{AlarmKind::kBreaker, 3, 1, std::nullopt, 36000000}));
  EXPECT_EQ(events[5].kind, FarmEventKind::kAlarmCleared);
  EXPECT_EQ(events[5].alarm.channel, 3);
}

// A temperature that hovers at its limit gives one alarm; only coming back by the
// hysteresis ends it. Each step: the temperature sent and the notes it gives.
TEST(FarmState, ClimateOutsideItsPhasesLimitsWithAHysteresisThatStopsAFlood) {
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
  ASSERT_EQ(w.state.Alarms().size(), 1u);
  EXPECT_EQ(w.state.Alarms()[0], (Alarm{AlarmKind::kHumidityHigh, 2, 97, 95, 36000000}));
  // In the hyphae phase room 2 has no limits: nothing to be outside of.
  w.Frame(Room(2, 40, 97, 0));
  EXPECT_EQ(w.Notes(), (Notes{"Room 2: humidity not watched in this phase"}));
  EXPECT_TRUE(w.state.Alarms().empty());
}

TEST(FarmState, FramesThatComeLateAreToldOnceAndOnTimeAgain) {
  Watched w;
  for (const std::int64_t late : {200, 35000, 40000, 9000, 4000, 12000}) {
    w.Frame(Room(1, 20), late, true, late);
  }
  w.Frame(Room(1, 20), 900000);  // retained: not timed
  EXPECT_EQ(w.Notes(), (Notes{"Frames arrive late: 35 s after their time", "Frames on time again",
                              "Frames arrive late: 12 s after their time"}));
}

TEST(FarmState, TheNextCheckIsWhenTheFirstValueWouldTurnStale) {
  Settings settings;
  settings.stale_after_ms = 90000;
  settings.meter_stale_after_ms = 30000;
  Watched w(settings);
  EXPECT_EQ(w.state.NextCheckNs(), std::nullopt) << "nothing heard, nothing to turn stale";
  w.Frame(Room(1, 20));
  w.Frame(kMeter);
  // The source's silence is judged at half the shortest limit.
  EXPECT_EQ(w.state.NextCheckNs(), w.clock.MonotonicNs() + 15000 * 1000000ull);
}

// A line falling silent is one note, whatever the stale limit: with one shorter than a
// minute the rooms used to be told one by one before it.
TEST(FarmState, ASilentSourceIsOneNoteWithAStaleLimitUnderAMinute) {
  Settings settings;
  settings.stale_after_ms = 30000;
  settings.meter_stale_after_ms = 30000;
  Watched w(settings);
  for (int cycle = 0; cycle < 10; ++cycle) {
    for (int n = 1; n <= kLastRoom; ++n) {
      w.Frame(Room(n, 20));
      w.At(300);
    }
    w.At(600);
  }
  EXPECT_EQ(w.Notes(), Notes{});
  for (int s = 0; s < 60; ++s) w.At(1000);
  EXPECT_EQ(w.Notes(), (Notes{"Values stale: no frame since 10:00:29"}));
  for (int n = 1; n <= kLastRoom; ++n) EXPECT_TRUE(w.state.Stale(n)) << n;
}

// A frame dated an hour ahead of our clock (a bridge whose clock is wrong) counts from its
// arrival: it keeps no room live for that hour and hides no silence. Told once.
TEST(FarmState, AFrameDatedAheadCountsFromItsArrivalAndIsToldOnce) {
  Watched w;
  w.Frame(Room(2, 20), -3600 * 1000);
  w.At(3000);
  w.Frame(Room(2, 21), -3600 * 1000);
  EXPECT_EQ(w.Notes(), (Notes{"Frames arrive 3600 s ahead of this clock"}));
  EXPECT_EQ(w.state.WhenCame(2), "11:00:03") << "its own time, as shown and published";
  w.At(300000);
  EXPECT_FALSE(w.state.Stale(2)) << "five minutes after it came, not past them";
  w.At(1);
  EXPECT_TRUE(w.state.Stale(2));
  EXPECT_EQ(w.Notes(), (Notes{"Values stale: no frame since 11:00:03"}));
}

// A jump across the range is one change: the new alarm, which ends the opposite one.
TEST(FarmState, AJumpAcrossTheRangeIsOneNoteThatEndsTheOppositeAlarm) {
  Settings settings;
  settings.limits[2][1].temperature = Limits{14, 28};
  Watched w(settings);
  w.Frame(Room(2, 10, 90, 1));
  EXPECT_EQ(w.Notes(), (Notes{"Room 2: 10 \xF8"
                              "C below 14 \xF8"
                              "C"}));
  w.Frame(Room(2, 40, 90, 1));
  EXPECT_EQ(w.Notes(), (Notes{"Room 2: 40 \xF8"
                              "C above 28 \xF8"
                              "C"}));
  ASSERT_EQ(w.state.Alarms().size(), 1u);
  EXPECT_EQ(w.state.Alarms()[0].kind, AlarmKind::kTemperatureHigh);
  ASSERT_TRUE(w.events.back().ended);
  EXPECT_EQ(w.events.back().ended->kind, AlarmKind::kTemperatureLow);
  EXPECT_EQ(w.bells, 2);
}

// A breaker flapping at every frame: told as it starts, then once as chattering with one
// bell, and once more when it has settled for a minute; the alarm itself (the cells) still
// follows every frame.
TEST(FarmState, AnAlarmThatChattersIsToldOnceUntilItIsSteady) {
  Watched w;
  const auto breaker = [](int on) { return Room(3, 20, 88, 0, on); };
  Notes notes;
  for (int i = 0; i < 50; ++i) {
    w.Frame(breaker(i % 2 == 0));
    EXPECT_EQ(w.state.Alarms().size(), i % 2 == 0 ? 1u : 0u) << i;
    for (std::string& n : w.Notes()) notes.push_back(n);
    w.At(3000);
  }
  EXPECT_EQ(notes, (Notes{"Room 3: breaker error", "Room 3: breaker error cleared",
                          "Room 3: breaker error", "Room 3: breaker error chattering"}));
  EXPECT_EQ(w.bells, 3) << "two alarms, then one for the chattering";
  for (int i = 0; i < 20; ++i) {  // on, steadily
    w.Frame(breaker(1));
    w.At(3000);
  }
  EXPECT_EQ(w.Notes(), (Notes{"Room 3: breaker error, steady"}));
  EXPECT_EQ(w.bells, 3);
  w.Frame(breaker(0));
  EXPECT_EQ(w.Notes(), (Notes{"Room 3: breaker error cleared"})) << "told again as it comes";
}

// The states an alarm goes through: active unacknowledged (it calls), acknowledged, cleared
// unacknowledged (still listed), normal (out of the list).
TEST(FarmState, AnAlarmIsListedUntilItIsAcknowledgedAndNormal) {
  Watched w;
  w.Frame(Room(3, 20, 88, 0, 1));
  w.Notes();
  ASSERT_EQ(w.state.AlarmList().size(), 1u);
  EXPECT_EQ(w.state.AlarmList()[0].state, AlarmState::kUnacknowledged);
  EXPECT_TRUE(w.state.Calling());

  w.clock.Advance(5000);
  EXPECT_EQ(w.state.Acknowledge(AlarmKind::kBreaker, 3, "ana"), AlarmAnswer::kDone);
  EXPECT_EQ(w.state.Acknowledge(AlarmKind::kBreaker, 3, "bo"), AlarmAnswer::kAlready);
  EXPECT_EQ(w.state.Acknowledge(AlarmKind::kBreaker, 4, "bo"), AlarmAnswer::kUnlisted);
  EXPECT_EQ(w.Notes(), (Notes{"Room 3: breaker error acknowledged by ana"}));
  const AlarmEntry& acked = w.state.AlarmList()[0];
  EXPECT_EQ(acked.state, AlarmState::kAcknowledged);
  EXPECT_EQ(acked.acknowledged_by, "ana");
  EXPECT_EQ(acked.acknowledged_ms, w.clock.now_ms);
  EXPECT_FALSE(w.state.Calling());
  w.Frame(Room(3, 20, 88, 0, 0));
  EXPECT_TRUE(w.state.AlarmList().empty()) << "acknowledged and cleared: normal";

  // Cleared before anyone saw it: listed until acknowledged, and calling no more.
  w.Frame(Room(3, 20, 88, 0, 1));
  w.Frame(Room(3, 20, 88, 0, 0));
  w.Notes();
  ASSERT_EQ(w.state.AlarmList().size(), 1u);
  EXPECT_EQ(w.state.AlarmList()[0].state, AlarmState::kClearedUnacknowledged);
  EXPECT_TRUE(w.state.Alarms().empty());
  EXPECT_FALSE(w.state.Calling());
  // Back again before that: one alarm, unacknowledged again.
  w.Frame(Room(3, 20, 88, 0, 1));
  ASSERT_EQ(w.state.AlarmList().size(), 1u);
  EXPECT_EQ(w.state.AlarmList()[0].state, AlarmState::kUnacknowledged);
  w.Frame(Room(3, 20, 88, 0, 0));
  w.Notes();
  EXPECT_EQ(w.state.Acknowledge(AlarmKind::kBreaker, 3, "ana\x1b[2J"), AlarmAnswer::kDone);
  EXPECT_EQ(w.Notes(), (Notes{"Room 3: breaker error (cleared) acknowledged by ana\\x1b[2J"}));
  EXPECT_TRUE(w.state.AlarmList().empty());
}

TEST(FarmState, AShelvedAlarmShowsRingsNothingAndItsShelvingEndsByItself) {
  Watched w;
  w.Frame(Room(3, 20, 88, 0, 1));
  w.Notes();
  EXPECT_EQ(w.state.Shelve(AlarmKind::kBreaker, 5, 3600000, "ana"), AlarmAnswer::kUnlisted);
  EXPECT_EQ(w.state.Shelve(AlarmKind::kBreaker, 3, 2 * 3600000, "ana"), AlarmAnswer::kDone);
  EXPECT_EQ(w.Notes(), (Notes{"Room 3: breaker error shelved until 12:00 by ana"}));
  ASSERT_TRUE(w.state.AlarmList()[0].shelf);
  EXPECT_EQ(w.state.AlarmList()[0].shelf->until_ms, w.clock.now_ms + 2 * 3600000);
  EXPECT_FALSE(w.state.Calling()) << "unacknowledged, but shelved";
  EXPECT_EQ(w.state.Alarms().size(), 1u) << "it still shows";
  // It clears and comes back while shelved: told, with no bell.
  const int bells = w.bells;
  w.Frame(Room(3, 20, 88, 0, 0));
  w.Frame(Room(3, 20, 88, 0, 1));
  EXPECT_EQ(w.Notes(), (Notes{"Room 3: breaker error cleared", "Room 3: breaker error"}));
  EXPECT_EQ(w.bells, bells);
  ASSERT_TRUE(w.state.AlarmList()[0].shelf);
  // The shelving ends by the monotonic clock: a wall clock set forward ends nothing.
  w.clock.now_ms += 5 * 3600000;
  w.state.Check(true);
  EXPECT_TRUE(w.Notes().empty());
  const std::optional<std::uint64_t> next = w.state.NextCheckNs();
  ASSERT_TRUE(next);
  EXPECT_LE(*next, w.clock.MonotonicNs() + 2ull * 3600 * 1000000000);
  w.clock.mono_ms += 2 * 3600000;
  w.state.Check(true);
  const Notes ended = w.Notes();  // the values are stale by then too
  ASSERT_FALSE(ended.empty());
  EXPECT_EQ(ended.back(), "Room 3: breaker error no longer shelved");
  EXPECT_TRUE(w.state.Calling());
}

TEST(FarmState, TheBridgesAcknowledgementIsTakenWhenItsAlarmIsHere) {
  Watched w;
  const std::int64_t since = w.clock.now_ms;
  // Told before the frame that raises it came: kept, and taken with the frame.
  w.state.AcknowledgedElsewhere(AlarmKind::kBreaker, 3, since, "ana", since + 10);
  w.state.AcknowledgedElsewhere(AlarmKind::kBreaker, 3, since - 1000, "bo", since);
  EXPECT_TRUE(w.Notes().empty());
  w.Frame(Room(3, 20, 88, 0, 1));
  EXPECT_EQ(w.Notes(),
            (Notes{"Room 3: breaker error", "Room 3: breaker error acknowledged by ana"}));
  EXPECT_EQ(w.state.AlarmList()[0].acknowledged_ms, since + 10);
  w.state.AcknowledgedElsewhere(AlarmKind::kBreaker, 3, since, "ana", since + 10);
  EXPECT_TRUE(w.Notes().empty()) << "told once";
  w.state.ShelvedElsewhere(AlarmKind::kBreaker, 3, Shelf{w.clock.now_ms + 3600000, "bo"});
  w.state.ShelvedElsewhere(AlarmKind::kBreaker, 3, Shelf{w.clock.now_ms + 3600000, "bo"});
  w.state.ShelvedElsewhere(AlarmKind::kBreaker, 3, std::nullopt);
  EXPECT_EQ(w.Notes(), (Notes{"Room 3: breaker error shelved until 11:00 by bo",
                              "Room 3: breaker error no longer shelved"}));
}

}  // namespace
}  // namespace dralvo
