/*
 * Runs one shell command for each alarm event, on a thread that keeps the caller from waiting.
 * Events become facts, which pass through a bounded queue under one mutex, and an eventfd wakes
 * the thread. Its loop picks what may start, spawns it, collects the output, reaps what ended and
 * enforces the deadlines. The list of running children belongs to that thread alone, so it needs
 * no lock; the queue, the counters and the failure and overflow flags are shared. Journal lines
 * are told after the mutex is released. Stopping sets a flag, wakes the thread and joins it, and
 * only then may the eventfd be closed.
 */
#include "notify/alarm_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "base/posix.h"
#include "base/signals.h"
#include "protocol/text.h"

extern char** environ;

namespace dralvo::notify {

namespace {

using Clock = std::chrono::steady_clock;

// A line of a command's output longer than this is told in pieces.
constexpr std::size_t kMaxLine = 1000;
// Without a pidfd, how often a child is asked whether it ended.
constexpr int kReapTickMs = 50;

// Whole seconds are told as seconds, all else in milliseconds: 30000 gives "30 s", 1500 gives
// "1500 ms".
std::string Duration(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
  return std::to_string(ms.count()) + " ms";
}

// sigabbrev_np gives the name without its SIG ("TERM" becomes "SIGTERM") and null for a number it
// has no name for, which is then told as a number.
std::string SignalWords(int signo) {
  const char* name = sigabbrev_np(signo);
  return name ? std::string("SIG") + name : "signal " + std::to_string(signo);
}

// A descriptor that poll finds readable once the child ends. It is -1 where the system call is
// lacking or fails, and Loop then looks every kReapTickMs instead.
int PidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by itself
#else
  (void)pid;
  return -1;
#endif
}

// Leaves -1 behind, so that closing twice does nothing; Finish counts on this, as ReadOutput may
// have closed the pipes already.
void Close(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// One started command, held in Loop's vector. It has no destructor that closes anything, so moving
// or erasing one leaves its descriptors open: Finish, or the end of Loop, has to close them.
struct AlarmCommand::Child {
  AlarmFacts facts;
  pid_t pid = -1;
  int pidfd = -1;
  int out = -1, err = -1;  // read ends, non-blocking
  std::string out_line, err_line;
  Clock::time_point deadline;                // its timeout
  std::optional<Clock::time_point> kill_at;  // SIGTERM sent: SIGKILL then
  bool timed_out = false;
  bool stopped = false;  // ended by the bridge's stop, no failure of its own
};

// Copies the strings, so the result does not change with later changes to the environment. The 7
// is the length of "DRALVO_".
std::vector<std::string> BridgeEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, "DRALVO_", 7) != 0) out.emplace_back(*e);
  }
  return out;
}

