// The alarm command's runner with real commands under /bin/sh: what they are given, their
// order, their timeout, the queue and the stop.
#include "notify/alarm_command.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"

namespace dralvo::notify {
namespace {

using namespace std::chrono_literals;
using dralvo::testing::TempDir;

// Waits (up to `timeout`) for `done`, a few times a second.
template <typename Done>
bool WaitFor(Done done, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

AlarmFacts Facts(std::string event, std::string kind, int channel, std::string value = "1") {
  AlarmFacts f;
  f.event = std::move(event);
  f.kind = std::move(kind);
  f.channel = std::to_string(channel);
  f.value = std::move(value);
  f.time = "2027-01-03T10:00:00.000Z";
  f.text = "Room " + f.channel + ": " + f.kind;
  f.key = f.kind + "@" + f.channel;
  return f;
}

// A runner on `command` in a folder of its own ($D in the command), its journal kept.
struct Runner {
  explicit Runner(const std::string& command, AlarmCommand::Options o = {}) : dir("dralvo-notify") {
    o.command = "D='" + dir.path() + "'; " + command;
    o.prefix = "farm/hall1";
    if (!o.environment) o.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    o.journal = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      journal.emplace_back(line);
    };
    runner.emplace(std::move(o));
  }
  std::string Path(const std::string& name) const { return dir.path() + "/" + name; }
  bool Idle(std::uint64_t run) {
    return WaitFor([&] {
      const AlarmCommand::Counts c = runner->counts();
      return c.run >= run && c.queued == 0 && c.running == 0;
    });
  }
  std::vector<std::string> Journal() {
    std::lock_guard lock(mutex);
    return journal;
  }
  std::size_t JournalHas(const std::string& part) {
    const std::vector<std::string> all = Journal();
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [&](const auto& l) { return l.find(part) != std::string::npos; }));
  }
  TempDir dir;
  std::mutex mutex;
  std::vector<std::string> journal;
  std::optional<AlarmCommand> runner;
};

TEST(AlarmCommand, TheCommandGetsTheFactsInItsEnvironmentAloneAndNothingOfTheBridgesButZeroToTwo) {
  // A descriptor a library left open across exec, and SIGPIPE ignored, as the bridge has it.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  const auto pipe_before = ::signal(SIGPIPE, SIG_IGN);
  // And an input of the bridge's that is not /dev/null (a terminal's, say).
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  const int stdin_before = ::dup(STDIN_FILENO);
  ::dup2(input[0], STDIN_FILENO);
  Runner r(
      "tr '\\0' '\\n' < /proc/$$/environ > \"$D/env\"; "
      "echo \"$$ $(cut -d' ' -f5 /proc/$$/stat)\" > \"$D/group\"; "
      "grep -E '^Sig(Blk|Ign)' /proc/$$/status | cut -f2 > \"$D/signals\"; "
      "echo sent; printf 'bad \\033[31m' >&2; exec sleep 60");
  AlarmFacts f = Facts("raised", "temperature_high", 2, "31");
  f.limit = "28";
  // What comes from the line is only ever data: no shell sees it as words.
  f.text = "Room 2: $(touch \"$D/pwned\") `touch \"$D/pwned\"`; ' \" *";
  r.runner->Run(f);
  // Its descriptors, once it is the sleep (the shell keeps some of its own for a while).
  std::string pid;
  ASSERT_TRUE(WaitFor([&] {
    const std::vector<std::string> group = Lines(Read(r.Path("group")));
    pid = group.empty() ? "" : group[0].substr(0, group[0].find(' '));
    return !pid.empty() && Read("/proc/" + pid + "/comm") == "sleep\n";
  }));
  std::vector<std::string> fds;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + pid + "/fd"))
    fds.push_back(fd.path().filename().string());
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + pid + "/fd/0"), "/dev/null");
  r.runner->Stop();
  ::close(leaked);
  ::signal(SIGPIPE, pipe_before);
  ::dup2(stdin_before, STDIN_FILENO);
  for (const int fd : {stdin_before, input[0], input[1]}) ::close(fd);

  std::vector<std::string> env = Lines(Read(r.Path("env")));
  std::sort(env.begin(), env.end());
  EXPECT_EQ(env,
            (std::vector<std::string>{
                "DRALVO_CHANNEL=2", "DRALVO_EVENT=raised", "DRALVO_KIND=temperature_high",
                "DRALVO_LIMIT=28", "DRALVO_PREFIX=farm/hall1",
                "DRALVO_TEXT=Room 2: $(touch \"$D/pwned\") `touch \"$D/pwned\"`; ' \" *",
                "DRALVO_TIME=2027-01-03T10:00:00.000Z", "DRALVO_VALUE=31", "PATH=/usr/bin:/bin"}));
  EXPECT_FALSE(std::filesystem::exists(r.Path("pwned")));
  EXPECT_EQ(Read(r.Path("group")), pid + " " + pid + "\n") << "a process group of its own";
  // None blocked, none of signals 1 to 31 ignored (the C library keeps its own above them).
  const std::vector<std::string> signals = Lines(Read(r.Path("signals")));
  ASSERT_EQ(signals.size(), 2u);
  EXPECT_EQ(std::stoull(signals[0], nullptr, 16), 0u);
  EXPECT_EQ(std::stoull(signals[1], nullptr, 16) & 0x7fffffffu, 0u) << signals[1];
  // Its output in the journal, line by line, escaped.
  EXPECT_EQ(r.JournalHas("on-alarm raised temperature_high@2: sent"), 1u);
  EXPECT_EQ(r.JournalHas("on-alarm raised temperature_high@2 stderr: bad \\x1b[31m"), 1u);
  EXPECT_EQ(r.runner->counts().failed, 0u);
}

