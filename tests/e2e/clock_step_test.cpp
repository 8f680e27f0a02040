// The wall clock stepped under a running monitor and bridge (libfaketime, its offset read
// from a file at every call): a step shows in the next frame's time, never in an age. Ten
// minutes ahead keeps a room fed every few hundred ms current; an hour back lets a silent
// room turn stale by its limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <regex>
#include <string>

#include "broker/test_broker.h"
#include "e2e/checks.h"
#include "e2e/harness.h"
#include "e2e/process.h"
#include "support/files.h"
#include "support/hex.h"
#include "support/sanitized.h"

namespace dralvo::e2e {
namespace {

using namespace std::chrono_literals;
using dralvo::testing::Bytes;

constexpr char kFakeTime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

std::string Room(int n, int temperature) {
  return Bytes({'C', 'H', n, temperature, 88, 0, 0, 0, 0, 0, 0, 0, 0});
}

// Seconds after local midnight, now, by the real clock.
int SecondsOfDayNow() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  return (local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec;
}

TEST(ClockStep, AStepOfTheWallClockShowsInTheTimesAndNeverInTheAges) {
  if (access(kFakeTime, R_OK) != 0) GTEST_SKIP() << "libfaketime is not installed (scripts/setup)";
  // libfaketime's clock_gettime and the sanitizer's runtime start each other up at a start:
  // now and then the program hangs there. The unsanitized build runs it.
  if (dralvo::testing::kSanitized) GTEST_SKIP() << "libfaketime beside AddressSanitizer";
  dralvo::testing::TempDir dir("dralvo-clock-step");
  const std::string offset = dir.path() + "/offset";
  const auto step = [&](const char* by) { std::ofstream(offset) << by << "\n"; };
  step("+0");
  std::ofstream(dir.path() + "/dralvo.conf") << "stale_after = 5\n";
  Options options;
  options.env["DRALVO_CONFIG"] = dir.path() + "/dralvo.conf";
  options.env["LD_PRELOAD"] = kFakeTime;
  options.env["FAKETIME_TIMESTAMP_FILE"] = offset;
  options.env["FAKETIME_NO_CACHE"] = "1";
  options.env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
  Session s(options);
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  s.SendSerial(Room(5, 21));
  ASSERT_TRUE(s.WaitForText(52, 3, "21 °C")) << s.Dump();

  // Ten minutes ahead: the next frames are dated so, and the room stays current.
  step("+600");
  s.MouseMove(53, 3);
  const std::regex hint("internal temperature in °C, ([0-9]{2}):([0-9]{2}):([0-9]{2})");
  std::smatch when;
  const auto stepped_time_shown = [&] {
    const std::string bar = s.Text(25, 30, 80);
    if (!std::regex_search(bar, when, hint)) return false;
    const int shown =
        (std::stoi(when.str(1)) * 60 + std::stoi(when.str(2))) * 60 + std::stoi(when.str(3));
    const int ahead = ((shown - SecondsOfDayNow()) % 86400 + 86400) % 86400;
    return ahead >= 590 && ahead <= 610;
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!stepped_time_shown() && std::chrono::steady_clock::now() < deadline) {
    s.SendSerial(Room(5, 22));
    s.WaitFor(stepped_time_shown, 300ms);
  }
  ASSERT_TRUE(stepped_time_shown()) << s.Dump();
  EXPECT_EQ(PcForeground(s.Cell(52, 3)), 15) << "current\n" << s.Dump();
  EXPECT_FALSE(LogHas(s, "no frame since")) << s.Dump();
  EXPECT_FALSE(LogHas(s, "Values stale")) << s.Dump();

  // An hour back, and room 5 falls silent while room 1 goes on: stale by its limit.
  step("-3600");
  const auto silent_room = [&] { return PcColour(s.Cell(52, 3).bg) == 0; };  // the stale form
  const auto back_deadline = std::chrono::steady_clock::now() + 30s;
  while (!silent_room() && std::chrono::steady_clock::now() < back_deadline) {
    s.SendSerial(Room(1, 20));
    s.WaitFor(silent_room, 400ms);
  }
  ASSERT_TRUE(silent_room()) << s.Dump();
  EXPECT_TRUE(LogHas(s, "Room 5: no frame since")) << s.Dump();
  EXPECT_EQ(PcForeground(s.Cell(24, 3)), 15) << "room 1 is current\n" << s.Dump();
  s.SendKeys("\x1b");
  EXPECT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
  ExpectTerminalGivenBack(s);
}

// The bridge on the simulator's line, its clock stepped ten minutes ahead: the frames after
// are published with the stepped time, and no value is published stale.
TEST(ClockStep, TheBridgePublishesTheSteppedTimeAndNoValueStale) {
  if (access(kFakeTime, R_OK) != 0) GTEST_SKIP() << "libfaketime is not installed (scripts/setup)";
  // libfaketime's clock_gettime and the sanitizer's runtime start each other up at a start:
  // now and then the program hangs there. The unsanitized build runs it.
  if (dralvo::testing::kSanitized) GTEST_SKIP() << "libfaketime beside AddressSanitizer";
  dralvo::testing::TestBroker broker;
  dralvo::testing::TestClient watcher(broker);
  ASSERT_TRUE(watcher.Subscribe("farm/hall1/channel/#"));
  const std::string offset = (broker.dir() / "offset").string();
  std::ofstream(offset) << "+0\n";
  const std::string settings = (broker.dir() / "dralvo.conf").string();
  std::ofstream(settings) << "stale_after = 5\n";
  Process sim({DRALVO_SIM_BINARY, "--seed", "3", "--interval", "250"});
  const std::string device = sim.FirstLine();
  ASSERT_FALSE(device.empty()) << sim.Stderr();
  Process bridge({DRALVO_BRIDGE_BINARY, "--device", device, broker.Url("farm/hall1")},
                 {{"DRALVO_CONFIG", settings},
                  {"LD_PRELOAD", kFakeTime},
                  {"FAKETIME_TIMESTAMP_FILE", offset},
                  {"FAKETIME_NO_CACHE", "1"},
                  {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}});
  ASSERT_TRUE(watcher.WaitFor([](auto& m) { return m.size() >= 3; }, 30s)) << bridge.Stderr();
  const std::size_t before = watcher.Messages().size();
  const auto real_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  std::ofstream(offset) << "+600\n";
  // Frames of two cycles dated by the stepped clock: every channel seen since.
  const auto stepped = [&](const std::vector<dralvo::testing::Message>& m) {
    std::size_t ahead = 0;
    for (std::size_t i = before; i < m.size(); ++i) {
      const std::size_t at = m[i].payload.find("\"time_ms\":");
      if (at == std::string::npos) continue;
      const long long time = std::stoll(m[i].payload.substr(at + 10));
      ahead += time - real_ms() > 590 * 1000;
    }
    return ahead >= 20;
  };
  ASSERT_TRUE(watcher.WaitFor(stepped, 30s)) << bridge.Stderr();
  const std::vector<dralvo::testing::Message> messages = watcher.Messages();
  for (std::size_t i = before; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i].payload.find("\"stale\":true"), std::string::npos)
        << messages[i].topic << " " << messages[i].payload;
  }
  bridge.Kill(SIGTERM);
  EXPECT_EQ(bridge.WaitExit(), 0) << bridge.Stderr();
}

}  // namespace
}  // namespace dralvo::e2e
