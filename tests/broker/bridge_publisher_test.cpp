/*
 * Runs a BridgePublisher against a broker of the test's own and checks what subscribers receive
 * and what the publisher notes. Connecting and delivery go on in the background, so the tests wait
 * for conditions with WaitFor or Eventually. Two tests put a relay in between to cut or stall the
 * link, while the watcher stays connected straight to the broker; three others stop and start the
 * broker, which then has lost its retained messages. Live messages need a client subscribed in
 * time, while retained ones still reach a late client.
 */
#include "broker/bridge_publisher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "broker/alarm_topics.h"
#include "broker/test_broker.h"
#include "support/hex.h"

namespace dralvo::broker {
namespace {

using dralvo::testing::Eventually;
using dralvo::testing::Message;
using dralvo::testing::TestBroker;
using dralvo::testing::TestClient;
using dralvo::testing::TestRelay;

using dralvo::testing::Bytes;

// Goes out under channel/3 and last/channel/3; the meter frame below goes out under meter and
// last/meter.
const std::string kRoom3 = Bytes({'C', 'H', 3, 21, 88, 0, 1, 0, 0, 0, 1, 3, 0});
const std::string kMeter =
    Bytes({'S', 'P', 0x40, 0, 0x10, 0, 0x20, 0, 0, 0x10, 0x20, 0x10, 0x7F, 0xFF, 0x01, 0x00});

// The notes a publisher writes, collected for the test.
struct Notes {
  std::mutex mutex;
  std::vector<std::string> lines;
  // The function keeps a pointer to this object, so the Notes must outlive the publisher. Each
  // test declares them first, and locals are destroyed in reverse order.
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
  }
  // Lines are never removed, so a part that came once is found for good: to wait for a
  // reconnection the tests look for " back" and not for "connected", which the first connection
  // already wrote.
  bool Has(const std::string& part) {
    std::lock_guard lock(mutex);
    for (const std::string& line : lines) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::string All() {
    std::lock_guard lock(mutex);
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  }
};

BrokerUrl Url(int port) {
  return ParseBrokerUrl("mqtt://127.0.0.1:" + std::to_string(port) + "/farm/hall1");
}

std::size_t Count(const std::vector<Message>& messages, const std::string& topic) {
  return static_cast<std::size_t>(std::count_if(
      messages.begin(), messages.end(), [&](const Message& m) { return m.topic == topic; }));
}

TEST(BridgePublisher, EveryFrameOnItsTopicsAndTheStateRetained) {
  TestBroker broker;
  TestClient watcher(broker);
  // Subscribed before the publisher starts: the frame topic is not retained, and a later client
  // would miss what went before it.
  ASSERT_TRUE(watcher.Subscribe("farm/hall1/#"));
  Notes notes;
  BridgePublisher publisher(Url(broker.port()), {}, notes.Sink());
  publisher.Start();
  // The first message shows that the publisher is connected, so the frames below go out as they
  // are handed in and do not wait in the backlog.
  ASSERT_TRUE(watcher.WaitFor([](auto& m) { return !m.empty(); })) << broker.Log();

  publisher.PublishFrame({kRoom3, 1766400000100});
  publisher.PublishFrame({kMeter, 1766400000200});
  publisher.PublishFrame({"Room 3: lamp \x1b[31mon", 1766400000300});
  publisher.PublishFrame({Bytes({'C', 'H', 5, 1, 2}), 1766400000400});  // too short to show
  ASSERT_TRUE(watcher.WaitFor([](auto& m) { return Count(m, "farm/hall1/frame") == 4; }));
  ASSERT_TRUE(watcher.WaitFor([](auto& m) { return Count(m, "farm/hall1/log") == 1; }));

  // Live: every frame in order, not retained; the log line as safe text.
  std::vector<std::string> frames;
  for (const Message& m : watcher.Messages()) {
    if (m.topic == "farm/hall1/frame") {
      EXPECT_FALSE(m.retained);
      frames.push_back(m.payload);
    }
  }
  // Each payload is a kind, the time, the bytes in hex and a number that counts frames from 1.
  // 4348050102 is C, H, 5, 1, 2. The escape byte stays 1b in the hex, while the log topic shows it
  // as the four characters \x1b.
  EXPECT_EQ(frames, (std::vector<std::string>{
                        EncodeFramePayload(kRoom3, 1766400000100, 1),
                        EncodeFramePayload(kMeter, 1766400000200, 2),
                        "LOG 1766400000300 526f6f6d20333a206c616d70201b5b33316d6f6e 3",
                        "CH 1766400000400 4348050102 4"}));
  EXPECT_EQ(watcher.Last("farm/hall1/log")->payload, "Room 3: lamp \\x1b[31mon");
  // A slot's frame goes retained before it goes live: a monitor that subscribes between the
  // two then has it retained, where the other order would lose it.
  const std::vector<Message> seen = watcher.Messages();
  // The position of a topic's first message, or the size of the list when there is none; a
  // retained frame that never came thus fails the comparison.
  const auto first = [&](const std::string& topic) {
    return std::find_if(seen.begin(), seen.end(),
                        [&](const Message& m) { return m.topic == topic; }) -
           seen.begin();
  };
  EXPECT_LT(first("farm/hall1/last/channel/3"), first("farm/hall1/frame"));

  // Retained, as a screen or a dashboard that comes later sees it at once.
  TestClient late(broker);
  ASSERT_TRUE(late.Subscribe("farm/hall1/#"));
  // Six topics keep a message: status, alarms, and two each for the channel and the meter. The
  // frame and log topics keep none.
  ASSERT_TRUE(late.WaitFor([](auto& m) { return m.size() >= 6; }));
  EXPECT_TRUE(Eventually([&] { return late.Messages().size() == 6; }));
  for (const Message& m : late.Messages()) EXPECT_TRUE(m.retained) << m.topic;
  EXPECT_EQ(late.Last("farm/hall1/status")->payload, "online");
  EXPECT_EQ(late.Last("farm/hall1/alarms")->payload, "[]");
  EXPECT_EQ(late.Last("farm/hall1/last/channel/3")->payload,
            EncodeFramePayload(kRoom3, 1766400000100, 1));
  EXPECT_EQ(late.Last("farm/hall1/channel/3")->payload,
            DecodedJson(DecodeFrame(kRoom3, 1766400000100), false));
  EXPECT_EQ(late.Last("farm/hall1/last/meter")->payload,
            EncodeFramePayload(kMeter, 1766400000200, 2));
  EXPECT_EQ(late.Last("farm/hall1/meter")->payload,
            DecodedJson(DecodeFrame(kMeter, 1766400000200), false));

  EXPECT_TRUE(notes.Has("connected to broker 127.0.0.1:" + std::to_string(broker.port())))
      << notes.All();
}

// The online that comes with the connection is the first of the four statuses; serial-lost is set
// twice and sent once, and offline comes from Stop.
TEST(BridgePublisher, StatusFollowsTheLineAndAStopSaysOffline) {
  TestBroker broker;
  TestClient watcher(broker);
  ASSERT_TRUE(watcher.Subscribe("farm/hall1/status"));
  Notes notes;
  BridgePublisher publisher(Url(broker.port()), {}, notes.Sink());
  publisher.Start();
  ASSERT_TRUE(watcher.WaitFor([](auto& m) { return !m.empty(); }));
  publisher.SetStatus(kStatusSerialLost);
  publisher.SetStatus(kStatusSerialLost);  // said once
  publisher.SetStatus(kStatusOnline);
  publisher.Stop();
  ASSERT_TRUE(watcher.WaitFor([](auto& m) { return m.size() >= 4; })) << broker.Log();
  std::vector<std::string> statuses;
  for (const Message& m : watcher.Messages()) statuses.push_back(m.payload);
  EXPECT_EQ(statuses, (std::vector<std::string>{"online", "serial-lost", "online", "offline"}));
}

TEST(BridgePublisher, WhileTheBrokerIsAwayTheNewestFramesWaitAndTheRestAreDropped) {
  TestBroker broker;
  TestRelay relay(broker.port());
  TestClient watcher(broker);  // straight to the broker: it sees everything
  ASSERT_TRUE(watcher.Subscribe("farm/hall1/#"));
  Notes notes;
  BridgePublisher publisher(Url(relay.port()), {}, notes.Sink());
  publisher.Start();
  ASSERT_TRUE(watcher.WaitFor([](auto& m) { return Count(m, "farm/hall1/status") == 1; }));

  relay.Cut();
  // The loss has to be noticed first: frames handed in before that would go into the dead
  // connection and not into the backlog.
  ASSERT_TRUE(Eventually([&] { return notes.Has("lost broker"); })) << notes.All();
  const std::size_t extra = 36;
  for (std::size_t i = 0; i < BridgePublisher::kBacklog + extra; ++i) {
    publisher.PublishFrame({"line " + std::to_string(i), static_cast<std::int64_t>(1000 + i)});
  }
  publisher.PublishFrame({kRoom3, 5000});  // the state, whatever was dropped
  relay.Restore();

  ASSERT_TRUE(watcher.WaitFor(
      [](auto& m) { return Count(m, "farm/hall1/frame") == BridgePublisher::kBacklog; },
      std::chrono::seconds(30)))
      << notes.All();
  std::vector<std::string> logs;
  for (const Message& m : watcher.Messages()) {
    if (m.topic == "farm/hall1/log") logs.push_back(m.payload);
  }
  ASSERT_EQ(logs.size(), BridgePublisher::kBacklog - 1);
  for (std::size_t i = 0; i < logs.size(); ++i) {
    EXPECT_EQ(logs[i], "line " + std::to_string(extra + 1 + i));  // in order, newest kept
  }
  ASSERT_TRUE(watcher.WaitFor([](auto& m) { return Count(m, "farm/hall1/last/channel/3") == 1; }));
  EXPECT_TRUE(notes.Has("back: 64 frames sent late, 37 dropped")) << notes.All();
  EXPECT_EQ(publisher.counts().dropped, extra + 1);
}

TEST(BridgePublisher, FramesHandedToADyingConnectionAreSentAgainAndTheRestCounted) {
  TestBroker broker;
  TestRelay relay(broker.port());
  TestClient watcher(broker);
  ASSERT_TRUE(watcher.Subscribe("farm/hall1/frame"));
  Notes notes;
  BridgePublisher publisher(Url(relay.port()), {}, notes.Sink());
  publisher.Start();
  ASSERT_TRUE(Eventually([&] { return notes.Has("connected"); })) << notes.All();

  // The link goes silent: the first frames go into a connection that still looks alive.
  relay.Stall();
  // With 32 in flight and 64 in the backlog this is 116 frames: 0 to 31 are handed to the
  // connection, 32 to 115 have to wait, and the backlog keeps the last 64 of these, 52 to 115.
  // That leaves 32 to 51 as the 20 dropped, and 32 + 64 = 96 sent late.
  const std::size_t sent = BridgePublisher::kInFlight + BridgePublisher::kBacklog + 20;
  for (std::size_t i = 0; i < sent; ++i) {
    publisher.PublishFrame({"line " + std::to_string(i), static_cast<std::int64_t>(1000 + i)});
  }
  // A stalled link is not closed, so the publisher can find the loss only by hearing nothing for a
  // while; hence the longer wait.
  ASSERT_TRUE(Eventually([&] { return notes.Has("lost broker"); }, std::chrono::seconds(60)))
      << notes.All();
  relay.Restore();
  ASSERT_TRUE(Eventually([&] { return notes.Has(" back"); }, std::chrono::seconds(60)))
      << notes.All();

  // The oldest, handed over and never confirmed, then the newest that waited: in order.
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < sent; ++i) {
    if (i < BridgePublisher::kInFlight || i >= sent - BridgePublisher::kBacklog) {
      // The number is given when a frame is handed in, dropped or not, so the receiver sees a gap
      // here: 32 is followed by 53.
      expected.push_back(EncodeFramePayload("line " + std::to_string(i), 1000 + i, i + 1));
    }
  }
  ASSERT_TRUE(watcher.WaitFor([&](auto& m) { return m.size() >= expected.size(); },
                              std::chrono::seconds(30)));
  std::vector<std::string> got;
  for (const Message& m : watcher.Messages()) got.push_back(m.payload);
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(notes.Has("back: 96 frames sent late, 20 dropped")) << notes.All();
  EXPECT_EQ(publisher.counts().dropped, 20u);
  // Late are those sent again as well as those that waited, each once.
  EXPECT_EQ(publisher.counts().late, BridgePublisher::kInFlight + BridgePublisher::kBacklog);
}

TEST(BridgePublisher, RetainedStateComesBackAfterTheBrokerForgotIt) {
  TestBroker broker;  // keeps nothing over a restart
  Notes notes;
  BridgePublisher publisher(Url(broker.port()), {}, notes.Sink());
  publisher.Start();
  ASSERT_TRUE(Eventually([&] { return notes.Has("connected"); }));
  publisher.PublishFrame({kRoom3, 100});
  publisher.PublishFrame({kMeter, 200});
  {
    // Makes sure that both frames reached the broker before it stops, so that what comes later was
    // published a second time and did not merely wait. The block ends the client before the broker
    // goes.
    TestClient check(broker);
    ASSERT_TRUE(check.Subscribe("farm/hall1/last/#"));
    ASSERT_TRUE(check.WaitFor([](auto& m) { return m.size() == 2; }));
  }
  broker.Stop();
  broker.Start();
  ASSERT_TRUE(Eventually([&] { return notes.Has(" back"); }, std::chrono::seconds(30)))
      << notes.All();
  TestClient late(broker);
  ASSERT_TRUE(late.Subscribe("farm/hall1/#"));
  ASSERT_TRUE(late.WaitFor([](auto& m) { return m.size() == 6; }));
  // The frame comes back with its first number, 1, and its own time: sent again, not counted
  // again.
  EXPECT_EQ(late.Last("farm/hall1/last/channel/3")->payload, EncodeFramePayload(kRoom3, 100, 1));
  EXPECT_EQ(late.Last("farm/hall1/meter")->payload,
            DecodedJson(DecodeFrame(kMeter, 200), false));
  EXPECT_EQ(late.Last("farm/hall1/status")->payload, "online");
}

// The watch's news: the alarms retained (and again after the broker forgot them), each event
// live, kept while the broker is away, and a slot's JSON again when it turns stale.
TEST(BridgePublisher, AlarmsRetainedEventsLiveAndTheStaleFlag) {
  TestBroker broker;
  Notes notes;
  BridgePublisher publisher(Url(broker.port()), {}, notes.Sink());
  publisher.Start();
  ASSERT_TRUE(Eventually([&] { return notes.Has("connected"); }));
  TestClient watcher(broker);
  ASSERT_TRUE(watcher.Subscribe("farm/hall1/#"));
  publisher.PublishFrame({kRoom3, 100});
  const Alarm breaker{AlarmKind::kBreaker, 3, 1, std::nullopt, 100};
  publisher.PublishAlarmEvent(AlarmEvent{true, breaker, 1, 100, "Room 3: breaker error"});
  publisher.PublishAlarms({AlarmEntry{breaker}});
  publisher.SetStale(3, true);
  // The slot's JSON comes first without the flag and again with it, so this waits for the second.
  // It was handed in last, and the checks below count on the event and the alarms being there by
  // then.
  ASSERT_TRUE(watcher.WaitFor([](auto& m) {
    for (const Message& x : m)
      if (x.topic == "farm/hall1/channel/3" && x.payload.ends_with("\"stale\":true}")) return true;
    return false;
  })) << watcher.Messages().size();
  const auto event = watcher.Last("farm/hall1/alarm");
  ASSERT_TRUE(event);
  EXPECT_FALSE(event->retained);
  EXPECT_EQ(event->payload,
            AlarmEventJson(AlarmEvent{true, breaker, 1, 100, "Room 3: breaker error"}));
  EXPECT_EQ(watcher.Last("farm/hall1/alarms")->payload, AlarmsJson({AlarmEntry{breaker}}));
  EXPECT_EQ(watcher.Last("farm/hall1/channel/3")->payload,
            DecodedJson(DecodeFrame(kRoom3, 100), true));

  // Away: the event waits, and a broker that forgot everything gets the alarms again.
  broker.Stop();
  ASSERT_TRUE(Eventually([&] { return notes.Has("lost broker"); }, std::chrono::seconds(30)));
  // Handed in while the broker is away: the event waits, and the empty list in the next line
  // replaces the one that held the breaker.
  publisher.PublishAlarmEvent(AlarmEvent{false, breaker, 0, 200, "Room 3: breaker error cleared"});
  publisher.PublishAlarms({});
  broker.Start();
  // Subscribes right after the restart, because the event goes live once and a client that came
  // after it would not get it.
  TestClient again(broker);
  ASSERT_TRUE(again.Subscribe("farm/hall1/#"));
  ASSERT_TRUE(Eventually([&] { return notes.Has(" back"); }, std::chrono::seconds(30)))
      << notes.All();
  ASSERT_TRUE(again.WaitFor([](auto& m) {
    for (const Message& x : m)
      if (x.topic == "farm/hall1/alarm") return true;
    return false;
  }));
  EXPECT_NE(again.Last("farm/hall1/alarm")->payload.find("\"event\":\"cleared\""),
            std::string::npos);
  ASSERT_TRUE(again.WaitFor([](auto& m) {
    for (const Message& x : m)
      if (x.topic == "farm/hall1/alarms") return true;
    return false;
  }));
  EXPECT_EQ(again.Last("farm/hall1/alarms")->payload, "[]");
  // The slot's JSON sent again keeps the flag it had: nothing came since it turned stale.
  ASSERT_TRUE(again.WaitFor([](auto& m) { return Count(m, "farm/hall1/channel/3") > 0; }));
  EXPECT_EQ(again.Last("farm/hall1/channel/3")->payload,
            DecodedJson(DecodeFrame(kRoom3, 100), true));
}

// Only the newest screen counts: the whole screen is retained, its changes go live, and the
// whole screen as it is when the broker returns is published then, changes and all.
TEST(BridgePublisher, TheNewestScreenIsRetainedAndSentAgainAfterTheBrokerForgotIt) {
  TestBroker broker;  // keeps nothing over a restart
  Notes notes;
  BridgePublisher publisher(Url(broker.port()), {}, notes.Sink());
  publisher.Start();
  ASSERT_TRUE(Eventually([&] { return notes.Has("connected"); }));
  publisher.PublishScreen({R"({"screen":1})", ""});
  {
    TestClient check(broker);
    // In MQTT screen/# matches screen itself as well as screen/delta, so one subscription gets
    // both.
    ASSERT_TRUE(check.Subscribe("farm/hall1/screen/#"));
    ASSERT_TRUE(check.WaitFor([](auto& m) { return !m.empty(); }));
    EXPECT_TRUE(check.Messages().front().retained);
    // With changes given, only these reach a client already subscribed: the count further down
    // stays at 1 for the whole screen.
    publisher.PublishScreen({R"({"screen":2})", R"({"delta":2})"});
    ASSERT_TRUE(check.WaitFor([](auto& m) { return Count(m, "farm/hall1/screen/delta") > 0; }));
    EXPECT_FALSE(check.Last("farm/hall1/screen/delta")->retained);
    EXPECT_EQ(check.Last("farm/hall1/screen/delta")->payload, R"({"delta":2})");
    EXPECT_EQ(Count(check.Messages(), "farm/hall1/screen"), 1u);
  }
  broker.Stop();
  publisher.PublishScreen({R"({"screen":3})", ""});
  // This replaces screen 3, which nobody has received, so its changes alone would be of no use:
  // the whole of screen 4 goes out although it came with changes.
  publisher.PublishScreen({R"({"screen":4})", R"({"delta":4})"});
  broker.Start();
  ASSERT_TRUE(Eventually([&] { return notes.Has(" back"); }, std::chrono::seconds(30)))
      << notes.All();
  TestClient late(broker);
  ASSERT_TRUE(late.Subscribe("farm/hall1/screen"));
  ASSERT_TRUE(late.WaitFor([](auto& m) { return !m.empty(); }));
  EXPECT_EQ(late.Messages().front().payload, R"({"screen":4})");
}

}  // namespace
}  // namespace dralvo::broker