AlarmCommand::AlarmCommand(Options options, SourceClock& clock)
    : options_(std::move(options)),
      environment_(options_.environment ? *options_.environment : BridgeEnvironment()),
      facts_(clock) {
  // Made before the thread, which polls it from its first round; non-blocking, so that neither a
  // wake nor the read that clears it can hold anyone up.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  // The thread takes none of the program's signals, which its loop waits on.
  const sigset_t all = signals::AllButCrashSignals();
  sigset_t before;
  // A new thread inherits its creator's mask, so the mask is set around the creation and put back
  // on both ways out.
  pthread_sigmask(SIG_SETMASK, &all, &before);
  try {
    thread_ = std::thread([this] { Loop(); });
  } catch (...) {
    // The destructor does not run when a constructor throws, so the mask and the descriptor are
    // put right by hand.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(wake_fd_);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

AlarmCommand::~AlarmCommand() {
  // The thread must be joined before the eventfd goes, or Loop would poll a closed or reused
  // number.
  Stop();
  Close(wake_fd_);
}

void AlarmCommand::Notify(const FarmEvent& event, const FarmState& state) {
  for (AlarmFacts& facts : facts_.Of(event, state)) Run(std::move(facts));
}

void AlarmCommand::AfterRound(const FarmState& state) {
  if (std::optional<AlarmFacts> facts = facts_.AfterRound(state)) Run(std::move(*facts));
}

// Whether to tell of a full queue is decided under the lock, but told outside it, so that a slow
// journal does not hold up the command's thread.
void AlarmCommand::Run(AlarmFacts facts) {
  bool tell = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (queue_.size() >= options_.queue_limit) {
      ++counts_.dropped;
      tell = !overflow_;
      overflow_ = true;
    } else {
      queue_.push_back(std::move(facts));
    }
  }
  if (tell) {
    Tell("the --on-alarm queue is full (" + std::to_string(options_.queue_limit) +
         " events): later events are dropped, and counted, until it has room");
  }
  // Several wakes before one read add up to a single one, which is why Loop goes through the whole
  // queue and not one event per wake.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void AlarmCommand::Stop(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(mutex_);
    // The first call's grace holds. A second call, such as the destructor's after an explicit
    // stop, finds the thread joined and does nothing more.
    if (!stopping_) {
      stopping_ = true;
      grace_ = grace;
    }
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

AlarmCommand::Counts AlarmCommand::counts() const {
  std::lock_guard lock(mutex_);
  Counts counts = counts_;
  counts.queued = queue_.size();
  return counts;
}

void AlarmCommand::Tell(const std::string& line) const {
  if (options_.journal) options_.journal(line);
}

// Counts each failure but tells only the one that begins a run of them; Finish ends the run at the
// next success.
void AlarmCommand::Failed(const AlarmFacts& facts, const std::string& why) {
  bool tell = false;
  {
    std::lock_guard lock(mutex_);
    ++counts_.failed;
    ++streak_;
    tell = !failing_;
    failing_ = true;
  }
  if (tell) {
    Tell("on-alarm " + facts.event + " " + facts.key + ": " + why +
         "; further failures are counted until a command succeeds");
  }
}

bool AlarmCommand::StartChild(AlarmFacts facts, std::vector<Child>& running) {
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    // Kept before the closes, which may change errno. If the first pipe failed, both numbers are
    // still -1 and closing them has no effect.
    const int e = errno;
    for (int fd : {out[0], out[1]}) ::close(fd);
    Failed(facts, "cannot start it: " + ErrnoText(e));
    return false;
  }
  // Only our ends wait on nothing: the command writes as to any pipe.
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  ::fcntl(err[0], F_SETFL, O_NONBLOCK);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 lose close-on-exec, so the command keeps its output and error output
  // while the pipes' own descriptors vanish at exec.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // Whatever a library opened without close-on-exec stays the bridge's too.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group numbered as the child's pid, which is what lets Loop signal the
  // whole group with kill(-pid).
  posix_spawnattr_setpgroup(&attr, 0);  // a group of its own, ended whole
  sigset_t none, every;
  sigemptyset(&none);
  sigfillset(&every);
  posix_spawnattr_setsigmask(&attr, &none);      // this thread blocks them all
  posix_spawnattr_setsigdefault(&attr, &every);  // SIGPIPE, which the bridge ignores

  std::vector<std::string> environment = environment_;
  for (std::string& fact : FactsEnvironment(facts, options_.prefix))
    environment.push_back(std::move(fact));
  // Filled only after the last string is added: growing the vector of strings could move them and
  // leave these pointers dangling.
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string sh = "/bin/sh", dash_c = "-c", command = options_.command;
  char* argv[] = {sh.data(), dash_c.data(), command.data(), nullptr};

  pid_t pid = -1;
  // posix_spawn returns its error and does not set errno. It speaks only of /bin/sh: a command the
  // shell cannot find shows up later, as exit status 127.
  const int spawned = posix_spawn(&pid, sh.c_str(), &actions, &attr, argv, envp.data());
  // Started or not, our copies of the write ends are closed below: a read end reports its end only
  // when no writer is left.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(out[0]);
    ::close(err[0]);
    Failed(facts, "cannot start /bin/sh: " + ErrnoText(spawned));
    return false;
  }
  Child child;
  child.facts = std::move(facts);
  child.pid = pid;
  child.pidfd = PidFd(pid);
  child.out = out[0];
  child.err = err[0];
  child.deadline = Clock::now() + options_.timeout;
  running.push_back(std::move(child));
  std::lock_guard lock(mutex_);
  ++counts_.run;
  return true;
}