TEST(AlarmCommand, TheBridgesOwnDralvoVariablesAreNotPassedOn) {
  ::setenv("DRALVO_MQTT_PASSWORD_FILE", "/etc/secret", 1);
  const std::vector<std::string> env = BridgeEnvironment();
  ::unsetenv("DRALVO_MQTT_PASSWORD_FILE");
  EXPECT_EQ(
      std::count_if(env.begin(), env.end(), [](const auto& e) { return e.starts_with("DRALVO_"); }),
      0);
  EXPECT_TRUE(
      std::any_of(env.begin(), env.end(), [](const auto& e) { return e.starts_with("PATH="); }));
}

TEST(AlarmCommand, OneAlarmsCommandsRunOneAfterAnotherInOrderAndOtherAlarmsBesideThem) {
  // A breaker command waits for the temperature's, queued after all of them: it comes only
  // if it may run beside them.
  Runner r(
      "k=\"$DRALVO_KIND@$DRALVO_CHANNEL\"; mkdir \"$D/$k\" || echo \"overlap $k\" >> \"$D/log\"; "
      "echo \"$k $DRALVO_EVENT\" >> \"$D/log\"; "
      "if [ \"$k\" = breaker@3 ]; then i=0; "
      "while [ ! -e \"$D/t\" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; "
      "else touch \"$D/t\"; fi; sleep 0.05; rmdir \"$D/$k\"");
  r.runner->Run(Facts("raised", "breaker", 3));
  r.runner->Run(Facts("cleared", "breaker", 3, "0"));
  r.runner->Run(Facts("raised", "breaker", 3));
  r.runner->Run(Facts("raised", "temperature_high", 2, "31"));
  ASSERT_TRUE(r.Idle(4));
  const std::vector<std::string> log = Lines(Read(r.Path("log")));
  std::vector<std::string> breaker;
  for (const std::string& line : log)
    if (line.starts_with("breaker@3 ")) breaker.push_back(line);
  EXPECT_EQ(breaker,
            (std::vector<std::string>{"breaker@3 raised", "breaker@3 cleared", "breaker@3 raised"}))
      << "no overlap, in order";
  // The temperature's ran while the first breaker's waited for it.
  const auto at = [&](const std::string& line) { return std::find(log.begin(), log.end(), line); };
  EXPECT_LT(at("temperature_high@2 raised"), at("breaker@3 cleared"));
  EXPECT_EQ(r.runner->counts().run, 4u);
}

