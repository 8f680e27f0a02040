// The bridge's alarm command (--on-alarm, on_alarm in the settings): a command of the
// administrator's, run for every event a person is told of (notify/alarm_facts.h) with the
// event's facts in its environment, to mail, push or page someone.
//
// It runs apart from the frames: the loop only queues an event, and a thread of its own
// starts the commands and watches them. The command line is the administrator's own
// setting, run by /bin/sh -c; the event's facts (which come from the line) are only ever in
// the environment, never in the command line. Each command runs in a process group of its
// own, with /dev/null as its input, its output and error output line by line to the
// journal, and no descriptor of the bridge's but 0 to 2; it is ended (SIGTERM to its group,
// then SIGKILL) once it runs longer than its timeout, and its whole group ends with it.
//
// At most one command runs for each alarm: the events of one alarm run in their order, one
// after the other, and those of different alarms side by side (up to kMaxRunning). Events
// wait in a bounded queue; one that finds it full is dropped and counted. Failures (a
// command that cannot start, exits with another status than 0, or is ended by a signal or
// its timeout) are counted; the first of a run of them is told, and the next success.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/bridge_loop.h"
#include "core/farm_state.h"
#include "core/line_frame_source.h"
#include "notify/alarm_facts.h"

namespace dralvo::notify {

class AlarmCommand final : public BridgeNotifier {
 public:
  static constexpr std::size_t kQueueLimit = 64;
  static constexpr std::size_t kMaxRunning = 4;
  static constexpr std::chrono::milliseconds kDefaultTimeout{30 * 1000};
  // After SIGTERM, how long a command has to end before SIGKILL.
  static constexpr std::chrono::milliseconds kKillAfter{2000};
  // How long a stop waits for the commands it ended.
  static constexpr std::chrono::milliseconds kStopGrace{300};

  struct Options {
    std::string command;  // for /bin/sh -c
    std::string prefix;   // DRALVO_PREFIX
    std::chrono::milliseconds timeout = kDefaultTimeout;
    std::chrono::milliseconds kill_after = kKillAfter;
    std::size_t queue_limit = kQueueLimit;
    // One line each, printable; called on the command's thread.
    std::function<void(std::string_view)> journal;
    // The environment the facts are added to, "NAME=value" each: the bridge's own without
    // its DRALVO_ variables (BridgeEnvironment) unless given.
    std::optional<std::vector<std::string>> environment;
  };

  struct Counts {
    std::uint64_t run = 0;      // commands started
    std::uint64_t failed = 0;   // could not start, exited with another status, or were ended
    std::uint64_t dropped = 0;  // events that found the queue full
    std::size_t queued = 0;     // waiting now
    std::size_t running = 0;    // running now (or about to start)
  };

  // Starts the command's thread. Throws std::system_error when it cannot.
  explicit AlarmCommand(Options options, SourceClock& clock = SystemClock());
  ~AlarmCommand() override;  // Stop()
  AlarmCommand(const AlarmCommand&) = delete;
  AlarmCommand& operator=(const AlarmCommand&) = delete;

  // The loop's events: queued, never waited for.
  void Notify(const FarmEvent& event, const FarmState& state) override;
  void AfterRound(const FarmState& state) override;
  // One event's command, queued behind those before it.
  void Run(AlarmFacts facts);

  // Ends what runs (SIGTERM to each group, SIGKILL to those still there after `grace`), drops
  // what waits (told), and ends the thread. Once only; later events are dropped.
  void Stop(std::chrono::milliseconds grace = kStopGrace);

  Counts counts() const;

 private:
  struct Child;
  void Loop();
  void Tell(const std::string& line) const;
  bool StartChild(AlarmFacts facts, std::vector<Child>& running);
  void Finish(Child& child, int status);
  void Failed(const AlarmFacts& facts, const std::string& why);

  Options options_;
  std::vector<std::string> environment_;
  FactsOfEvents facts_;  // the loop's thread's
  int wake_fd_ = -1;     // an eventfd: a new event or the stop

  mutable std::mutex mutex_;
  std::deque<AlarmFacts> queue_;
  Counts counts_;
  bool stopping_ = false;
  std::chrono::milliseconds grace_{};
  bool failing_ = false;      // the last command failed: told, and the next failures only counted
  std::uint64_t streak_ = 0;  // failures since the last success
  bool overflow_ = false;     // dropped since the queue last emptied: told once
  std::uint64_t dropped_told_ = 0;

  std::thread thread_;
};

// The bridge's environment for the command: `environ` without the variables that start
// with DRALVO_, so that those the command sees are the event's alone.
std::vector<std::string> BridgeEnvironment();

}  // namespace dralvo::notify