namespace {

// What `fd` has now, told line by line; at its end, the rest, and the descriptor closed.
void ReadOutput(int& fd, std::string& line, const std::string& prefix,
                const std::function<void(const std::string&)>& tell) {
  char buffer[4096];
  for (;;) {
    // A descriptor already closed counts as at its end, so later rounds may call this again
    // without harm.
    const ssize_t n = fd < 0 ? 0 : ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // An empty pipe is no end: the unfinished line stays in `line` for the next call. Other read
      // errors are taken as the end.
      const bool ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      if (ended) {
        if (!line.empty()) tell(prefix + Printable(line));
        line.clear();
        Close(fd);
      }
      return;
    }
    line.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = line.find('\n')) != std::string::npos || line.size() > kMaxLine;) {
      // 2500 bytes without a newline are told as two pieces of 1000, and 500 stay for what
      // follows. A newline is dropped with its line, hence cut + 1.
      const std::size_t cut = end == std::string::npos ? kMaxLine : end;
      tell(prefix + Printable(line.substr(0, cut)));
      line.erase(0, end == std::string::npos ? cut : cut + 1);
    }
  }
}

}  // namespace

// Called once the child is reaped: drains and closes its pipes, then settles success or failure
// from its status.
void AlarmCommand::Finish(Child& child, int status) {
  const std::function<void(const std::string&)> tell = [this](const std::string& l) { Tell(l); };
  const std::string name = "on-alarm " + child.facts.event + " " + child.facts.key;
  // Whatever it wrote before it ended; a process of its that got away writes no more.
  ReadOutput(child.out, child.out_line, name + ": ", tell);
  ReadOutput(child.err, child.err_line, name + " stderr: ", tell);
  Close(child.out);
  Close(child.err);
  Close(child.pidfd);
  if (child.stopped) return;
  std::string why;
  // Tested before the status, so a command that answers the timeout's SIGTERM by exiting with 0
  // still counts as failed.
  if (child.timed_out) {
    why = "still running after " + Duration(options_.timeout) + ": ended";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    why = "exited with status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    why = "ended by " + SignalWords(WTERMSIG(status));
  }
  if (!why.empty()) {
    Failed(child.facts, why);
    return;
  }
  std::uint64_t failed = 0;
  {
    std::lock_guard lock(mutex_);
    // A success is news only after a failure. After three failures the journal has the first one,
    // and now "3 failures before".
    if (!failing_) return;
    failing_ = false;
    failed = std::exchange(streak_, 0);
  }
  Tell("on-alarm " + child.facts.event + " " + child.facts.key + ": the command succeeds again (" +
       std::to_string(failed) + (failed == 1 ? " failure" : " failures") + " before)");
}