TEST(AlarmCommand, FailuresAreCountedTheFirstToldAndAHangingCommandsGroupEndedAfterItsTimeout) {
  AlarmCommand::Options o;
  o.timeout = 300ms;
  o.kill_after = 300ms;
  // It exits 3 when raised; it hangs, with a child of its, deaf to SIGTERM, when chattering;
  // it succeeds when cleared, leaving a child behind; it hangs and ends on SIGTERM when
  // steady.
  Runner r(
      "case \"$DRALVO_EVENT\" in raised) exit 3;; "
      "cleared) sleep 60 & echo $! > \"$D/left\"; exit 0;; "
      "steady) trap 'echo term > \"$D/term\"; exit 0' TERM; sleep 60 & wait; exit 0;; esac; "
      "trap '' TERM; sleep 60 & echo $! > \"$D/child\"; wait",
      o);
  r.runner->Run(Facts("raised", "breaker", 3));
  r.runner->Run(Facts("chattering", "breaker", 3));
  ASSERT_TRUE(r.Idle(2));
  EXPECT_EQ(r.runner->counts().failed, 2u);
  EXPECT_EQ(r.JournalHas("on-alarm raised breaker@3: exited with status 3; further failures are "
                         "counted until a command succeeds"),
            1u);
  EXPECT_EQ(r.JournalHas("still running"), 0u) << "told once";
  const auto gone = [&](const std::string& file) {
    const std::string pid = Read(r.Path(file));
    return WaitFor([&] {
      const std::string stat = Read("/proc/" + pid.substr(0, pid.size() - 1) + "/stat");
      return stat.empty() || stat.find(") Z ") != std::string::npos;
    });
  };
  EXPECT_TRUE(gone("child")) << "its group is ended with it";
  r.runner->Run(Facts("cleared", "breaker", 3, "0"));
  ASSERT_TRUE(r.Idle(3));
  EXPECT_TRUE(gone("left")) << "a command that ends takes its group with it";
  EXPECT_EQ(r.JournalHas("on-alarm cleared breaker@3: the command succeeds again (2 failures "
                         "before)"),
            1u);
  // Told afresh after a success; SIGTERM first, and a command that ends on it still failed.
  r.runner->Run(Facts("steady", "breaker", 4));
  ASSERT_TRUE(r.Idle(4));
  EXPECT_EQ(Read(r.Path("term")), "term\n");
  EXPECT_EQ(r.JournalHas("on-alarm steady breaker@4: still running after 300 ms: ended"), 1u);
  EXPECT_EQ(r.runner->counts().failed, 3u);
}

TEST(AlarmCommand, AFullQueueDropsEventsCountedAndToldOnceUntilItHasRoom) {
  AlarmCommand::Options o;
  o.queue_limit = 2;
  Runner r(
      "echo \"$DRALVO_VALUE\" >> \"$D/log\"; i=0; "
      "while [ ! -e \"$D/go\" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done",
      o);
  r.runner->Run(Facts("raised", "breaker", 3, "1"));
  ASSERT_TRUE(WaitFor([&] { return r.runner->counts().running == 1; }));
  for (const char* value : {"2", "3", "4", "5"})
    r.runner->Run(Facts("raised", "breaker", 3, value));
  EXPECT_EQ(r.runner->counts().queued, 2u);
  EXPECT_EQ(r.runner->counts().dropped, 2u);
  EXPECT_EQ(r.JournalHas("the --on-alarm queue is full (2 events)"), 1u);
  std::ofstream(r.Path("go")).put('\n');
  ASSERT_TRUE(r.Idle(3));
  EXPECT_EQ(Read(r.Path("log")), "1\n2\n3\n");
  EXPECT_EQ(r.JournalHas("the --on-alarm queue has room again (2 events dropped)"), 1u);
  EXPECT_EQ(r.runner->counts().failed, 0u);
}

TEST(AlarmCommand, AStopEndsTheRunningCommandsGroupAndDropsWhatWaitsWithoutWaitingForThem) {
  Runner r("trap '' TERM; sleep 60 & echo $! > \"$D/child\"; wait");
  r.runner->Run(Facts("raised", "breaker", 3));
  r.runner->Run(Facts("cleared", "breaker", 3, "0"));
  ASSERT_TRUE(WaitFor([&] { return !Read(r.Path("child")).empty(); }));
  const auto before = std::chrono::steady_clock::now();
  r.runner->Stop();
  // Not its 60 s, nor its timeout: the grace of a stop, with room for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_EQ(r.JournalHas("on-alarm: 1 event not run: the bridge stops"), 1u);
  EXPECT_EQ(r.runner->counts().failed, 0u) << "ended by the stop, not failed";
  const pid_t child = std::stoi(Read(r.Path("child")));
  EXPECT_TRUE(WaitFor([&] {
    const std::string stat = Read("/proc/" + std::to_string(child) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  }));
  r.runner->Run(Facts("raised", "breaker", 5));
  EXPECT_EQ(r.runner->counts().queued, 0u) << "nothing after the stop";
}

}  // namespace
}  // namespace dralvo::notify
