// The bridge's metrics: the values and counters as Prometheus reads them, served over HTTP
// on 127.0.0.1 and accepted by promtool.
#include "metrics/bridge_metrics.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/hex.h"
#include "support/http.h"

namespace dralvo::metrics {
namespace {

using dralvo::testing::Bytes;

// Gives the whole response, status line and headers included; a caller that wants the metrics
// alone cuts it at the blank line.
std::string Scrape(int port) { return dralvo::testing::HttpGet(port, "/metrics"); }

// A 13-byte room frame. Byte 8 is fixed at 1, a breaker error, and byte 12 at 3, a heater forced
// on, so each test that uses it gets both unasked. Arguments are cut to one byte.
std::string Room(int room, int temperature, int humidity, int lamp) {
  return Bytes({'C', 'H', std::uint8_t(room), std::uint8_t(temperature), std::uint8_t(humidity), 0,
                1, 0, 1, 0, std::uint8_t(lamp), 0, 3});
}

const std::string kMeter =
    Bytes({'S', 'P', 0x50, 0, 0x10, 0, 0x20, 0, 0x7F, 0xF0, 0x10, 0x20, 0x7F, 0xFF, 0x01, 0x00});

// The farm state's clocks, set by the test: ages are measured on its monotonic one.
class TestClock final : public SourceClock {
 public:
  // The time stands still until a test writes `mono_ns`, so the ages come out exact.
  std::uint64_t MonotonicNs() override { return mono_ns; }
  std::int64_t WallNs() override { return wall_ns; }
  TimeOfDay LocalTime(std::int64_t) override { return {}; }
  std::uint64_t mono_ns = 1000000000000;
  std::int64_t wall_ns = 1700000009000000000;
};

constexpr std::int64_t kNsPerMs = 1000000;

TEST(BridgeMetrics, ValuesTheirAgesAndCounters) {
  // Declared before the metrics, whose callback holds a reference to it, so that it outlives them;
  // atomic, so the callback may read it from another thread.
  std::atomic<bool> connected = true;
  // Port 0 lets the system pick a free one. The 4 and the 2 come out below as the late and the
  // dropped frames.
  BridgeMetrics metrics("127.0.0.1:0", "farm/hall1", [&] { return BrokerState{connected, 4, 2}; });
  TestClock clock;
  FarmState state({}, clock);
  // Each frame taken at `at_ms` on the monotonic clock; its own time is a wall clock far
  // from it, which ages never read.
  const auto take = [&](const std::string& bytes, std::int64_t at_ms) {
    // The clock is moved before the frame is handed over, because the arrival is stamped from it.
    clock.mono_ns = static_cast<std::uint64_t>(at_ms * kNsPerMs);
    const Frame frame = DecodeFrame(bytes, 1700000000000 + at_ms);
    state.OnFrame(frame, FrameArrival{clock.mono_ns, 0, std::nullopt});
    metrics.Observe(frame);
  };
  // Tube 2 has 3, forced on, and tube 3 has 2, forced off. Taken at 1000 ms and read at 5500 ms,
  // it is 4.5 s old.
  take(Bytes({'C', 'H', 0, 1, 0, 0, 12, 0, 3, 2}), 1000);
  take(Room(3, 21, 88, 3), 2000);
  // Byte 9 is no state the screen shows: the lamp stays on, the temperature follows.
  take(Room(3, 22, 88, 9), 3000);
  take(kMeter, 4000);
  // Plain text counts as a frame of kind "log" and is the newest one: 5500 - 4500 ms gives the
  // last frame's age of 1 s.
  take("Controller started", 4500);
  metrics.Update(state);
  // Down and up again: the gauge ends at 1, while the counter keeps the one loss.
  metrics.SetSerialUp(false);
  metrics.SetSerialUp(true);
  // Changed after Update, and still the text has to show 0: the broker's state is asked for when
  // the text is made.
  connected = false;
  const std::string text = metrics.Text(5500 * kNsPerMs);
  // Each line ends in its newline, so that an expected 1 is not met by 1.5 or 12. The room's age
  // counts from its second frame: 5500 - 3000 ms is 2.5 s.
  const char* lines[] = {
      "dralvo_serial_up{prefix=\"farm/hall1\"} 1\n",
      "dralvo_serial_losses_total{prefix=\"farm/hall1\"} 1\n",
      "dralvo_broker_up{prefix=\"farm/hall1\"} 0\n",
      "dralvo_frames_total{prefix=\"farm/hall1\",kind=\"channel\"} 3\n",
      "dralvo_frames_total{prefix=\"farm/hall1\",kind=\"meter\"} 1\n",
      "dralvo_frames_total{prefix=\"farm/hall1\",kind=\"log\"} 1\n",
      "dralvo_frames_late_total{prefix=\"farm/hall1\"} 4\n",
      "dralvo_frames_dropped_total{prefix=\"farm/hall1\"} 2\n",
      "dralvo_last_frame_age_seconds{prefix=\"farm/hall1\"} 1\n",
      "dralvo_outside_age_seconds{prefix=\"farm/hall1\"} 4.5\n",
      "dralvo_outside_temperature_celsius{prefix=\"farm/hall1\"} 12\n",
      "dralvo_outside_breaker_error{prefix=\"farm/hall1\"} 1\n",
      "dralvo_water_tube_open{prefix=\"farm/hall1\",tube=\"2\"} 1\n",
      "dralvo_water_tube_override{prefix=\"farm/hall1\",tube=\"3\",override=\"off\"} 1\n",
      "dralvo_water_tube_override{prefix=\"farm/hall1\",tube=\"3\",override=\"on\"} 0\n",
      "dralvo_room_age_seconds{prefix=\"farm/hall1\",room=\"3\"} 2.5\n",
      "dralvo_room_temperature_celsius{prefix=\"farm/hall1\",room=\"3\"} 22\n",
      "dralvo_room_humidity_ratio{prefix=\"farm/hall1\",room=\"3\"} 0.88\n",
      "dralvo_room_operation_mode{prefix=\"farm/hall1\",room=\"3\",mode=\"mushroom\"} 1\n",
      "dralvo_room_control_mode{prefix=\"farm/hall1\",room=\"3\",mode=\"auto\"} 1\n",
      "dralvo_room_breaker_error{prefix=\"farm/hall1\",room=\"3\"} 1\n",
      "dralvo_room_output_on{prefix=\"farm/hall1\",room=\"3\",output=\"lamp\"} 1\n",
      "dralvo_room_output_override{prefix=\"farm/"
      "hall1\",room=\"3\",output=\"lamp\",override=\"on\"} 1\n",
      "dralvo_room_output_override{prefix=\"farm/"
      "hall1\",room=\"3\",output=\"heater\",override=\"on\"} 1\n",
      "dralvo_meter_age_seconds{prefix=\"farm/hall1\"} 1.5\n",
      "dralvo_meter_power_factor_ratio{prefix=\"farm/hall1\"} 1\n",
      "# TYPE dralvo_frames_total counter\n",
      "# TYPE dralvo_meter_voltage_volts gauge\n",
  };
  for (const char* line : lines) EXPECT_NE(text.find(line), std::string::npos) << line << text;
  // Rooms never seen have no series.
  EXPECT_EQ(text.find("room=\"4\""), std::string::npos) << text;
}

// Every state gauge is 0 or 1 by the flag rule, forced or not: 2 is off, 3 is on.
TEST(BridgeMetrics, StateGaugesAreTheLowBitOfTheirByte) {
  // Each entry stops just before the value; the loop adds the expected digit and the newline.
  const char* gauges[] = {
      "dralvo_outside_breaker_error{prefix=\"p\"} ",
      "dralvo_water_pressure_low_error{prefix=\"p\"} ",
      "dralvo_water_pressure_high_error{prefix=\"p\"} ",
      "dralvo_water_tube_open{prefix=\"p\",tube=\"1\"} ",
      "dralvo_room_breaker_error{prefix=\"p\",room=\"3\"} ",
      "dralvo_room_output_on{prefix=\"p\",room=\"3\",output=\"heater\"} ",
  };
  BridgeMetrics metrics("127.0.0.1:0", "p", {});
  // The same metrics take all four bytes in turn, so each gauge must go 1, 0, 0, 1; one that kept
  // an old value would fail at the second step.
  for (const auto& [byte, state] : {std::pair{3, "1"}, {0, "0"}, {2, "0"}, {1, "1"}}) {
    SCOPED_TRACE(byte);
    const auto b = static_cast<std::uint8_t>(byte);
    // The byte under test stands in the three errors (3 to 5) and in tube 1 (7); the 7 between
    // them is the temperature.
    metrics.Observe(DecodeFrame(Bytes({'C', 'H', 0, b, b, b, 7, b, 0, 0}), 0));
    // Here it stands in the breaker error (8) and the heater (12).
    metrics.Observe(DecodeFrame(Bytes({'C', 'H', 3, 20, 50, 0, 0, 0, b, 0, 0, 0, b}), 0));
    const std::string text = metrics.Text(0);
    for (const char* gauge : gauges) {
      EXPECT_NE(text.find(gauge + std::string(state) + "\n"), std::string::npos) << gauge << text;
    }
  }
}

// Each error's HELP says which error it is.
TEST(BridgeMetrics, EachErrorsHelpNamesIt) {
  BridgeMetrics metrics("127.0.0.1:0", "p", {});
  metrics.Observe(DecodeFrame(Bytes({'C', 'H', 0, 1, 1, 1, 7, 0, 0, 0}), 0));
  metrics.Observe(DecodeFrame(Room(3, 20, 50, 0), 0));
  const std::string text = metrics.Text(0);
  const std::pair<const char*, const char*> errors[] = {
      {"dralvo_outside_breaker_error", "external channel's overcurrent breaker error"},
      {"dralvo_water_pressure_low_error", "low water pressure"},
      {"dralvo_water_pressure_high_error", "high water pressure"},
      {"dralvo_room_breaker_error", "room's overcurrent breaker error"},
  };
  for (const auto& [name, words] : errors) {
    // The space after the name keeps a longer name with the same beginning from matching.
    const std::size_t help = text.find(std::string("# HELP ") + name + " ");
    ASSERT_NE(help, std::string::npos) << name << text;
    // The search is cut at the end of the HELP line, so the same words in another metric's help do
    // not count.
    EXPECT_NE(text.substr(help, text.find('\n', help) - help).find(words), std::string::npos)
        << name;
  }
  EXPECT_NE(text.find("dralvo_build_info{prefix=\"p\",version=\""), std::string::npos) << text;
}

TEST(BridgeMetrics, TheFarmStatesAlarmsByChannelAndKindStaleFlagsAndLastFrameTime) {
  BridgeMetrics metrics("127.0.0.1:0", "farm/hall1", [] { return BrokerState{}; });
  TestClock clock;
  FarmState state({}, clock);
  // The clock is not moved here: `ms` is only the frame's own time, which the last-frame timestamp
  // is made from.
  const auto take = [&](const std::string& bytes, std::int64_t ms) {
    const Frame frame = DecodeFrame(bytes, ms);
    metrics.Observe(frame);
    state.OnFrame(frame, FrameArrival{clock.MonotonicNs(), 0, std::nullopt});
  };
  take(Bytes({'C', 'H', 0, 0, 1, 0, 12, 0, 0, 0}), 1700000001000);  // low water pressure
  take(Room(3, 21, 88, 3), 1700000002500);                          // its breaker error
  // Must come before Update, which carries the stale flags over. No time has passed on the clock,
  // so the flags come from the `false` and not from age.
  state.Check(false);  // nothing can come: every value stale
  metrics.Update(state);
  const std::string text = metrics.Text(static_cast<std::int64_t>(clock.mono_ns));
  // An alarm that is not active still has its series, at 0, once its channel was heard.
  const char* lines[] = {
      "dralvo_alarm_active{prefix=\"farm/hall1\",channel=\"0\",kind=\"low_pressure\"} 1\n",
      "dralvo_alarm_active{prefix=\"farm/hall1\",channel=\"0\",kind=\"breaker\"} 0\n",
      "dralvo_alarm_active{prefix=\"farm/hall1\",channel=\"3\",kind=\"breaker\"} 1\n",
      "dralvo_alarm_active{prefix=\"farm/hall1\",channel=\"3\",kind=\"temperature_high\"} 0\n",
      "dralvo_stale{prefix=\"farm/hall1\",slot=\"0\"} 1\n",
      "dralvo_stale{prefix=\"farm/hall1\",slot=\"3\"} 1\n",
      "dralvo_last_frame_timestamp_seconds{prefix=\"farm/hall1\"} 1700000002.5\n",
      "# TYPE dralvo_alarm_active gauge\n",
  };
  for (const char* line : lines) EXPECT_NE(text.find(line), std::string::npos) << line << text;
  EXPECT_EQ(text.find("slot=\"meter\""), std::string::npos) << "never heard\n" << text;
}

TEST(BridgeMetrics, ServedOverHttpAndAcceptedByPromtool) {
  BridgeMetrics metrics("127.0.0.1:0", "farm/hall \"1\"", [] { return BrokerState{true, 0, 0}; });
  ASSERT_GT(metrics.port(), 0);
  metrics.Observe(DecodeFrame(Bytes({'C', 'H', 0, 0, 1, 0, 7, 1, 0, 0}), 1000));
  for (int room = 1; room <= 8; ++room) metrics.Observe(DecodeFrame(Room(room, 20, 90, 1), 1000));
  metrics.Observe(DecodeFrame(kMeter, 1000));
  const std::string response = Scrape(metrics.port());
  ASSERT_TRUE(response.starts_with("HTTP/1.1 200")) << response;
  const std::size_t body = response.find("\r\n\r\n");
  // Stops the test here: `npos + 4` would wrap round to 3 and send the headers to promtool.
  ASSERT_NE(body, std::string::npos);
  // The label's quotes escaped, as the text format wants them.
  EXPECT_NE(response.find("prefix=\"farm/hall \\\"1\\\"\""), std::string::npos) << response;

  // The process id keeps test runs side by side out of each other's files.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("dralvo-metrics-" + std::to_string(getpid()));
  // The unnamed stream closes at the end of this statement, so the file is complete before
  // promtool reads it.
  std::ofstream(file) << response.substr(body + 4);
  const std::string command =
      "promtool check metrics < " + file.string() + " > " + file.string() + ".out 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream out(file.string() + ".out");
  const std::string verdict((std::istreambuf_iterator<char>(out)), {});
  std::filesystem::remove(file);
  std::filesystem::remove(file.string() + ".out");
  EXPECT_EQ(status, 0) << "promtool (Debian's prometheus, scripts/setup): " << verdict;
  // Stricter than the status: a word of advice from promtool fails the test too.
  EXPECT_EQ(verdict, "");
}

TEST(BridgeMetrics, AddressesItCannotServeAreRefused) {
  // In turn: no host, a name for an address, a port above 65535, no port, no host before the
  // colon, letters after the digits, an unclosed bracket, and three numbers where IPv4 has four.
  const char* cases[] = {"9464",  "localhost:9464", "127.0.0.1:99999", "127.0.0.1:",
                         ":9464", "127.0.0.1:94a",  "[::1:9464",       "1.2.3:9464"};
  for (const char* address : cases) {
    EXPECT_THROW(BridgeMetrics(address, "p", {}), MetricsError) << address;
  }
  // Stays alive through the try block, so its port is still held when the second one asks for it.
  BridgeMetrics first("127.0.0.1:0", "p", {});
  try {
    BridgeMetrics second("127.0.0.1:" + std::to_string(first.port()), "p", {});
    // Reached only if the constructor did not throw.
    ADD_FAILURE() << "a port in use was taken";
  } catch (const MetricsError& e) {
    EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace dralvo::metrics
