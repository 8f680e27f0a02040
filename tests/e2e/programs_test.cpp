// What the three programs share, tried with the real binaries: outside input quoted in a
// message never reaches the terminal as a control character or a sequence, yet stays
// recognisable, escaped; the exit codes of the convention; and signal handling that cannot
// be set up ends each program with a message instead of leaving it without its handlers.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/checks.h"
#include "e2e/harness.h"
#include "e2e/process.h"
#include "support/files.h"
#include "support/sanitized.h"

namespace dralvo::e2e {
namespace {

using namespace std::chrono_literals;

// Bytes that act on a terminal, and how a message must show them.
struct Hostile {
  std::string name;
  std::string bytes;
  std::string escaped;
};
const Hostile kHostile[] = {
    {"title", "\x1b]0;PWNED\x07", "\\x1b]0;PWNED\\x07"},  // sets the window's title
    {"clear", "\x1b[2J", "\\x1b[2J"},                     // clears the screen
    {"carriage_return", "a\rb", "a\\x0db"},               // writes over the line
    {"c1_csi", "\x9b\x32J", "\\x9b2J"},                   // an 8-bit CSI, then "2J"
};

// Every byte of `text` below 0x20 other than the line end, or from 0x7F to 0x9F, with its
// offset; empty when there is none.
std::string ControlBytes(const std::string& text) {
  std::string found;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\n') || (byte >= 0x7F && byte <= 0x9F)) {
      found += " " + Hex(std::string(1, text[i])) + " at " + std::to_string(i);
    }
  }
  return found;
}

struct Ran {
  std::optional<int> status;
  std::string error_output;
};

Ran RunProcess(std::vector<std::string> argv,
               std::map<std::string, std::optional<std::string>> env = {}) {
  Process p(std::move(argv), std::move(env));
  Ran ran;
  ran.status = p.WaitExit();
  ran.error_output = p.Stderr();
  return ran;
}

// The monitor on a terminal of its own; the shell must have it back whatever happened.
Ran RunMonitor(std::map<std::string, std::optional<std::string>> env) {
  Options options;
  options.env = std::move(env);
  Session s(options);
  const ExitStatus exit = s.WaitExit();
  ExpectTerminalGivenBack(s);
  Ran ran;
  if (exit.kind == ExitStatus::Kind::kExited) ran.status = exit.value;
  ran.error_output = s.Stderr();
  return ran;
}

// Each place where a program quotes outside input: how it is run with `hostile` there.
struct Place {
  std::string name;
  int status;
  std::function<Ran(const std::string& hostile, const std::string& dir)> run;
};

void PrintTo(const Place& p, std::ostream* out) { *out << p.name; }

const std::string kBrokerUrl = "mqtt://127.0.0.1:1/farm";  // never reached: refused before

std::vector<Place> Places() {
  const std::string sim = DRALVO_SIM_BINARY;
  const std::string bridge = DRALVO_BRIDGE_BINARY;
  return {
      {"SimReplayedLine", 2,
       [sim](const std::string& hostile, const std::string& dir) {
         const std::string file = dir + "/recording.log";
         std::ofstream(file, std::ios::binary) << hostile << " LOG 41\n";
         return RunProcess({sim, "--replay", file});
       }},
      {"SimReplayedFileName", 2,
       [sim](const std::string& hostile, const std::string& dir) {
         return RunProcess({sim, "--replay", dir + "/" + hostile});
       }},
      {"SimOptionValue", 1,
       [sim](const std::string& hostile, const std::string&) {
         return RunProcess({sim, "--seed", hostile});
       }},
      {"SimDevice", 2,
       [sim](const std::string& hostile, const std::string& dir) {
         return RunProcess({sim, dir + "/" + hostile});
       }},
      {"BridgeOptionValue", 1,
       [bridge](const std::string& hostile, const std::string&) {
         return RunProcess({bridge, "--port", hostile, kBrokerUrl});
       }},
      {"BridgeUrl", 1,
       [bridge](const std::string& hostile, const std::string&) {
         return RunProcess({bridge, "--device", "/dev/null", kBrokerUrl + "/" + hostile});
       }},
      {"MonitorBrokerUrl", 2,
       [](const std::string& hostile, const std::string&) {
         return RunMonitor({{"DRALVO_COM1", kBrokerUrl + "/" + hostile}});
       }},
      {"MonitorMouseSetting", 2,
       [](const std::string& hostile, const std::string&) {
         return RunMonitor({{"DRALVO_MOUSE", hostile}});
       }},
      {"MonitorRecordingFolder", 2,
       [](const std::string& hostile, const std::string& dir) {
         return RunMonitor({{"DRALVO_RECORD", dir + "/" + hostile}});
       }},
  };
}

