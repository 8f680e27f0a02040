// The monitor when its devices go away: a serial adapter pulled and plugged back behind
// the same path, the terminal killed or closed under it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "e2e/checks.h"
#include "e2e/harness.h"
#include "support/links.h"

namespace dralvo::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// A serial adapter as the test holds it: the master side of a pseudo-terminal, whose
// slave the monitor opens by path. Closing the master is pulling the plug.
struct Adapter {
  Adapter() {
    int slave = -1;
    char name[256];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) ADD_FAILURE() << "openpty";
    close(slave);  // the monitor opens it by name
    // Not inherited by the monitor: its copy would keep the adapter plugged in.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    path = name;
  }
  ~Adapter() { Unplug(); }
  void Unplug() {
    if (master >= 0) close(master);
    master = -1;
  }
  void Send(std::string_view bytes) const {
    EXPECT_EQ(write(master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  int master = -1;
  std::string path;
};

using dralvo::testing::Repoint;


TEST(Reliability, UnpluggedAdapterIsReadAgainOnceBackBehindItsPath) {
  const std::filesystem::path link = std::filesystem::temp_directory_path() /
                                     ("dralvo-e2e-adapter-" + std::to_string(getpid()));
  auto first = std::make_unique<Adapter>();
  Repoint(link, first->path);
  Options options;
  options.serial_device = link.string();
  Session s(options);
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  first->Send("before");
  ASSERT_TRUE(s.WaitFor([&] { return LogShows(s, "before"); })) << s.Dump();

  // The link goes with the device, as udev removes it; another pseudo-terminal may take
  // the old device's name meanwhile.
  first->Unplug();
  std::filesystem::remove(link);
  const std::string where = "COM1 (" + link.string() + ")";
  // The whole note in one row of the log: the path when it fits, else the port alone.
  const std::string lost = where + " lost: device gone; retrying";
  ASSERT_TRUE(s.WaitFor([&] {
    return LogShows(s, lost.size() <= 75 ? lost : "COM1 lost: device gone; retrying");
  })) << s.Dump();
  s.Pump(std::chrono::milliseconds(1200));  // a retry or so finds nothing there
  ASSERT_EQ(s.WaitExit(std::chrono::milliseconds(0)), ExitStatus{}) << "ended without its line";

  Adapter second;
  Repoint(link, second.path);
  const auto plugged = Clock::now();
  // Bytes sent before the monitor has the device open again are dropped with the
  // device's old input, so the frame goes out until it shows: room 1 at 42 °C. It tries
  // about once a second; the deadline leaves room for a busy machine.
  bool shown = false;
  while (!shown && Clock::now() - plugged < std::chrono::seconds(10)) {
    second.Send(std::string("CH\x01\x2A\x32\x00\x00\x00\x00\x00\x00\x00\x00", 13));
    shown = s.WaitFor([&] { return s.Text(3, 24, 28) == "42 °C"; }, std::chrono::milliseconds(300));
  }
  EXPECT_TRUE(shown) << "no frame within 10 s of the replug\n" << s.Dump();
  EXPECT_TRUE(LogShows(s, "COM1 back")) << s.Dump();

  s.SendKeys("\x1b");
  EXPECT_EQ(s.WaitExit(), ExitStatus::Code(0));
  ExpectTerminalGivenBack(s);
  std::filesystem::remove(link);
}

TEST(Reliability, TerminationGivesTheTerminalBack) {
  for (int signo : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(signo));
    Session s;
    ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
    ASSERT_EQ(s.MouseMode(), VTERM_PROP_MOUSE_MOVE);
    s.Kill(signo);
    // SIGINT is Ctrl-Break: 255, as Ctrl-C typed.
    EXPECT_EQ(s.WaitExit(), ExitStatus::Code(signo == SIGINT ? 255 : 128 + signo));
    ExpectTerminalGivenBack(s);
  }
}

TEST(Reliability, FatalSignalGivesTheTerminalBackThenKills) {
  Session s;
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  s.Kill(SIGQUIT);
  EXPECT_EQ(s.WaitExit(), ExitStatus::Signal(SIGQUIT));
  ExpectTerminalGivenBack(s);
}

TEST(Reliability, ClosedTerminalEndsTheProgramAtOnce) {
  Session s;
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  s.CloseTerminal();
  // Gone without a key: it neither waits for one nor spins on the dead terminal.
  EXPECT_EQ(s.WaitExit(), ExitStatus::Code(129));
}

}  // namespace
}  // namespace dralvo::e2e
