/*
 * Runs a BrokerFrameSource against a test broker and checks which frames and notes come out of it.
 * Messages go in through a BridgePublisher, or through a TestClient where a test needs exact
 * payloads, and a TestRelay stands between source and broker where the connection has to break. A
 * Taker drives the source on the test's own thread and collects its output, so nothing new shows
 * up in its lists except during a wait or Settle. A live message sent before the source has
 * subscribed is lost, which is why tests first wait for a frame that proves the subscription.
 */
#include "broker/broker_frame_source.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <time.h>

#include <chrono>

#include "base/posix.h"
#include "broker/bridge_publisher.h"
#include "broker/test_broker.h"
#include "support/hex.h"

namespace dralvo::broker {
namespace {

using dralvo::testing::Eventually;
using dralvo::testing::TestBroker;
using dralvo::testing::TestClient;
using dralvo::testing::TestRelay;
using std::chrono::milliseconds;

using dralvo::testing::Bytes;

// Bytes 2 and 3 carry the room and its temperature and the rest is fixed, so two frames of one
// room differ only if their temperatures do.
std::string Room(int n, int temperature) {
  return Bytes({'C', 'H', n, temperature, 88, 0, 1, 0, 0, 0, 1, 3, 0});
}
const std::string kMeter = "SP" + std::string(14, '\x01');

// What the monitor's loop does with a source: wait on its descriptor, serve it, take all.
class Taker {
 public:
  // Only a reference is kept: the source must outlive its Taker, so tests declare it first.
  explicit Taker(FrameSource& source) : source_(source) {}

  // The count is a total since the Taker was made, not a number of new frames. After three frames,
  // waiting for two more means asking for five.
  bool WaitFrames(std::size_t count, milliseconds timeout = milliseconds(10000)) {
    return Pump([&] { return frames.size() >= count; }, timeout);
  }
  // Notes taken earlier match too, so the part has to be one that no previous note contains.
  bool WaitEvent(const std::string& part, milliseconds timeout = milliseconds(30000)) {
    return Pump([&] { return HasEvent(part); }, timeout);
  }
  // Takes what comes for `duration`, to show that nothing more does.
  void Settle(milliseconds duration) {
    // The condition never holds, so this always runs out the full time and the false result is
    // expected.
    Pump([] { return false; }, duration);
  }

