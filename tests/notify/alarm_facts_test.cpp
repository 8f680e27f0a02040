// What a person's command is told of the farm state's events, on the real farm state.
#include "notify/alarm_facts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hex.h"

namespace dralvo::notify {
namespace {

using dralvo::testing::Bytes;

// The wall clock at 10:00:00 UTC of the epoch's first day, as the times read; local = UTC.
class Clock final : public SourceClock {
 public:
  // Both clocks come from now_ms, so adding to now_ms moves the monotonic and the wall time by the
  // same amount.
  std::uint64_t MonotonicNs() override { return static_cast<std::uint64_t>(now_ms) * 1000000; }
  std::int64_t WallNs() override { return now_ms * 1000000; }
  TimeOfDay LocalTime(std::int64_t wall_ms) override {
    // Whole seconds are split by division: the starting 36,000,000 ms give 36000 s, so hour 36000
    // / 3600 % 24 = 10, with minute and second 0.
    const std::int64_t s = wall_ms / 1000;
    return TimeOfDay{static_cast<std::uint16_t>(s / 3600 % 24),
                     static_cast<std::uint16_t>(s / 60 % 60), static_cast<std::uint16_t>(s % 60),
                     0};
  }
  std::int64_t now_ms = 10 * 3600 * 1000;
};

// Thirteen bytes: C and H, then the channel at index 2, the temperature at index 3 and the breaker
// flag at index 8.
std::string Room(int n, int temperature, int breaker = 0) {
  return Bytes({'C', 'H', n, temperature, 88, 0, 0, 0, breaker, 0, 0, 0, 0});
}

// Runs frames and rounds through a real FarmState and FactsOfEvents on one settable clock. Both
// are constructed from clock, so clock must stay declared ahead of them: members are initialised
// in the order of their declaration.
struct Told {
  Told() : state(Limited(), clock), facts(clock) {}
  static Settings Limited() {
    Settings s;
    // Rooms count from 1, so index 0 gets no limits here. With 14 to 28, a temperature of 20 is in
    // range, 31 is too high and 5 is too low.
    for (int room = 1; room <= kLastRoom; ++room)
      s.limits[static_cast<std::size_t>(room)][0].temperature = Limits{14, 28};
    return s;
  }
  // The facts of what the frame brought, as "event kind channel value limit | text".
  std::vector<std::string> Frame(const std::string& bytes) {
    state.OnFrame(DecodeFrame(bytes, clock.now_ms), FrameArrival{clock.MonotonicNs(), 0, {}});
    return Round();
  }
  // The order matters: Check brings the state up to date, TakeEvents hands over what happened, and
  // AfterRound may add one last fact once the round's events have been told. The tests compare the
  // lines in this order.
  std::vector<std::string> Round(bool can_deliver = true) {
    state.Check(can_deliver);
    std::vector<AlarmFacts> all;
    for (const FarmEvent& e : state.TakeEvents())
      for (AlarmFacts& f : facts.Of(e, state)) all.push_back(std::move(f));
    if (auto back = facts.AfterRound(state)) all.push_back(std::move(*back));
    std::vector<std::string> out;
    for (const AlarmFacts& f : all) {
      // Fields are joined by single spaces, so an empty one leaves two spaces in a row, as in
      // "breaker 3 1  breaker@3" for a flag without a limit.
      out.push_back(f.event + " " + f.kind + " " + f.channel + " " + f.value + " " + f.limit + " " +
                    f.key + " | " + f.text);
      // Keeps the round's final fact whole, for members the line leaves out, such as time.
      last = f;
    }
    return out;
  }
  using Lines = std::vector<std::string>;
  Clock clock;
  FarmState state;
  FactsOfEvents facts;
  AlarmFacts last;
};

TEST(AlarmFacts, ALimitCrossedAndItsEndAreRaisedThenClearedWithTheRoomsChannel) {
  Told t;
  EXPECT_EQ(t.Frame(Room(2, 20)), Told::Lines{});
  // The literal is split after \xb0 because C is a hex digit and would otherwise be read as part
  // of the escape.
  EXPECT_EQ(t.Frame(Room(2, 31)),
            Told::Lines{"raised temperature_high 2 31 28 temperature_high@2 | "
                        "Room 2: 31 \xc2\xb0"
                        "C above 28 \xc2\xb0"
                        "C"});
  EXPECT_EQ(t.last.time, "1970-01-01T10:00:00.000Z");
  // The end carries the value that ended the alarm, 20, but the limit that had been crossed, 28,
  // and the same key as the raise.
  EXPECT_EQ(t.Frame(Room(2, 20)),
            Told::Lines{"cleared temperature_high 2 20 28 temperature_high@2 | "
                        "Room 2: temperature in range"});
  // A flag has no limit; a jump across the range ends one alarm before it raises the other.
  EXPECT_EQ(t.Frame(Room(3, 20, 1)),
            Told::Lines{"raised breaker 3 1  breaker@3 | Room 3: breaker error"});
  t.Frame(Room(4, 31));
  // Going from 31 to 5 passes both limits in one frame. Both facts carry the new value 5, each
  // with its own limit: 28 for the alarm that ends, 14 for the one that starts.
  const Told::Lines jump = t.Frame(Room(4, 5));
  ASSERT_EQ(jump.size(), 2u);
  EXPECT_TRUE(jump[0].starts_with("cleared temperature_high 4 5 28 ")) << jump[0];
  EXPECT_TRUE(jump[1].starts_with("raised temperature_low 4 5 14 ")) << jump[1];
}

TEST(AlarmFacts, TheLineAndTheSourceAreToldLostAndBack) {
  Told t;
  t.Frame(Room(2, 20));
  SerialLineEvent lost;
  lost.port = 1;
  lost.path = "/dev/ttyS0";
  t.state.OnLineEvent(lost);
  SerialLineEvent again = lost;
  again.kind = SerialLineEvent::Kind::kStillLost;
  t.state.OnLineEvent(again);
  const Told::Lines down = t.Round(false);
  ASSERT_EQ(down.size(), 2u) << "still lost is the one loss";
  // Channel, value and limit are empty for the line and the source, hence the four spaces between
  // kind and key.
  EXPECT_TRUE(down[0].starts_with("line_lost line    line | ")) << down[0];
  EXPECT_TRUE(down[1].starts_with("source_lost source    source | Values stale: no frame since"))
      << down[1];
  SerialLineEvent back = lost;
  back.kind = SerialLineEvent::Kind::kBack;
  t.state.OnLineEvent(back);
  EXPECT_TRUE(t.Round()[0].starts_with("line_back line ")) << t.last.text;
  EXPECT_EQ(t.Round(), Told::Lines{}) << "no frame yet";
  // A second passes before the frame, so the time checked below shows that the source's return is
  // stamped with the new time and not with that of the loss.
  t.clock.now_ms += 1000;
  EXPECT_EQ(t.Frame(Room(2, 20)), Told::Lines{"source_back source    source | Frames again"});
  EXPECT_EQ(t.last.time, "1970-01-01T10:00:01.000Z");
  EXPECT_EQ(t.Frame(Room(2, 20)), Told::Lines{});
}

TEST(AlarmFacts, AShelvedAlarmIsToldShelvedAndThenNothingUntilItsShelvingEnds) {
  Told t;
  FarmEvent shelved;
  shelved.kind = FarmEventKind::kShelved;
  // The same alarm that Room(3, 20, 1) raises below: breaker, channel 3, value 1.
  shelved.alarm = Alarm{AlarmKind::kBreaker, 3, 1, std::nullopt, 0};
  shelved.by = "ana";
  shelved.until_ms = t.clock.now_ms + 3600 * 1000;
  // The event goes straight to the facts, not through the state. Telling it a second time, on the
  // next line, gives the same answer.
  ASSERT_EQ(t.facts.Of(shelved, t.state).size(), 1u);
  EXPECT_EQ(t.facts.Of(shelved, t.state)[0].event, "shelved");
  EXPECT_EQ(t.Frame(Room(3, 20, 1)), Told::Lines{});
  EXPECT_EQ(t.Frame(Room(2, 31)).size(), 1u) << "another alarm is told";
  FarmEvent unshelved = shelved;
  unshelved.kind = FarmEventKind::kUnshelved;
  EXPECT_EQ(t.facts.Of(unshelved, t.state)[0].event, "unshelved");
  // Once unshelved, the alarm's end is told although its raise was held back.
  EXPECT_EQ(t.Frame(Room(3, 20, 0)).size(), 1u);
  // A shelving whose time came ends by itself, should no event say so.
  shelved.until_ms = t.clock.now_ms + 1000;
  // Called for its effect on later rounds; the returned facts are not needed.
  t.facts.Of(shelved, t.state);
  EXPECT_EQ(t.Frame(Room(3, 20, 1)), Told::Lines{});
  // Lands exactly on until_ms, which already counts as the end of the shelving.
  t.clock.now_ms += 1000;
  EXPECT_EQ(t.Frame(Room(3, 20, 0)).size(), 1u);
}

TEST(AlarmFacts, TheEnvironmentIsTheEightVariablesInOrder) {
  // The members stand in the order event, channel, kind, value, limit, time, text, key. The key
  // does not reach the environment, and the prefix comes from the second argument.
  AlarmFacts f{"raised", "2", "temperature_high", "31", "28", "T", "Room 2: x", "k"};
  EXPECT_EQ(FactsEnvironment(f, "farm/hall1"),
            (std::vector<std::string>{"DRALVO_EVENT=raised", "DRALVO_CHANNEL=2",
                                      "DRALVO_KIND=temperature_high", "DRALVO_VALUE=31",
                                      "DRALVO_LIMIT=28", "DRALVO_TIME=T",
                                      "DRALVO_PREFIX=farm/hall1", "DRALVO_TEXT=Room 2: x"}));
}

}  // namespace
}  // namespace dralvo::notify
