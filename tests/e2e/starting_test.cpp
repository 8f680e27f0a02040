// A start can always be stopped: a settings file that is not a file is refused at once,
// and a stop signal ends every program while a step of its start waits (an open that never
// returns, preloaded by e2e/open_that_blocks), with the status its loop would give and the
// shell's terminal as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/checks.h"
#include "e2e/harness.h"
#include "e2e/process.h"
#include "support/files.h"

namespace dralvo::e2e {
namespace {

using std::chrono::milliseconds;
using Environment = std::map<std::string, std::optional<std::string>>;

// Well short of the harness's wait: a program that waits on the FIFO fails.
constexpr milliseconds kAtOnce{5000};

std::string MakeFifo(const dralvo::testing::TempDir& dir) {
  const std::string path = dir.path() + "/dralvo.conf";
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
  return path;
}

// A settings file whose open waits for good in the program given this environment.
Environment OpenOfItWaits(const std::string& settings) {
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  // Preloaded ahead of the sanitizers' runtime, which would refuse to run after it.
  asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
  return {{"LD_PRELOAD", DRALVO_OPEN_THAT_BLOCKS},
          {"DRALVO_TEST_OPEN_BLOCKS", settings},
          {"ASAN_OPTIONS", asan}};
}

std::string WrittenSettings(const dralvo::testing::TempDir& dir) {
  const std::string path = dir.path() + "/dralvo.conf";
  std::ofstream(path) << "bell = true\n";
  return path;
}

TEST(Starting, AFifoAsTheMonitorsSettingsIsRefusedAtOnceSayingSo) {
  dralvo::testing::TempDir dir("dralvo-start");
  const std::string fifo = MakeFifo(dir);
  Options options;
  options.env["DRALVO_CONFIG"] = fifo;
  Session s(options);
  ASSERT_EQ(s.WaitExit(kAtOnce), ExitStatus::Code(2)) << s.Dump();
  EXPECT_EQ(s.Stderr(), "dralvo: " + fifo + " is a FIFO, not a settings file\n");
  EXPECT_FALSE(s.EverAltScreen());
  ExpectTerminalGivenBack(s);
}

TEST(Starting, AFifoAsTheBridgesSettingsIsRefusedAtOnceSayingSo) {
  dralvo::testing::TempDir dir("dralvo-start");
  const std::string fifo = MakeFifo(dir);
  Process bridge({DRALVO_BRIDGE_BINARY, "--device", dir.path() + "/none", "--config", fifo,
                  "mqtt://127.0.0.1:1/farm"});
  EXPECT_EQ(bridge.WaitExit(kAtOnce), 2);
  EXPECT_EQ(bridge.Stderr(), "dralvo-bridge: " + fifo + " is a FIFO, not a settings file\n");
}

// The monitor has not taken the terminal yet: it ends with the status of its loop, and the
// shell's modes are as they were.
TEST(Starting, AStopWhileTheMonitorsSettingsWillNotOpenEndsIt) {
  const struct {
    int signo;
    int status;
  } kCases[] = {{SIGTERM, 128 + SIGTERM}, {SIGINT, 255}, {SIGHUP, 128 + SIGHUP}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.signo);
    dralvo::testing::TempDir dir("dralvo-start");
    const std::string settings = WrittenSettings(dir);
    Options options;
    for (auto& [name, value] : OpenOfItWaits(settings)) options.env[name] = value;
    options.env["DRALVO_CONFIG"] = settings;
    Session s(options);
    ASSERT_TRUE(s.WaitFor([&] { return std::filesystem::exists(settings + ".waiting"); }))
        << s.Stderr();
    s.Kill(c.signo);
    ASSERT_EQ(s.WaitExit(), ExitStatus::Code(c.status)) << s.Stderr();
    EXPECT_FALSE(s.EverAltScreen());
    ExpectTerminalGivenBack(s);
  }
}

// The bridge's settings (--config) and the simulator's device: each stop ends it with 0.
TEST(Starting, AStopWhileTheBridgeOrTheSimulatorWaitsInItsStartEndsIt) {
  dralvo::testing::TempDir dir("dralvo-start");
  const std::string settings = WrittenSettings(dir);
  const std::string device = dir.path() + "/ttyUSB0";
  const struct {
    std::string name;
    std::vector<std::string> argv;
    std::string blocked;
  } kPrograms[] = {
      {"bridge",
       {DRALVO_BRIDGE_BINARY, "--device", device, "--config", settings, "mqtt://127.0.0.1:1/farm"},
       settings},
      {"simulator", {DRALVO_SIM_BINARY, device}, device},
  };
  for (const auto& program : kPrograms) {
    for (const int signo : {SIGTERM, SIGINT, SIGHUP}) {
      SCOPED_TRACE(program.name + " " + std::to_string(signo));
      const std::string waiting = program.blocked + ".waiting";
      std::filesystem::remove(waiting);
      Process p(program.argv, OpenOfItWaits(program.blocked));
      const auto deadline = std::chrono::steady_clock::now() + kDefaultTimeout;
      while (!std::filesystem::exists(waiting) && std::chrono::steady_clock::now() < deadline &&
             !p.WaitExit(milliseconds(20))) {
      }
      ASSERT_TRUE(std::filesystem::exists(waiting)) << p.Stderr();
      p.Kill(signo);
      EXPECT_EQ(p.WaitExit(), std::optional<int>(0)) << p.Stderr();
    }
  }
}

}  // namespace
}  // namespace dralvo::e2e
