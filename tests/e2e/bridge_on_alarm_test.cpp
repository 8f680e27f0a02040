// dralvo-bridge --on-alarm as its users run it: the real bridge on a pseudo-terminal's line,
// a real mosquitto on 127.0.0.1, a command of the test's own.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "broker/test_broker.h"
#include "e2e/process.h"
#include "e2e/serial_pty.h"
#include "support/files.h"
#include "support/hex.h"
#include "support/http.h"
#include "support/links.h"

namespace dralvo::e2e {
namespace {

using namespace std::chrono_literals;
using dralvo::testing::Bytes;
using dralvo::testing::Eventually;
using dralvo::testing::Message;
using dralvo::testing::TempDir;
using dralvo::testing::TestBroker;
using dralvo::testing::TestClient;

// A 13-byte room frame: the room number is the third byte, the temperature the fourth and the
// breaker the ninth. A breaker of 1 raises an alarm without any limit being configured, which the
// later tests use to start their command.
std::string Room(int n, int temperature, int breaker = 0) {
  return Bytes({'C', 'H', n, temperature, 88, 0, 0, 0, breaker, 0, 0, 0, 0});
}

// A file that cannot be opened reads as an empty string, so callers can poll for a file, or a
// /proc entry, that may not be there.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The watcher's subscription also brings other topics, such as the status, so the number of
// messages alone would not tell how many frames were published.
std::size_t Frames(const std::vector<Message>& messages) {
  std::size_t n = 0;
  for (const Message& m : messages) n += m.topic == "farm/hall1/frame";
  return n;
}

// The bridge on `line` with `settings` and `command`, and a watcher of its frames.
struct Bridged {
  // Returns once the bridge has reported itself online. The subscription comes before the bridge
  // starts, so that this report is not missed.
  Bridged(const std::string& settings, const std::string& command)
      : dir("dralvo-on-alarm"), watcher(broker) {
    // The temporary stream closes at the end of the statement, so the settings are complete on
    // disk before the bridge starts.
    std::ofstream(dir.path() + "/dralvo.conf") << settings;
    EXPECT_TRUE(watcher.Subscribe("farm/hall1/#"));
    // The command is prefixed with an assignment of D, through which it finds the test's folder.
    // Port 0 lets the system pick a free port for the metrics, which avoids clashes between tests
    // running side by side.
    bridge.emplace(std::vector<std::string>{DRALVO_BRIDGE_BINARY, "--device", line.path, "--config",
                                            dir.path() + "/dralvo.conf", "--metrics", "127.0.0.1:0",
                                            "--on-alarm", "D='" + dir.path() + "'; " + command,
                                            broker.Url("farm/hall1")});
    EXPECT_TRUE(watcher.WaitFor([](const std::vector<Message>& m) {
      for (const Message& x : m)
        if (x.topic == "farm/hall1/status" && x.payload == "online") return true;
      return false;
    })) << bridge->Stderr();
  }
  std::string Path(const std::string& name) const { return dir.path() + "/" + name; }
  // Writes a frame and waits until it is published.
  bool Frame(const std::string& bytes) {
    // Counted before the write: a frame published right after it would otherwise be taken as an
    // old one, and the wait would time out.
    const std::size_t before = Frames(watcher.Messages());
    line.Write(bytes);
    return watcher.WaitFor([&](const std::vector<Message>& m) { return Frames(m) > before; }, 10s);
  }
  // Learns the port from the bridge's own note on stderr: the searched text is 36 characters long,
  // and stoi stops at the first character after the digits. Gives an empty string while the note
  // is not there yet, so a caller can poll.
  std::string Metrics() {
    const std::string notes = bridge->Stderr();
    const std::size_t at = notes.find("serving metrics at http://127.0.0.1:");
    if (at == std::string::npos) return "";
    const int port = std::stoi(notes.substr(at + 36));
    return dralvo::testing::HttpBody(dralvo::testing::HttpGet(port, "/metrics"));
  }
  // Declaration order matters. The watcher is built from the broker, and the bridge, declared
  // last, is destroyed first, while its line, folder and broker still exist. It is optional
  // because it can start only in the constructor's body, after the settings are written.
  TestBroker broker;
  TempDir dir;
  SerialPty line;
  TestClient watcher;
  std::optional<Process> bridge;
};

TEST(BridgeOnAlarm, ALimitCrossedAndItsEndRunTheCommandRaisedThenClearedWithTheRoomsChannel) {
  // With a range of 14 to 28, the first frame at 20 logs nothing, 31 raises the alarm and the
  // second 20 clears it. The cleared line carries the new value, 20, with the limit that had been
  // crossed, 28.
  Bridged b("[hyphae]\ntemperature = [14, 28]\n",
            "echo \"$DRALVO_EVENT $DRALVO_CHANNEL $DRALVO_KIND $DRALVO_VALUE $DRALVO_LIMIT "
            "$DRALVO_PREFIX $DRALVO_TEXT\" >> \"$D/log\"; echo told");
  ASSERT_TRUE(b.Frame(Room(2, 20))) << b.bridge->Stderr();
  ASSERT_TRUE(b.Frame(Room(2, 31))) << b.bridge->Stderr();
  ASSERT_TRUE(b.Frame(Room(2, 20))) << b.bridge->Stderr();
  // The literals are split after \xb0 because a hex escape takes in every hex digit that follows,
  // and the C of the unit is one.
  const std::string want =
      "raised 2 temperature_high 31 28 farm/hall1 Room 2: 31 \xc2\xb0"
      "C above 28 \xc2\xb0"
      "C\n"
      "cleared 2 temperature_high 20 28 farm/hall1 Room 2: temperature in range\n";
  EXPECT_TRUE(Eventually([&] { return Read(b.Path("log")) == want; }, 20s))
      << Read(b.Path("log")) << b.bridge->Stderr();
  // What the command prints turns up in the bridge's stderr, behind the event it ran for.
  EXPECT_TRUE(b.bridge->WaitStderr("dralvo-bridge: on-alarm cleared temperature_high@2: told"))
      << b.bridge->Stderr();
  b.bridge->Kill(SIGTERM);
  EXPECT_EQ(b.bridge->WaitExit(), 0) << b.bridge->Stderr();
}

TEST(BridgeOnAlarm, AHangingCommandStopsNoFrameAndIsEndedAfterItsTimeout) {
  // The shell records its own process id, then ignores SIGTERM, which the sleep inherits. A polite
  // request alone thus cannot end the command.
  Bridged b("on_alarm_timeout = 4\n", "echo $$ > \"$D/pid\"; trap '' TERM; sleep 60");
  ASSERT_TRUE(b.Frame(Room(3, 20, 1))) << b.bridge->Stderr();
  ASSERT_TRUE(Eventually([&] { return !Read(b.Path("pid")).empty(); }, 20s)) << b.bridge->Stderr();
  const std::string pid = Read(b.Path("pid"));
  // The id was read with its newline, which is cut off here. A zombie, state Z after the name in
  // parentheses, has ended and merely awaits its parent, so it does not count as running.
  const auto running = [&] {
    const std::string stat = Read("/proc/" + pid.substr(0, pid.size() - 1) + "/stat");
    return !stat.empty() && stat.find(") Z ") == std::string::npos;
  };
  // While it hangs, every frame is published as it comes: all of them before its end.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(b.Frame(Room(4, 20 + i))) << b.bridge->Stderr();
  EXPECT_TRUE(running()) << "the frames waited for the command";
  EXPECT_TRUE(b.bridge->WaitStderr(
      "dralvo-bridge: on-alarm raised breaker@3: still running after 4 s: ended", 20s))
      << b.bridge->Stderr();
  EXPECT_TRUE(Eventually([&] { return !running(); }, 20s));
  std::string metrics;
  // Polled, since the counter may follow the process's end by a moment. A command ended by its
  // timeout counts as a failure, and the total stays at 1 because room 4's frames raise no alarm.
  EXPECT_TRUE(Eventually(
      [&] {
        metrics = b.Metrics();
        return metrics.find("dralvo_alarm_command_failures_total{prefix=\"farm/hall1\"} 1") !=
               std::string::npos;
      },
      20s))
      << metrics;
  EXPECT_NE(metrics.find("dralvo_alarm_commands_total{prefix=\"farm/hall1\"} 1"), std::string::npos)
      << metrics;
  b.bridge->Kill(SIGTERM);
  EXPECT_EQ(b.bridge->WaitExit(), 0) << b.bridge->Stderr();
}

TEST(BridgeOnAlarm, SigtermWhileACommandRunsEndsTheBridgeAtOnceAndTheCommandWithIt) {
  // The recorded id is that of the background sleep, not of the shell that waits for it. Its end
  // shows that the command's children go too, and not just the shell.
  Bridged b("", "trap '' TERM; sleep 60 & echo $! > \"$D/pid\"; wait");
  ASSERT_TRUE(b.Frame(Room(3, 20, 1))) << b.bridge->Stderr();
  // Without this wait the signal could arrive before the command has started, and the test would
  // prove nothing about a running one.
  ASSERT_TRUE(Eventually([&] { return !Read(b.Path("pid")).empty(); }, 20s)) << b.bridge->Stderr();
  b.bridge->Kill(SIGTERM);
  // Well before the command's own 30 s timeout, let alone its 60 s.
  EXPECT_EQ(b.bridge->WaitExit(10s), 0) << b.bridge->Stderr();
  EXPECT_NE(b.bridge->Stderr().find("dralvo-bridge: stopped after "), std::string::npos)
      << b.bridge->Stderr();
  const std::string pid = Read(b.Path("pid"));
  // The sleep may outlive the bridge's exit by a moment, so its end is polled for; gone from /proc
  // or a zombie both count.
  EXPECT_TRUE(Eventually(
      [&] {
        const std::string stat = Read("/proc/" + pid.substr(0, pid.size() - 1) + "/stat");
        return stat.empty() || stat.find(") Z ") != std::string::npos;
      },
      20s))
      << "the command's group ends with the bridge";
}

}  // namespace
}  // namespace dralvo::e2e