void AlarmCommand::Loop() {
  std::vector<Child> running;
  std::optional<Clock::time_point> stop_by;
  for (;;) {
    std::vector<AlarmFacts> start;
    std::size_t dropped_at_stop = 0;
    std::uint64_t dropped_since = 0;
    bool had_room = false;
    {
      std::lock_guard lock(mutex_);
      // Runs once, as stop_by is set here. Nothing starts afterwards: the queue is emptied and Run
      // refuses new events.
      if (stopping_ && !stop_by) {
        stop_by = Clock::now() + grace_;
        dropped_at_stop = queue_.size();
        queue_.clear();
        for (Child& child : running) {
          child.stopped = true;
          ::kill(-child.pid, SIGTERM);
          child.kill_at = stop_by;
        }
      }
      // In their order, each once no command of its alarm runs or waits before it.
      std::set<std::string> busy;
      for (const Child& child : running) busy.insert(child.facts.key);
      for (auto it = queue_.begin();
           it != queue_.end() && running.size() + start.size() < kMaxRunning;) {
        // A failed insert means that the alarm is busy, so the event keeps its place. With A, A, B
        // queued and nothing running, A and B start and the second A waits.
        if (busy.insert(it->key).second) {
          start.push_back(std::move(*it));
          it = queue_.erase(it);
        } else {
          ++it;
        }
      }
      // Ends only with an empty queue, not at the first free place, so that a queue hovering at
      // its limit does not fill the journal. Only drops since the last such notice are told.
      if (overflow_ && queue_.empty()) {
        overflow_ = false;
        had_room = true;
        dropped_since = counts_.dropped - dropped_told_;
        dropped_told_ = counts_.dropped;
      }
      // Includes those about to start, so that they do not vanish from the counts between the
      // queue and the spawn; the end of the round corrects it for any that failed.
      counts_.running = running.size() + start.size();
    }
    if (dropped_at_stop > 0) {
      Tell("on-alarm: " + std::to_string(dropped_at_stop) +
           (dropped_at_stop == 1 ? " event" : " events") + " not run: the bridge stops");
    }
    if (had_room) {
      Tell("the --on-alarm queue has room again (" + std::to_string(dropped_since) +
           (dropped_since == 1 ? " event" : " events") + " dropped)");
    }
    for (AlarmFacts& facts : start) StartChild(std::move(facts), running);
    if (stop_by && running.empty()) break;

    // Wait for the wake, a child's end, its output or the next deadline.
    std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}};
    std::optional<Clock::time_point> next = stop_by;
    bool tick = false;
    for (const Child& child : running) {
      fds.push_back({child.pidfd, POLLIN, 0});  // negative: poll skips it
      fds.push_back({child.out, POLLIN, 0});
      fds.push_back({child.err, POLLIN, 0});
      tick = tick || child.pidfd < 0;
      const Clock::time_point due = child.kill_at ? *child.kill_at : child.deadline;
      if (!next || due < *next) next = due;
    }
    int wait_ms = -1;
    if (next) {
      // Rounded up: with 0.4 ms left, rounding down would give 0 and poll would spin until the
      // deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
      // A deadline already past becomes 0, since a negative wait means forever to poll; the hour's
      // cap keeps the value within an int.
      wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 3600 * 1000));
    }
    if (tick && (wait_ms < 0 || wait_ms > kReapTickMs)) wait_ms = kReapTickMs;
    if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) {
      Tell("on-alarm: poll failed: " + ErrnoText(errno));
      ::usleep(kReapTickMs * 1000);  // and again: the commands still need watching
    }
    std::uint64_t count = 0;
    // Sets the counter back to zero, or poll would return at once from then on. Events are queued
    // before their wake is written, so one cleared here is found in the next round.
    [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);

    const std::function<void(const std::string&)> tell = [this](const std::string& l) { Tell(l); };
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < running.size();) {
      Child& child = running[i];
      const std::string name = "on-alarm " + child.facts.event + " " + child.facts.key;
      ReadOutput(child.out, child.out_line, name + ": ", tell);
      ReadOutput(child.err, child.err_line, name + " stderr: ", tell);
      // Zeroed, because waitid also returns 0 when the child has not ended; si_pid then tells the
      // two apart.
      siginfo_t info{};
      // Still a zombie, its pid its own: the group's stragglers end with it.
      if (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == child.pid) {
        ::kill(-child.pid, SIGKILL);
        int status = 0;
        ::waitpid(child.pid, &status, 0);
        // The group was killed first, so its remaining members do not keep writing to the pipes
        // that this drains.
        Finish(child, status);
        running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
        // No step forward: after the erase, the next child stands at this index.
        continue;
      }
      if (child.kill_at && now >= *child.kill_at) {
        ::kill(-child.pid, SIGKILL);
        // With the default times, SIGTERM goes out at 30 s, SIGKILL at 32 s and again every 2 s
        // until the child is reaped.
        child.kill_at = now + options_.kill_after;  // and again, should it not end
      } else if (!child.kill_at && now >= child.deadline) {
        child.timed_out = true;
        ::kill(-child.pid, SIGTERM);
        child.kill_at = now + options_.kill_after;
      }
      ++i;
    }
    {
      std::lock_guard lock(mutex_);
      counts_.running = running.size();
    }
    if (stop_by && now >= *stop_by) {
      // Not waited for any longer: SIGKILL is on its way, and the bridge ends.
      for (Child& child : running) {
        ::kill(-child.pid, SIGKILL);
        Close(child.out);
        Close(child.err);
        Close(child.pidfd);
      }
      break;
    }
  }
  // Children left at the end of the grace are no longer watched, so they are not reported as
  // running.
  std::lock_guard lock(mutex_);
  counts_.running = 0;
}

}  // namespace dralvo::notify