  bool HasEvent(const std::string& part) const {
    for (const std::string& e : events) {
      if (e.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::string Events() const {
    std::string text;
    for (const std::string& e : events) text += e + "\n";
    return text;
  }

  std::vector<ReceivedFrame> frames;
  std::vector<std::string> events;

 private:
  // The condition is tested before the source is served, so a wait that is already satisfied
  // returns at once. Each round empties both queues, so more may be collected than was asked for.
  bool Pump(const std::function<bool()>& done, milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      const auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // The wait is capped at 20 ms, or at the time left if that is shorter, and Service runs even
      // when nothing is readable. Work that depends on time, such as retrying a connection,
      // therefore goes on without traffic.
      pollfd fd{source_.WaitFd(), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 20)));
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      // Service takes monotonic time in nanoseconds: 2 s and 5 ns become 2000000005. The cast
      // comes before the multiplication so that the product is computed in 64 bits.
      source_.Service(static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull +
                      static_cast<std::uint64_t>(now.tv_nsec));
      while (auto frame = source_.TakeFrame()) frames.push_back(*frame);
      // An empty string means that no note is waiting.
      for (std::string e = source_.TakeEvent(); !e.empty(); e = source_.TakeEvent()) {
        events.push_back(e);
      }
    }
    return true;
  }
  FrameSource& source_;
};

BrokerUrl Url(int port) {
  return ParseBrokerUrl("mqtt://127.0.0.1:" + std::to_string(port) + "/farm/hall1");
}

TEST(BrokerFrameSource, TheRetainedLastFramesFirstInTheirOrderThenLiveFrames) {
  TestBroker broker;
  BridgePublisher bridge(Url(broker.port()), {}, [](const std::string&) {});
  bridge.Start();
  bridge.PublishFrame({Room(5, 20), 300});
  bridge.PublishFrame({"Controller started", 350});  // not retained: a late screen misses it
  bridge.PublishFrame({kMeter, 400});
  bridge.PublishFrame({Room(3, 21), 100});  // an older time, as after a clock step
  bridge.PublishFrame({Room(5, 22), 500});
  {
    // Waits until the broker holds the retained state before the source exists; otherwise the
    // source could receive these frames live. Five frames leave three messages: the second frame
    // of room 5 replaces the first, and the text line is not retained.
    TestClient check(broker);
    ASSERT_TRUE(check.Subscribe("farm/hall1/last/#"));
    ASSERT_TRUE(check.WaitFor([](auto& m) { return m.size() == 3; }));
  }

  BrokerFrameSource source(Url(broker.port()), {});
  Taker taker(source);
  ASSERT_TRUE(taker.WaitFrames(3));
  // The order follows arrival times 100, 400 and 500, not the order of publishing, in which room 3
  // came after the meter.
  EXPECT_EQ(taker.frames[0].bytes, Room(3, 21));
  EXPECT_EQ(taker.frames[0].arrival_ms, 100);
  EXPECT_EQ(taker.frames[1].bytes, kMeter);
  EXPECT_EQ(taker.frames[2].bytes, Room(5, 22));

  bridge.PublishFrame({Room(3, 25), 600});
  bridge.PublishFrame({"Room 3: lamp on", 700});
  ASSERT_TRUE(taker.WaitFrames(5));
  // WaitFrames stops at five even if a sixth is on its way, so the extra time gives a duplicate
  // the chance to appear.
  taker.Settle(milliseconds(300));
  ASSERT_EQ(taker.frames.size(), 5u) << "a live frame is taken once, not again from last/";
  EXPECT_EQ(taker.frames[3].bytes, Room(3, 25));
  EXPECT_EQ(taker.frames[4].bytes, "Room 3: lamp on");
  EXPECT_TRUE(taker.events.empty()) << taker.Events();
}

// The bridge numbers its frames: a gap in the numbers is frames lost on the way, told once
// as their count; a number that starts again is a bridge started again, and a frame of the
// form without a number leaves the count alone.
TEST(BrokerFrameSource, AGapInTheBridgesNumbersIsToldOnceAsTheFramesLost) {
  TestBroker broker;
  BrokerFrameSource source(Url(broker.port()), {});
  Taker taker(source);
  TestClient bridge(broker);
  // Frames without a number until the monitor has one: then it has subscribed.
  std::int64_t ms = 1000;
  // Each try waits up to 100 ms, and the limit of 1100 allows a hundred tries from 1000. The time
  // rises with every try, so no warm-up frame is a repeat of another.
  while (taker.frames.empty()) {
    ASSERT_LT(ms, 1100) << taker.Events();
    ASSERT_TRUE(bridge.Publish("farm/hall1/frame", EncodeFramePayload("warm up", ms++), false));
    taker.WaitFrames(1, milliseconds(100));
  }
  const std::size_t before = taker.frames.size();
  // From 2 to 15 the numbers 3 to 14 are missing, which makes 12. The unnumbered frame does not
  // stand in for number 3, so the step from 2 to 4 still counts one lost.
  const struct {
    std::optional<std::uint64_t> sequence;
    const char* told;  // after this frame; "" for nothing
  } kFrames[] = {
      {1, ""},
      {2, ""},
      {15, "12 frames lost between the bridge and here"},
      {16, ""},
      {1, ""},  // started again
      {2, ""},
      {std::nullopt, ""},
      {4, "1 frame lost between the bridge and here"},
  };
  std::vector<std::string> expected;
  for (const auto& f : kFrames) {
    ASSERT_TRUE(bridge.Publish("farm/hall1/frame",
                               EncodeFramePayload("line " + std::to_string(ms), ms, f.sequence),
                               false));
    ++ms;
    if (*f.told) expected.push_back(f.told);
  }
  ASSERT_TRUE(taker.WaitFrames(before + std::size(kFrames))) << taker.Events();
  taker.Settle(milliseconds(200));
  // Comparing the whole list also catches a note told twice or one told for the restart at 1.
  EXPECT_EQ(taker.events, expected);
}

// A bridge started before its clock was set dates its frames a day ahead; once the clock is
// right, its frames are older than those and must still be shown.
TEST(BrokerFrameSource, AFrameFromAClockFarAheadDoesNotHoldBackTheFramesAfterIt) {
  TestBroker broker;
  BrokerFrameSource source(Url(broker.port()), {});
  Taker taker(source);
  BridgePublisher bridge(Url(broker.port()), {}, [](const std::string&) {});
  bridge.Start();
  const std::int64_t now = WallMs();
  bridge.PublishFrame({Room(4, 20), now + 24 * 3600 * 1000});
  // The frame dated ahead must have been taken before the next is sent, or the source would have
  // no later time to compare the second one with.
  ASSERT_TRUE(taker.WaitFrames(1));
  bridge.PublishFrame({Room(4, 21), now});
  ASSERT_TRUE(taker.WaitFrames(2)) << "the frame dated right was dropped";
  EXPECT_EQ(taker.frames[1].bytes, Room(4, 21));
}

TEST(BrokerFrameSource, MalformedMessagesAreIgnoredAndLongFramesCut) {
  TestBroker broker;
  TestClient outsider(broker);
  ASSERT_TRUE(
      outsider.Publish("farm/hall1/last/channel/1", EncodeFramePayload(Room(1, 7), 1), true));
  BrokerFrameSource source(Url(broker.port()), {});
  Taker taker(source);
  ASSERT_TRUE(taker.WaitFrames(1));  // subscribed

  // The accepted form is LOG, a time and pairs of hex digits. These fail in turn by being empty,
  // lacking the form, using another keyword, having an odd digit, a time that is no number, digits
  // that are not hex, and excessive length.
  const std::string bad[] = {
      "", "hello", "CH 1 41", "LOG 1 4", "LOG x 41", "LOG 1 zz", "LOG 1 " + std::string(5000, '4')};
  for (const std::string& payload : bad)
    ASSERT_TRUE(outsider.Publish("farm/hall1/frame", payload, false));
  // Retained, but on the wrong slot's topic, and a live message on a last/ topic.
  ASSERT_TRUE(
      outsider.Publish("farm/hall1/last/channel/2", EncodeFramePayload(Room(4, 1), 1), true));
  ASSERT_TRUE(
      outsider.Publish("farm/hall1/last/channel/4", EncodeFramePayload(Room(4, 1), 1), false));
  // This is no known status and starts with a terminal escape sequence; the check for no events at
  // the end shows that it never becomes a note.
  ASSERT_TRUE(outsider.Publish("farm/hall1/status", "\x1b[2Jpwned", false));
  std::string hex;
  // The 600 digits stand for 300 bytes. That is more than a frame holds but not too long a
  // message, so the frame is cut to kFrameCapacity instead of dropped.
  for (int i = 0; i < 300; ++i) hex += "1b";
  ASSERT_TRUE(outsider.Publish("farm/hall1/frame", "LOG 9 " + hex, false));
  // A frame that came again (sent again after a lost connection, which the broker had
  // already passed on) is taken once; one of the same bytes at another time is a frame.
  ASSERT_TRUE(outsider.Publish("farm/hall1/frame", "LOG 9 " + hex, false));
  ASSERT_TRUE(outsider.Publish("farm/hall1/frame", "LOG 10 " + hex, false));

  ASSERT_TRUE(taker.WaitFrames(3));
  taker.Settle(milliseconds(300));
  // The three are room 1 from the start, the long frame at time 9 taken once, and the same bytes
  // at time 10.
  ASSERT_EQ(taker.frames.size(), 3u);
  EXPECT_EQ(taker.frames[1].bytes, std::string(kFrameCapacity, '\x1b'));
  EXPECT_EQ(taker.frames[1].arrival_ms, 9);
  EXPECT_EQ(taker.frames[2].arrival_ms, 10);
  EXPECT_TRUE(taker.events.empty()) << taker.Events();
}

TEST(BrokerFrameSource, ABrokerLostAndBackIsANoteAndTheStateCatchesUp) {
  TestBroker broker;
  TestRelay relay(broker.port());
  BridgePublisher bridge(Url(broker.port()), {}, [](const std::string&) {});
  bridge.Start();
  bridge.PublishFrame({Room(1, 20), 100});
  bridge.PublishFrame({Room(2, 20), 110});

  // Only the source goes through the relay. The bridge talks to the broker directly, so cutting
  // the relay leaves it able to publish.
  BrokerFrameSource source(Url(relay.port()), {});
  Taker taker(source);
  ASSERT_TRUE(taker.WaitFrames(2));
  relay.Cut();
  const std::string where = "127.0.0.1:" + std::to_string(relay.port());
  ASSERT_TRUE(taker.WaitEvent("Broker lost: " + where + ": connection lost; retrying"))
      << taker.Events();
  bridge.PublishFrame({Room(2, 30), 200});  // missed live, caught up from the retained state
  relay.Restore();
  ASSERT_TRUE(taker.WaitEvent("Broker back: " + where)) << taker.Events();
  // Reconnecting brings the retained frames of both rooms again. Room 1 still has time 100 and is
  // skipped, while room 2 now has time 200, which makes the third frame.
  ASSERT_TRUE(taker.WaitFrames(3));
  taker.Settle(milliseconds(300));
  ASSERT_EQ(taker.frames.size(), 3u) << "room 1 came again unchanged and is not taken twice";
  EXPECT_EQ(taker.frames[2].bytes, Room(2, 30));
  for (const std::string& e : taker.events) EXPECT_LE(e.size(), 75u) << e;
}

TEST(BrokerFrameSource, TheBridgesStatusIsANote) {
  TestBroker broker;
  auto bridge = std::make_unique<BridgePublisher>(Url(broker.port()), BrokerAuth{},
                                                  [](const std::string&) {});
  bridge->Start();
  bridge->PublishFrame({Room(1, 20), 100});
  BrokerFrameSource source(Url(broker.port()), {});
  Taker taker(source);
  // The status already present at the start must not produce a note, or the count of four at the
  // end would be five.
  ASSERT_TRUE(taker.WaitFrames(1)) << broker.Log();  // subscribed, and the bridge's status seen
  bridge->SetStatus(kStatusSerialLost);
  ASSERT_TRUE(taker.WaitEvent("Bridge: its serial line is lost")) << taker.Events();
  bridge->SetStatus(kStatusOnline);
  ASSERT_TRUE(taker.WaitEvent("Bridge: its serial line is back")) << taker.Events();
  bridge->Stop();
  ASSERT_TRUE(taker.WaitEvent("Bridge offline")) << taker.Events();
  // The old publisher is already stopped; the assignment destroys it once the new one is built,
  // and the new one connects only after Start.
  bridge = std::make_unique<BridgePublisher>(Url(broker.port()), BrokerAuth{},
                                             [](const std::string&) {});
  bridge->Start();
  ASSERT_TRUE(taker.WaitEvent("Bridge online again")) << taker.Events();
  EXPECT_EQ(taker.events.size(), 4u) << taker.Events();
}

// What arrives decides, not only the status: online without frames is a note, and "nothing
// can come" follows the bridge's status and the broker.
TEST(BrokerFrameSource, OnlineWithoutFramesIsANoteAndCanDeliverFollowsTheStatus) {
  TestBroker broker;
  BridgePublisher bridge(Url(broker.port()), BrokerAuth{}, [](const std::string&) {});
  bridge.Start();
  bridge.PublishFrame({Room(1, 20), 100});
  {
    TestClient retained(broker);
    ASSERT_TRUE(retained.Subscribe("farm/hall1/last/#"));
    // The frame must be retained before the source subscribes. Arriving live, it would be timed,
    // and the check that late_ms is empty would fail.
    ASSERT_TRUE(retained.WaitFor([](const auto& m) { return !m.empty(); }));
  }
  BrokerFrameSource source(Url(broker.port()), {}, 300'000'000);
  Taker taker(source);
  ASSERT_TRUE(taker.WaitFrames(1)) << broker.Log();
  EXPECT_TRUE(source.CanDeliver());
  EXPECT_FALSE(taker.frames[0].late_ms) << "a retained frame is not timed";
  ASSERT_TRUE(taker.WaitEvent("No frame from the controller since ")) << taker.Events();
  bridge.PublishFrame({Room(2, 20), 200});
  ASSERT_TRUE(taker.WaitEvent("Frames again")) << taker.Events();
  ASSERT_TRUE(taker.frames.back().late_ms) << "a live frame is";
  EXPECT_GT(*taker.frames.back().late_ms, 0);
  bridge.SetStatus(kStatusSerialLost);
  ASSERT_TRUE(taker.WaitEvent("Bridge: its serial line is lost")) << taker.Events();
  // The broker is still connected here, so the bridge's status alone decides. After broker.Stop it
  // is the other way round: the last status was online, but the connection is gone.
  EXPECT_FALSE(source.CanDeliver());
  bridge.SetStatus(kStatusOnline);
  ASSERT_TRUE(taker.WaitEvent("Bridge: its serial line is back")) << taker.Events();
  EXPECT_TRUE(source.CanDeliver());
  broker.Stop();
  ASSERT_TRUE(taker.WaitEvent("Broker lost")) << taker.Events();
  EXPECT_FALSE(source.CanDeliver());
}

TEST(BrokerFrameSource, AnUnreachableBrokerIsANoteNotAnError) {
  TestBroker broker;
  // The port is noted while the broker runs; once it stops, nobody listens there and the
  // connection is refused. The source keeps its URL, so the later Start has to use the same port.
  const int port = broker.port();
  broker.Stop();
  BrokerFrameSource source(Url(port), {});
  Taker taker(source);
  ASSERT_TRUE(taker.WaitEvent("Broker 127.0.0.1:" + std::to_string(port) +
                              ": connection refused; retrying"))
      << taker.Events();
  broker.Start();
  ASSERT_TRUE(taker.WaitEvent("Broker back")) << taker.Events();
}

TEST(OpenBrokerPort, ADevicePathIsNotABrokerAndABadUrlIsRefused) {
  ::setenv("DRALVO_COM2", "/dev/ttyUSB0", 1);
  // A null result, not an exception, tells the caller that the setting is not a broker URL.
  EXPECT_EQ(OpenBrokerPort(2), nullptr);
  ::setenv("DRALVO_COM2", "mqtt://h/farm/#", 1);
  try {
    OpenBrokerPort(2);
    ADD_FAILURE();
  } catch (const BrokerConfigError& e) {
    // The full text is compared because it must name the variable, which is derived from port
    // number 2, as well as the faulty prefix.
    EXPECT_EQ(std::string(e.what()),
              "dralvo: DRALVO_COM2: broker URL: topic prefix 'farm/#' holds the MQTT wildcard "
              "'#'; a prefix names topics, it cannot match them");
  }
  ::unsetenv("DRALVO_COM2");
}

}  // namespace
}  // namespace dralvo::broker
