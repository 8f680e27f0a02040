// Live or stale, right or wrong, on a broker: a real mosquitto on 127.0.0.1, frames from a
// test client or from dralvo-bridge on a pseudo-terminal, and monitors on its topics.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "base/posix.h"
#include "broker/alarm_topics.h"
#include "broker/test_broker.h"
#include "broker/topics.h"
#include "e2e/checks.h"
#include "e2e/harness.h"
#include "e2e/process.h"
#include "e2e/serial_pty.h"
#include "protocol/text.h"
#include "support/files.h"
#include "support/hex.h"

namespace dralvo::e2e {
namespace {

using namespace std::chrono_literals;
using broker::EncodeFramePayload;
using dralvo::testing::Bytes;
using dralvo::testing::Message;
using dralvo::testing::TempDir;
using dralvo::testing::TestBroker;
using dralvo::testing::TestClient;

// Builds a 13-byte room frame: "CH", the room number, the temperature, then fixed bytes around the
// mode and breaker flags. The defaults raise no alarm; Room(2, 31, 1) selects mode 1, which is
// what puts the [mushroom] limits in force for that room.
std::string Room(int n, int temperature, int mode = 0, int breaker = 0) {
  return Bytes({'C', 'H', n, temperature, 88, 0, mode, 0, breaker, 0, 0, 0, 0});
}
// Channel 0 has its own, shorter layout of 10 bytes, so a room frame with n = 0 cannot stand in
// for it.
std::string External(int breaker, int low, int high) {
  return Bytes({'C', 'H', 0, breaker, low, high, 12, 0, 0, 0});
}

// Wall-clock time, not a steady clock, because the stamp travels in the payload and another
// process compares it with its own time.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The stale form: white on black.
bool Stale(const Session& s, int column, int row) {
  return PcForeground(s.Cell(column, row)) == 15 && PcColour(s.Cell(column, row).bg) == 0;
}
bool Alarm(const Session& s, int column, int row) { return PcColour(s.Cell(column, row).bg) == 4; }

// The broker URL takes the place of the serial device of port 0. With /dev/null as the settings
// file the monitor reads an empty configuration and runs on its defaults, whatever the machine has
// configured.
Options OnBroker(const std::string& url, const std::string& settings = "/dev/null") {
  Options options;
  options.serial_port = 0;
  options.env["DRALVO_COM1"] = url;
  options.env["DRALVO_CONFIG"] = settings;
  return options;
}

TEST(BrokerHealth, RetainedOldValuesAreStaleFromTheStartAndEveryValueAtOnceOnOffline) {
  TestBroker broker;
  TestClient bridge(broker);
  const std::int64_t now = NowMs();
  ASSERT_TRUE(bridge.Publish("farm/hall1/status", "online", true));
  // Retained and stamped 600,000 ms back: the monitor receives it just after subscribing, so only
  // the stamp in the payload, not the time of arrival, can make it old.
  ASSERT_TRUE(bridge.Publish("farm/hall1/last/channel/3",
                             EncodeFramePayload(Room(3, 21), now - 10 * 60 * 1000), true));
  ASSERT_TRUE(
      bridge.Publish("farm/hall1/last/channel/1", EncodeFramePayload(Room(1, 19), now), true));
  ASSERT_TRUE(bridge.Publish("farm/hall1/last/meter",
                             EncodeFramePayload("SP" + std::string(14, '\x01'), now), true));

  Session s(OnBroker(broker.Url("farm/hall1")));
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  // Room n has its column at 17 + 7n, so room 3 is at 38 and room 1 at 24; row 3 holds the
  // temperatures. Both values must be on screen before the colour checks mean anything.
  ASSERT_TRUE(s.WaitForText(38, 3, "21 °C") && s.WaitForText(24, 3, "19 °C")) << s.Dump();
  ASSERT_TRUE(s.WaitFor([&] { return Stale(s, 38, 3); })) << "ten minutes old\n" << s.Dump();
  EXPECT_TRUE(s.WaitFor([&] { return LogHas(s, "Room 3: no frame since "); })) << s.Dump();
  EXPECT_FALSE(Stale(s, 24, 3)) << "room 1's is current";
  EXPECT_FALSE(Stale(s, 9, 17));

  // The bridge goes: nothing can come, every value is stale at once, one note.
  ASSERT_TRUE(bridge.Publish("farm/hall1/status", "offline", true));
  // Both values were current a moment ago, so the short limit ties the change to the offline
  // status and not to their age.
  ASSERT_TRUE(s.WaitFor([&] { return Stale(s, 24, 3) && Stale(s, 9, 17); }, 3000ms)) << s.Dump();
  EXPECT_TRUE(s.WaitFor([&] { return LogHas(s, "Values stale: no frame since "); })) << s.Dump();
  EXPECT_TRUE(LogHas(s, "Bridge offline")) << s.Dump();

  // Back, and a newer frame: that room is current again.
  ASSERT_TRUE(bridge.Publish("farm/hall1/status", "online", true));
  // A fresh stamp and a new temperature: 20 instead of 19 lets the next wait tell this frame from
  // the retained one. It is not retained, so it reaches only those already subscribed.
  ASSERT_TRUE(bridge.Publish("farm/hall1/frame", EncodeFramePayload(Room(1, 20), NowMs()), false));
  ASSERT_TRUE(s.WaitForText(24, 3, "20 °C")) << s.Dump();
  EXPECT_TRUE(s.WaitFor([&] { return !Stale(s, 24, 3); })) << s.Dump();
  EXPECT_TRUE(Stale(s, 9, 17)) << "the meter's frame has not come";
  s.SendKeys("\x1b");
  EXPECT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
  ExpectTerminalGivenBack(s);
}

// A link cut between brokers says nothing: the status stays online, only the frames stop.
// What arrives decides.
TEST(BrokerHealth, FramesThatStopWhileTheStatusStaysOnlineStillTurnTheValuesStale) {
  TestBroker broker;
  TempDir dir("dralvo-broker-health");
  const std::string conf = dir.path() + "/dralvo.conf";
  // The temporary stream closes at the end of the statement, so the setting is on disk before the
  // session reads it.
  std::ofstream(conf) << "stale_after = 2\n";
  TestClient bridge(broker);
  ASSERT_TRUE(bridge.Publish("farm/hall1/status", "online", true));
  ASSERT_TRUE(
      bridge.Publish("farm/hall1/last/channel/6", EncodeFramePayload(Room(6, 17), NowMs()), true));
  Session s(OnBroker(broker.Url("farm/hall1"), conf));
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  // The retained value of room 6 shows that the subscription is in place. Without this wait the
  // live frames below, which are not retained, could be published too early and be lost.
  ASSERT_TRUE(s.WaitForText(59, 3, "17 °C")) << "subscribed\n" << s.Dump();
  // Live frames, then the farm goes quiet; one came forty seconds late, and is told once.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(
        bridge.Publish("farm/hall1/frame", EncodeFramePayload(Room(4, 20 + i), NowMs()), false));
    ASSERT_TRUE(s.WaitForText(45, 3, std::to_string(20 + i) + " °C")) << s.Dump();
  }
  // The stamp is taken in the call itself; one taken earlier would add to the delay and could turn
  // the expected 40 s into 41.
  ASSERT_TRUE(
      bridge.Publish("farm/hall1/frame", EncodeFramePayload(Room(5, 18), NowMs() - 40000), false));
  ASSERT_TRUE(s.WaitFor([&] { return LogHas(s, "Frames arrive late: 40 s after their time"); }))
      << s.Dump();
  EXPECT_TRUE(Stale(s, 52, 3)) << "forty seconds old";
  ASSERT_TRUE(s.WaitFor([&] { return Stale(s, 45, 3); }, 8000ms)) << s.Dump();
  // Either note will do: rooms 5 and 6 hold older frames, so by now the monitor may report room 4
  // alone or all values together.
  EXPECT_TRUE(s.WaitFor([&] {
    return LogHas(s, "Room 4: no frame since ") || LogHas(s, "Values stale: no frame since ");
  })) << s.Dump();
  s.SendKeys("\x1b");
  EXPECT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
  ExpectTerminalGivenBack(s);
}

