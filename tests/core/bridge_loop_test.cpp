// The bridge's loop on fakes: a serial line on the scripted timeline, and outputs that
// write down what they were given, in order.
#include "core/bridge_loop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screens/layout.h"
#include "support/fakes.h"
#include "support/hex.h"

namespace dralvo {
namespace {

using testing::Bytes;
using testing::FakeSerial;
using testing::FakeSourceClock;
using testing::FakeWorld;
using testing::RowText;

// Every call, as a line: "frame CH 3", "stale 3 1", "alarms 1", "alarm raised Room 3: ...".
struct Outlet final : BridgeOutlet {
  void PublishFrame(const Frame& f) override {
    calls.push_back("frame " + std::string(KindName(f.kind)) + " " + std::to_string(f.arrival_ms));
  }
  void SetStale(int slot, bool stale) override {
    calls.push_back("stale " + std::to_string(slot) + " " + (stale ? "1" : "0"));
  }
  void PublishAlarms(const std::vector<AlarmEntry>& alarms) override {
    calls.push_back("alarms " + std::to_string(alarms.size()));
  }
  void PublishAlarmEvent(const FarmEvent& e) override { calls.push_back("alarm " + LogWords(e)); }
  // Only counted, and kept out of `calls`, because the number of screens depends on how many
  // rounds the loop takes.
  void PublishScreen(ScreenUpdate) override { ++screens; }
  void SetLineUp(bool up) override { line_up = up; }
  std::vector<std::string> calls;
  int screens = 0;
  // Starts true, so a test that finds it false knows that SetLineUp was called.
  bool line_up = true;
};

// Copies what it needs out of the state at each Update, so a test sees what the loop last reported
// and not what the state holds by the time of the check.
struct Gauges final : BridgeGauges {
  void Observe(const Frame&) override { ++observed; }
  void Update(const FarmState& state) override {
    alarms = state.Alarms().size();
    stale3 = state.Stale(3);
    last_ms = state.LastFrameMs();
  }
  void SetSerialUp(bool up) override { serial_up = up; }
  int observed = 0;
  std::size_t alarms = 0;
  bool stale3 = false;
  bool serial_up = true;
  std::optional<std::int64_t> last_ms;
};

struct Recorder final : FrameRecorder {
  // Keeps only the first two bytes, the frame's letters, enough to check its place among the
  // notes.
  void Record(const Frame& f) override { kept.push_back("frame " + f.bytes.substr(0, 2)); }
  void Retry() override {}
  void Note(std::string_view text) override { kept.emplace_back(text); }
  std::string TakeEvent() override { return {}; }
  std::vector<std::string> kept;
};

// The real state, line source and loop, wired to the fakes. Everything holds references to members
// declared above it, so the declaration order is also the construction order: the world first, the
// loop last.
struct Bridge {
  explicit Bridge(Settings settings = {})
      : state(settings, clock),
        source(serial, clock, LineEventsInto(state)),
        loop({.source = source,
              .state = state,
              .outlet = outlet,
              .recorder = &recorder,
              .gauges = &gauges,
              .journal = [this](std::string_view s) { journal.emplace_back(s); },
              .line_lost = [this] { return world.line_lost; },
              .clock = clock}) {
    // The world can be given the source only here, once it has been built; both lines have to come
    // before time runs.
    world.source = &source;
    serial.SerialOpen(0x3F8, kLineControl8N1);
  }
  // Time runs to `until` ms, the loop taking a round at every service and deadline.
  void RunTo(unsigned long until) {
    while (world.now < until) {
      unsigned long next = until;
      if (const auto due = loop.DeadlineNs()) {
        // Nanoseconds are rounded up to whole milliseconds, 1000001 ns to 2 ms, since rounding
        // down would take the round before its deadline.
        next = std::min<unsigned long>(next, static_cast<unsigned long>((*due + 999999) / 1000000));
      }
      // At least one millisecond passes each time, so a deadline already behind cannot hang the
      // loop; as `now` is below `until`, this does not overshoot.
      world.RunTo(std::max(next, world.now + 1), true);
      loop.Round(world.now * 1000000ull);
    }
  }

  FakeWorld world;
  FakeSerial serial{world};
  FakeSourceClock clock{world};
  FarmState state;
  LineFrameSource source;
  Outlet outlet;
  Gauges gauges;
  Recorder recorder;
  std::vector<std::string> journal;
  BridgeLoop loop;
};

// The ninth byte, the 1 after the second 0, is the breaker flag that raises the alarm.
const std::string kRoom3Breaker = Bytes({'C', 'H', 3, 21, 88, 0, 1, 0, 1, 0, 1, 3, 0});

TEST(BridgeLoop, AFrameGoesOnceToEveryOutputItsNewsBeforeIt) {
  Bridge b;
  b.world.SendSerial(100, kRoom3Breaker);
  b.RunTo(1000);
  const std::int64_t ms = FakeWorld::kWallAtZero + 100;
  // The order matters: the alarm, the new list and the end of staleness go out before the frame.
  // The recorder below gets them the other way round, the frame first and then its note.
  EXPECT_EQ(b.outlet.calls,
            (std::vector<std::string>{"alarm Room 3: breaker error", "alarms 1", "stale 3 0",
                                      "frame CH " + std::to_string(ms)}));
  EXPECT_EQ(b.recorder.kept, (std::vector<std::string>{"frame CH", "Room 3: breaker error"}));
  EXPECT_EQ(b.journal, (std::vector<std::string>{"Room 3: breaker error"}));
  EXPECT_EQ(b.gauges.observed, 1);
  EXPECT_EQ(b.gauges.alarms, 1u);
  EXPECT_EQ(b.gauges.last_ms, ms);
  EXPECT_GE(b.outlet.screens, 1);
  EXPECT_EQ(RowText(b.loop.screen().console(), layout::kLogWindow.y1, 4, 24),
            "Room 3: breaker error");
}

TEST(BridgeLoop, ALostLineIsToldInTheJournalsWordsAndEveryValueGoesStaleWithTheStatus) {
  Bridge b;
  b.world.SendSerial(100, kRoom3Breaker);
  b.RunTo(1000);
  // Drops what the first frame caused, so that the checks below see only the effects of the loss.
  b.outlet.calls.clear();
  b.journal.clear();
  SerialLineEvent lost;
  lost.port = 1;
  lost.path = "/dev/ttyUSB0";
  lost.retrying = true;
  // The flag is what the loop asks through `line_lost`; the event, due at 1500 ms, brings the
  // words for the journal.
  b.world.line_lost = true;
  b.world.line_events.emplace_back(1500, lost);
  b.RunTo(3000);
  EXPECT_EQ(b.journal, (std::vector<std::string>{"COM1 (/dev/ttyUSB0) lost: device gone; retrying",
                                                 "Values stale: no frame since 12:00:00"}));
  // Only room 3 was ever heard, so only its slot changes. The frame is under three seconds old,
  // far from its age limit: it is the lost line that makes it stale. The breaker alarm stands, so
  // no alarm list is sent again.
  EXPECT_EQ(b.outlet.calls, (std::vector<std::string>{"stale 3 1"}));
  EXPECT_FALSE(b.outlet.line_up);
  EXPECT_FALSE(b.gauges.serial_up);
  EXPECT_TRUE(b.gauges.stale3);
}

}  // namespace
}  // namespace dralvo