class QuotedInputTest : public testing::TestWithParam<Place> {};

TEST_P(QuotedInputTest, ReachesStandardErrorEscapedAndRecognisable) {
  const Place& place = GetParam();
  for (const Hostile& h : kHostile) {
    SCOPED_TRACE(h.name);
    dralvo::testing::TempDir dir("dralvo-e2e-quoted");
    const Ran ran = place.run(h.bytes, dir.path());
    EXPECT_EQ(ran.status, std::optional<int>(place.status)) << ran.error_output;
    EXPECT_EQ(ControlBytes(ran.error_output), "") << Hex(ran.error_output);
    EXPECT_NE(ran.error_output.find(h.escaped), std::string::npos) << ran.error_output;
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, QuotedInputTest, testing::ValuesIn(Places()),
                         [](const auto& test) { return test.param.name; });

// A program started with standard input and output on a pseudo-terminal, standard error
// read back, and only four descriptors allowed: the three it has and one more, which the
// dynamic loader and the serial device need, so that the signals' pipe cannot be made.
struct Starved {
  std::optional<int> status;
  std::string error_output;
  std::optional<termios> modes;  // the terminal's, after it ended
};

Starved RunWithFourDescriptors(const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env) {
  Starved result;
  int master = -1, slave = -1, err[2] = {-1, -1};
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 || pipe(err) != 0) return result;
  std::vector<std::string> strings = args;
  std::vector<char*> argv;
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    dup2(slave, STDIN_FILENO);
    dup2(slave, STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close_range(3, ~0u, 0);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    const rlimit four{4, 4};
    setrlimit(RLIMIT_NOFILE, &four);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(err[1]);
  // Refused at once, or ended: a program that runs on instead is killed, not waited for.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buffer[4096];
  for (;;) {
    pollfd p{err[0], POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      const ssize_t n = read(err[0], buffer, sizeof buffer);
      if (n <= 0) break;
      result.error_output.append(buffer, static_cast<std::size_t>(n));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      if (pid > 0) kill(pid, SIGKILL);
      break;
    }
  }
  close(err[0]);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  }
  termios modes{};
  if (tcgetattr(master, &modes) == 0) result.modes = modes;
  close(slave);
  close(master);
  return result;
}

// UndefinedBehaviorSanitizer reads an object's type through a pipe of its own: with no
// descriptor for that pipe it takes a program's virtual calls for faults.
using dralvo::testing::kSanitized;

TEST(SignalSetup, APipeThatCannotBeMadeEndsEachProgramWithAMessage) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  int serial_master = -1, serial_slave = -1;
  char serial_path[256] = {};
  ASSERT_EQ(openpty(&serial_master, &serial_slave, serial_path, nullptr, nullptr), 0);
  close(serial_slave);
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {"dralvo", {DRALVO_BINARY, "1"}, "dralvo: "},
      {"dralvo-sim", {DRALVO_SIM_BINARY}, "dralvo-sim: "},
      {"dralvo-bridge",
       {DRALVO_BRIDGE_BINARY, "--device", serial_path, kBrokerUrl},
       "dralvo-bridge: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Starved ran =
        RunWithFourDescriptors(c.args, {{"DRALVO_COM1", serial_path}, {"TERM", "xterm"}});
    EXPECT_EQ(ran.status, std::optional<int>(2)) << ran.error_output;
    EXPECT_EQ(ran.error_output,
              c.line + "cannot set up signal handling: cannot make a pipe: too many open files\n");
    // Refused before the terminal was taken: the shell's modes are as they were.
    ASSERT_TRUE(ran.modes.has_value());
    EXPECT_TRUE(ran.modes->c_lflag & ECHO);
    EXPECT_TRUE(ran.modes->c_lflag & ICANON);
  }
  close(serial_master);
}

TEST(SimulatorStop, EachStopSignalCutsItsSilenceShortAndEndsItWithZero) {
  for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signo));
    Process sim({DRALVO_SIM_BINARY, "--interval", "60000"});
    const std::string device = sim.FirstLine();
    ASSERT_FALSE(device.empty()) << sim.Stderr();
    const int line = open(device.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(line, 0);
    // Its first frame begins: a minute of silence follows it.
    pollfd p{line, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 10000), 1);
    sim.Kill(signo);
    EXPECT_EQ(sim.WaitExit(10s), std::optional<int>(0)) << sim.Stderr();
    EXPECT_EQ(sim.Stderr(), "");
    close(line);
  }
}

}  // namespace
}  // namespace dralvo::e2e
