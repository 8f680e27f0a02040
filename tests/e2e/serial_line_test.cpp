// The serial line on pseudo-terminals as the monitor and the bridge meet them: a lost one
// whose number goes to a new terminal (a login, a window) is left alone, one behind a link
// made anew comes back, and a holder killed leaves no lock behind for the next start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "broker/test_broker.h"
#include "e2e/checks.h"
#include "e2e/harness.h"
#include "e2e/process.h"
#include "support/devpts.h"
#include "support/login_terminal.h"
#include "support/links.h"

namespace dralvo::e2e {
namespace {

using namespace std::chrono_literals;
using dralvo::testing::CookedDevice;
using dralvo::testing::ModesOf;
using dralvo::testing::PrivateDevpts;
using dralvo::testing::Repoint;
using dralvo::testing::TermiosModes;
using dralvo::testing::Unlocked;

// Room 1 at 42 °C, shown at column 24 of row 3.
const std::string kRoomFrame("CH\x01\x2A\x32\x00\x00\x00\x00\x00\x00\x00\x00", 13);


// The monitor's note, with the path when it fits the log row as it says.
std::string Note(const std::string& where, const std::string& what) {
  const std::string full = where + what;
  return full.size() <= 75 ? full : "COM1" + what;
}

// The monitor's clock has shown `seconds` more seconds: it went on serving its line (and
// would have tried to open it again as often).
bool ClockRuns(Session& s, int seconds) {
  std::set<std::string> shown;
  return s.WaitFor(
      [&] {
        const std::string clock = s.Text(1, 71, 78);
        if (clock.size() == 8 && clock[2] == ':' && clock[5] == ':') shown.insert(clock);
        return static_cast<int>(shown.size()) > seconds;
      },
      std::chrono::seconds(seconds * 5));
}

TEST(PseudoTerminalLine, TheMonitorLeavesANewTerminalWithTheLostNumberAlone) {
  PrivateDevpts devpts;
  if (!devpts.Mount()) GTEST_SKIP() << "no mount namespace for a devpts of our own";
  std::optional<PrivateDevpts::Pty> line = devpts.Open();
  ASSERT_TRUE(line);
  Options options;
  options.serial_device = line->path;
  Session s(options);
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();

  ::close(line->master);  // the simulator ends
  const std::string lost =
      Note("COM1 (" + line->path + ")", " lost: pseudo-terminal gone; not reopened");
  ASSERT_TRUE(s.WaitFor([&] { return LogShows(s, lost); })) << s.Dump();
  std::optional<PrivateDevpts::Pty> login = devpts.OpenNumbered(line->number);
  ASSERT_TRUE(login) << "no new terminal took number " << line->number;
  const int device = CookedDevice(login->path);
  const TermiosModes before = ModesOf(device);
  ASSERT_TRUE(ClockRuns(s, 3)) << s.Dump();
  EXPECT_EQ(ModesOf(device), before) << "the monitor set the new terminal up";
  EXPECT_TRUE(Unlocked(device)) << "the monitor holds the new terminal";
  // Typed on the new terminal: never a frame of the monitor's.
  const std::string typed = "ls\r";
  ASSERT_EQ(::write(login->master, typed.data(), typed.size()), ssize_t(typed.size()));
  ASSERT_TRUE(ClockRuns(s, 1)) << s.Dump();  // a second more of its passes since
  EXPECT_FALSE(LogShows(s, "ls")) << s.Dump();

  s.SendKeys("\x1b");
  EXPECT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
  ExpectTerminalGivenBack(s);
  ::close(device);
  ::close(login->master);
}

TEST(PseudoTerminalLine, BehindALinkTheMonitorFollowsOnlyALinkMadeAnew) {
  PrivateDevpts devpts;
  if (!devpts.Mount()) GTEST_SKIP() << "no mount namespace for a devpts of our own";
  const std::filesystem::path link = std::filesystem::temp_directory_path() /
                                     ("dralvo-e2e-pty-link-" + std::to_string(::getpid()));
  std::optional<PrivateDevpts::Pty> line = devpts.Open();
  ASSERT_TRUE(line);
  Repoint(link, line->path);
  Options options;
  options.serial_device = link.string();
  Session s(options);
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();

  ::close(line->master);
  const std::string lost = Note("COM1 (" + link.string() + ")", " lost: device gone; retrying");
  ASSERT_TRUE(s.WaitFor([&] { return LogShows(s, lost); })) << s.Dump();
  // The old link now leads to a new terminal of the same number: not the line.
  std::optional<PrivateDevpts::Pty> login = devpts.OpenNumbered(line->number);
  ASSERT_TRUE(login);
  const int device = CookedDevice(login->path);
  const TermiosModes before = ModesOf(device);
  ASSERT_TRUE(ClockRuns(s, 3)) << s.Dump();
  EXPECT_EQ(ModesOf(device), before) << "opened through the old link";
  EXPECT_TRUE(Unlocked(device));

  // Made anew, as a simulator started again names its new terminal: the line is back.
  Repoint(link, login->path);
  const auto plugged = std::chrono::steady_clock::now();
  bool shown = false;
  while (!shown && std::chrono::steady_clock::now() - plugged < 10s) {
    ASSERT_EQ(::write(login->master, kRoomFrame.data(), kRoomFrame.size()),
              ssize_t(kRoomFrame.size()));
    shown = s.WaitFor([&] { return s.Text(3, 24, 28) == "42 °C"; }, 300ms);
  }
  EXPECT_TRUE(shown) << s.Dump();
  EXPECT_TRUE(LogShows(s, "COM1 back")) << s.Dump();
  EXPECT_EQ(ModesOf(device).lflag & (ICANON | ECHO), 0u);

  s.SendKeys("\x1b");
  EXPECT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
  ExpectTerminalGivenBack(s);
  ::close(device);
  ::close(login->master);
  std::filesystem::remove(link);
}

TEST(PseudoTerminalLine, TheBridgeLeavesANewTerminalWithTheLostNumberAlone) {
  PrivateDevpts devpts;  // before the broker's client starts a thread
  if (!devpts.Mount()) GTEST_SKIP() << "no mount namespace for a devpts of our own";
  dralvo::testing::TestBroker broker;
  dralvo::testing::TestClient watcher(broker);
  ASSERT_TRUE(watcher.Subscribe("farm/hall1/#"));
  std::optional<PrivateDevpts::Pty> line = devpts.Open();
  ASSERT_TRUE(line);
  Process bridge({DRALVO_BRIDGE_BINARY, "--device", line->path, broker.Url("farm/hall1")});
  ASSERT_TRUE(watcher.WaitFor([](auto& m) {
    return std::any_of(m.begin(), m.end(), [](auto& message) {
      return message.topic == "farm/hall1/status" && message.payload == "online";
    });
  })) << bridge.Stderr();

  ::close(line->master);
  ASSERT_TRUE(bridge.WaitStderr("dralvo-bridge: " + line->path +
                                " lost: pseudo-terminal gone; not reopened\n"))
      << bridge.Stderr();
  std::optional<PrivateDevpts::Pty> login = devpts.OpenNumbered(line->number);
  ASSERT_TRUE(login);
  const int device = CookedDevice(login->path);
  const TermiosModes before = ModesOf(device);
  // Three times as long as the bridge once took to open the path again.
  const std::string typed = "secret\r";
  ASSERT_EQ(::write(login->master, typed.data(), typed.size()), ssize_t(typed.size()));
  EXPECT_FALSE(bridge.WaitStderr(" back", 3s)) << bridge.Stderr();
  EXPECT_EQ(ModesOf(device), before) << "the bridge set the new terminal up";
  EXPECT_TRUE(Unlocked(device)) << "the bridge holds the new terminal";
  EXPECT_EQ(watcher.Last("farm/hall1/status")->payload, "serial-lost");
  for (const auto& m : watcher.Messages()) {
    if (m.topic == "farm/hall1/alarms" && m.payload == "[]") continue;  // none, at connecting
    // Its description and its look at the prefix, at connecting: nothing of the line's.
    if (m.topic == "farm/hall1/bridge" || m.topic == "farm/hall1/bridge/probe") continue;
    // The bridge's own screen tells the loss in its log window, and nothing typed after it.
    if (m.topic == "farm/hall1/screen") {
      EXPECT_EQ(m.payload.find("secret"), std::string::npos) << m.payload;
      continue;
    }
    EXPECT_EQ(m.topic, "farm/hall1/status")
        << "published from the new terminal: " << m.topic << " " << m.payload;
  }

  bridge.Kill(SIGTERM);
  EXPECT_EQ(bridge.WaitExit(), 0) << bridge.Stderr();
  ::close(device);
  ::close(login->master);
}

// The bridge as its service runs it, as an unprivileged user (root passes an exclusive
// mark): started, killed, started again on the same line, whose master stays open.
TEST(PseudoTerminalLine, ABridgeKilledLeavesNoLockBehindForTheNextStart) {
  const char* const setpriv = "/usr/bin/setpriv";
  if (::geteuid() != 0 || ::access(setpriv, X_OK) != 0)
    GTEST_SKIP() << "needs root and setpriv to run the bridge as nobody";
  dralvo::testing::TestBroker broker;
  dralvo::testing::TestClient watcher(broker);
  ASSERT_TRUE(watcher.Subscribe("farm/hall1/frame"));
  int master = -1, slave = -1;
  char name[256] = {};
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  ::close(slave);
  const std::string path = name;
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  const auto as_nobody = [&] {
    return std::vector<std::string>{setpriv,
                                    "--reuid=nobody",
                                    "--regid=nogroup",
                                    "--clear-groups",
                                    DRALVO_BRIDGE_BINARY,
                                    "--device",
                                    path,
                                    broker.Url("farm/hall1")};
  };

  auto first = std::make_unique<Process>(as_nobody());
  if (!first->WaitStderr("dralvo-bridge: reading " + path)) {
    if (first->WaitExit(0ms) == std::optional<int>(127) ||
        first->WaitExit(0ms) == std::optional<int>(126))
      GTEST_SKIP() << "nobody cannot run the build's bridge here: " << first->Stderr();
    FAIL() << first->Stderr();
  }
  // While it runs, a second one is told who has the line.
  Process second(as_nobody());
  EXPECT_EQ(second.WaitExit(), 2);
  EXPECT_NE(second.Stderr().find("dralvo-bridge: " + path + " is busy: locked by process " +
                                 std::to_string(first->pid()) + " (dralvo-bridge)\n"),
            std::string::npos)
      << second.Stderr();

  first->Kill(SIGKILL);
  ASSERT_EQ(first->WaitExit(), std::optional<int>(128 + SIGKILL));
  first.reset();
  Process again(as_nobody());
  ASSERT_TRUE(again.WaitStderr("dralvo-bridge: reading " + path)) << again.Stderr();
  const auto started = std::chrono::steady_clock::now();
  bool published = false;
  while (!published && std::chrono::steady_clock::now() - started < 10s) {
    ASSERT_EQ(::write(master, kRoomFrame.data(), kRoomFrame.size()), ssize_t(kRoomFrame.size()));
    published = watcher.WaitFor([](auto& m) { return !m.empty(); }, 300ms);
  }
  EXPECT_TRUE(published) << again.Stderr();
  again.Kill(SIGTERM);
  EXPECT_EQ(again.WaitExit(), 0) << again.Stderr();
  ::close(master);
}

// A device path from the environment or the command line may hold anything: the messages
// quote it escaped, so that it cannot act on the terminal they are read on.
TEST(SerialLineMessages, APathWithControlBytesIsQuotedEscaped) {
  const std::string path = "/nonexistent/\x1b]0;PWNED\x07";
  const std::string quoted = "/nonexistent/\\x1b]0;PWNED\\x07";
  Options options;
  options.serial_device = path;
  Session monitor(options);
  EXPECT_EQ(monitor.WaitExit(), ExitStatus::Code(2));
  EXPECT_EQ(monitor.Stderr(), "dralvo: cannot open COM1 (" + quoted +
                                  "): no such device; set DRALVO_COM1 to the path of the serial "
                                  "device\n");
  EXPECT_EQ(monitor.RawOutput(), "") << "the terminal was touched";
  ExpectTerminalGivenBack(monitor);

  Process bridge({DRALVO_BRIDGE_BINARY, "--device", path, "mqtt://127.0.0.1/farm/hall1"});
  EXPECT_EQ(bridge.WaitExit(), 2);
  EXPECT_EQ(bridge.Stderr(), "dralvo-bridge: cannot open " + quoted + ": no such device\n");
}

}  // namespace
}  // namespace dralvo::e2e
