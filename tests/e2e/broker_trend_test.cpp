// The trend screen of a monitor on a broker: drawn from the day the bridge keeps retained
// on PREFIX/history/N (dralvo-bridge --history), through the real terminal and a real
// mosquitto on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "broker/test_broker.h"
#include "e2e/checks.h"
#include "e2e/harness.h"
#include "history/trend_query.h"

namespace dralvo::e2e {
namespace {

using namespace std::chrono_literals;
using dralvo::testing::TestBroker;
using dralvo::testing::TestClient;

// Room 3's day to now: the last three hours 18 to 22 degrees and 85 to 87 %, none before.
Trend RoomThreesDay() {
  const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  Trend t;
  t.slot = 3;
  t.from_ms = now_ms - now_ms % kTrendStepMs + kTrendStepMs - kTrendSpanMs;
  t.series = {{"temperature_c", std::vector<TrendPoint>(kTrendPoints)},
              {"humidity_pct", std::vector<TrendPoint>(kTrendPoints)}};
  for (std::size_t i = kTrendPoints - 36; i < kTrendPoints; ++i) {
    const double v = 18 + static_cast<double>((i / 4) % 5);
    t.series[0].points[i] = {v, v, v, 1};
    t.series[1].points[i] = {85, 86, 87, 1};
  }
  return t;
}

Options OnBroker(const std::string& url) {
  Options options;
  options.serial_port = 0;
  options.env["DRALVO_COM1"] = url;
  return options;
}

// The plot's glyphs in rows `from_row` to `to_row`, and the first column that has one.
int Plotted(const Session& s, int from_row, int to_row, int& first_column) {
  int plotted = 0;
  first_column = 80;
  for (int row = from_row; row <= to_row; ++row) {
    for (int column = 7; column <= 78; ++column) {
      const std::string glyph = s.Cell(column, row).glyph;
      if (glyph == "▀" || glyph == "▄") {
        ++plotted;
        first_column = std::min(first_column, column);
      }
    }
  }
  return plotted;
}

TEST(TrendOnABroker, AClickOnARoomsNumberOpensTheDayTheBridgeKeepsAndEscGivesTheScreenBack) {
  TestBroker broker;
  TestClient bridge(broker);
  // As the bridge keeps them: room 3's day, a day of room 4 that cannot be read.
  ASSERT_TRUE(bridge.Publish("farm/hall1/history/3", history::TrendJson(RoomThreesDay()), true));
  ASSERT_TRUE(bridge.Publish("farm/hall1/history/4", "{\"slot\":4,\"from_ms\":\x1b[2J}", true));
  Session s(OnBroker(broker.Url("farm/hall1")));
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  // Once all its subscriptions are made, the retained days are on their way to it before
  // the status published after them, which it tells.
  TestClient sys(broker);
  sys.Subscribe("$SYS/broker/subscriptions/count");
  ASSERT_TRUE(
      sys.WaitFor([](auto& m) { return !m.empty() && std::stoi(m.back().payload) >= 7; }, 15s))
      << (sys.Messages().empty() ? "none" : sys.Messages().back().payload);
  ASSERT_TRUE(bridge.Publish("farm/hall1/status", "serial-lost", false));
  ASSERT_TRUE(s.WaitFor([&] { return LogHas(s, "Bridge: its serial line is lost"); })) << s.Dump();
  s.MouseMove(38, 2);
  ASSERT_TRUE(s.WaitInputRead()) << s.Dump();
  const Snapshot before = TakeSnapshot(s);

  ASSERT_TRUE(s.MouseClick(38, 2));  // "#3" in the first CH row
  ASSERT_TRUE(s.WaitForText(2, 1, " Room 3: the last 24 hours, to ")) << s.Dump();
  EXPECT_TRUE(s.WaitForText(2, 2, "Temperature (°C)  min 18 at ")) << s.Dump();
  EXPECT_NE(s.Row(2).find("max 22 at "), std::string::npos) << s.Dump();
  EXPECT_TRUE(s.WaitForText(2, 11, "Humidity (%)  min 85 at ")) << s.Dump();
  EXPECT_NE(s.Row(11).find("max 87 at "), std::string::npos) << s.Dump();
  // The last three hours plotted, the twenty-one before them empty.
  int first = 0;
  EXPECT_GE(Plotted(s, 3, 10, first), 8) << s.Dump();
  EXPECT_GE(first, 7 + 63 - 1) << "a value plotted before its time\n" << s.Dump();
  s.SendKeys("\x1b");
  EXPECT_TRUE(s.WaitFor([&] { return Differences(TakeSnapshot(s), before).empty(); }))
      << Differences(TakeSnapshot(s), before) << s.Dump();

  // A day it cannot read, and a room of which none came, say so in the day's place.
  ASSERT_TRUE(s.MouseClick(45, 2));
  ASSERT_TRUE(s.WaitForText(2, 1, " Room 4: the last 24 hours ")) << s.Dump();
  EXPECT_TRUE(s.WaitForText(3, 12, "Unreadable history from the bridge: ")) << s.Dump();
  s.SendKeys("\x1b");
  ASSERT_TRUE(s.WaitFor([&] { return Differences(TakeSnapshot(s), before).empty(); })) << s.Dump();
  ASSERT_TRUE(s.MouseClick(52, 2));
  EXPECT_TRUE(s.WaitForText(3, 12, "No history from the bridge yet (it keeps one with --history)"))
      << s.Dump();
  s.SendKeys("\x1b");
  ASSERT_TRUE(s.WaitFor([&] { return Differences(TakeSnapshot(s), before).empty(); })) << s.Dump();

  s.SendKeys("\x1b");  // the main loop's ESC ends the program
  EXPECT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
  ExpectTerminalGivenBack(s);
}

}  // namespace
}  // namespace dralvo::e2e