// What the bridge publishes of the alarms is what a monitor on the broker shows.
TEST(BrokerHealth, TheBridgesAlarmTopicsMatchWhatTheMonitorShows) {
  TestBroker broker;
  TempDir dir("dralvo-broker-health");
  const std::string conf = dir.path() + "/dralvo.conf";
  std::ofstream(conf) << "[mushroom]\ntemperature = [14, 28]\n";
  SerialPty line;
  TestClient watcher(broker);
  ASSERT_TRUE(watcher.Subscribe("farm/hall1/#"));
  Process bridge(
      {DRALVO_BRIDGE_BINARY, "--device", line.path, "--config", conf, broker.Url("farm/hall1")});
  ASSERT_TRUE(watcher.WaitFor([](const std::vector<Message>& m) {
    for (const Message& x : m)
      if (x.topic == "farm/hall1/alarms" && x.payload == "[]") return true;
    return false;
  })) << bridge.Stderr();
  Session s(OnBroker(broker.Url("farm/hall1"), conf));
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  // Whether the monitor has them live or retained, it sees the same frames.
  for (const std::string& frame : {External(0, 1, 0), Room(2, 31, 1), Room(3, 20, 0, 1)}) {
    line.Write(frame);
    s.Pump(300ms);
  }
  const auto alarms_are = [&](const std::string& kinds) {
    return watcher.WaitFor([&](const std::vector<Message>& m) {
      std::string last;
      for (const Message& x : m)
        if (x.topic == "farm/hall1/alarms") last = x.payload;
      std::string got;
      for (std::size_t at = last.find("\"kind\":\""); at != std::string::npos;
           at = last.find("\"kind\":\"", at + 1)) {
        const std::size_t from = at + 8;
        const std::size_t channel = last.find("\"channel\":", from) + 10;
        got += last.substr(from, last.find('"', from) - from) + "@" + last.substr(channel, 1) + " ";
      }
      return got == kinds;
    });
  };
  ASSERT_TRUE(alarms_are("low_pressure@0 temperature_high@2 breaker@3 ")) << bridge.Stderr();
  // Retained: what a dashboard that comes now gets at once.
  TestClient late(broker);
  ASSERT_TRUE(late.Subscribe("farm/hall1/alarms"));
  ASSERT_TRUE(late.WaitFor([](const std::vector<Message>& m) { return !m.empty(); }));
  const std::optional<Message> all = late.Last("farm/hall1/alarms");
  ASSERT_TRUE(all && all->retained);
  EXPECT_EQ(all->payload, watcher.Last("farm/hall1/alarms")->payload);
  EXPECT_NE(
      all->payload.find("\"kind\":\"temperature_high\",\"channel\":2,\"value\":31,\"limit\":28"),
      std::string::npos)
      << all->payload;
  // The monitor: the same three cells in the alarm form, the same three notes.
  ASSERT_TRUE(s.WaitFor([&] { return Alarm(s, 8, 6) && Alarm(s, 31, 3) && Alarm(s, 38, 7); }))
      << s.Dump();
  for (const char* note : {"External channel: low water pressure", "Room 2: 31 °C above 28 °C",
                           "Room 3: breaker error"}) {
    EXPECT_TRUE(LogHas(s, note)) << note << "\n" << s.Dump();
  }
  int alarm_cells = 0;
  for (int row = 3; row <= 15; ++row)
    for (int column = 2; column <= 79; ++column) alarm_cells += Alarm(s, column, row) ? 1 : 0;
  EXPECT_EQ(alarm_cells, 1 + 5 + 1) << "\"1\", \"31 °C\", \"1\"\n" << s.Dump();
  std::vector<std::string> events;
  for (const Message& m : watcher.Messages()) {
    if (m.topic != "farm/hall1/alarm") continue;
    EXPECT_FALSE(m.retained);
    events.push_back(m.payload);
  }
  ASSERT_EQ(events.size(), 3u);
  EXPECT_NE(events[1].find("\"text\":\"Room 2: 31 °C above 28 °C\""), std::string::npos)
      << events[1];

  // Acknowledged on the broker: kept by the bridge, retained with who and when, and shown
  // on the monitor (no longer blinking).
  EXPECT_TRUE(s.Cell(31, 3).blink) << "not acknowledged yet";
  TestClient viewer(broker);
  ASSERT_TRUE(viewer.Publish("farm/hall1/ack",
                             R"({"channel": 2, "kind": "temperature_high", "by": "ana"})", false));
  std::string last;  // the newest retained list of alarms
  const auto listed = [&](std::initializer_list<const char*> parts) {
    return watcher.WaitFor([&](const std::vector<Message>& m) {
      for (const Message& x : m)
        if (x.topic == "farm/hall1/alarms") last = x.payload;
      for (const char* part : parts)
        if (last.find(part) == std::string::npos) return false;
      return true;
    });
  };
  ASSERT_TRUE(
      listed({R"("channel":2,"value":31,"limit":28,)",
              R"("state":"active_acknowledged","acknowledged_by":"ana","acknowledged_at":")"}))
      << last;
  ASSERT_TRUE(s.WaitFor([&] { return !s.Cell(31, 3).blink; })) << s.Dump();
  EXPECT_TRUE(Alarm(s, 31, 3)) << "still an alarm";
  EXPECT_TRUE(s.Cell(38, 7).blink) << "the other alarms are still unacknowledged";
  EXPECT_TRUE(s.WaitFor([&] { return LogHas(s, "Room 2: temperature acknowledged by ana"); }))
      << s.Dump();
  // Shelved on the broker: listed with who and until when, shown so on the monitor.
  ASSERT_TRUE(viewer.Publish("farm/hall1/shelve",
                             R"({"channel": 0, "kind": "low_pressure", "hours": 2, "by": "bo"})",
                             false));
  ASSERT_TRUE(listed({R"("shelved_until":")", R"("shelved_by":"bo")"})) << last;
  EXPECT_TRUE(s.WaitFor([&] { return LogHas(s, "External channel: low water pressure shelved"); }))
      << s.Dump();
  s.MouseMove(8, 6);
  EXPECT_TRUE(s.WaitFor([&] {
    return s.Text(25, 30, 79).find("shelved until ") != std::string::npos &&
           s.Text(25, 30, 79).find(" by bo") != std::string::npos;
  })) << s.Dump();
  // Bad requests are refused, told once.
  ASSERT_TRUE(
      viewer.Publish("farm/hall1/ack", R"({"channel": 2, "kind": "temperature_high"})", false));
  ASSERT_TRUE(viewer.Publish("farm/hall1/ack", "{\"channel\": 99}", false));

  // Cleared on the line before anyone saw it: gone from the screen, still listed until
  // acknowledged; a click on its cell on the monitor acknowledges it at the bridge.
  line.Write(Room(3, 20, 0, 0));
  ASSERT_TRUE(
      listed({R"("channel":3,"value":1,"limit":null,)", R"("state":"cleared_unacknowledged")"}))
      << last;
  ASSERT_TRUE(s.WaitFor([&] { return !Alarm(s, 38, 7); })) << s.Dump();
  EXPECT_TRUE(s.WaitFor([&] { return LogHas(s, "Room 3: breaker error cleared"); })) << s.Dump();
  ASSERT_TRUE(s.MouseClick(38, 7));
  ASSERT_TRUE(alarms_are("low_pressure@0 temperature_high@2 ")) << bridge.Stderr();
  EXPECT_TRUE(s.WaitFor([&] { return LogHas(s, "Room 3: breaker error (cleared) acknowledged"); }))
      << s.Dump();
  EXPECT_NE(bridge.Stderr().find("Room 3: breaker error (cleared) acknowledged by " +
                                 Printable(LoginName())),
            std::string::npos)
      << bridge.Stderr();
  EXPECT_NE(bridge.Stderr().find("refused a message on ack"), std::string::npos) << bridge.Stderr();
  EXPECT_EQ(bridge.Stderr().find("refused a message on ack"),
            bridge.Stderr().rfind("refused a message on ack"))
      << "told once\n"
      << bridge.Stderr();
  EXPECT_NE(bridge.Stderr().find("Room 2: 31 °C above 28 °C"), std::string::npos)
      << "the journal has the notes too\n"
      << bridge.Stderr();
  s.SendKeys("\x1b");
  EXPECT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
  ExpectTerminalGivenBack(s);
}

}  // namespace
}  // namespace dralvo::e2e
