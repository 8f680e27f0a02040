#include "terminal/terminal_devices.h"

#include <poll.h>
#include <signal.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include "base/posix.h"
#include "base/signals.h"

namespace dralvo {

namespace {
constexpr std::uint64_t kNsPerMs = 1000000u;
constexpr std::uint64_t kBellGapNs = 1000u * kNsPerMs;  // at most one bell a second
constexpr int kExitTerminalGone = 129;
// Terminal input decoded in one go: a flood of it must not hold the loop.
constexpr std::size_t kReadLimitBytes = 64 * 1024;
constexpr std::size_t kReadChunkBytes = 4096;  // what Terminal::ReadAvailable takes at most
// The kernel may fire a poll's timeout late by 0.1 % of it (0.2 ms on a frame's 201 ms of
// silence), and a busy host adds more. A source deadline further than this is waited for on
// the deadline timer (or, without one, approached in two waits, the second one this short),
// so that a silence ends a frame within a fraction of a millisecond.
constexpr std::uint64_t kFineWaitNs = 5 * kNsPerMs;

// Signals whose default action ends the program: they end it through the loop, which gives
// the terminal back first and ends with 128 + the number.
std::vector<int> EndingSignals() {
  std::vector<int> ending = {SIGTERM,   SIGHUP,  SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM,
                             SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO};
#ifdef SIGPWR
  ending.push_back(SIGPWR);
#endif
#ifdef SIGSTKFLT
  ending.push_back(SIGSTKFLT);
#endif
  for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) ending.push_back(signo);
  return ending;
}
const std::vector<int> kEndingSignals = EndingSignals();

// Ctrl-C (SIGINT) is a break, SIGTSTP and SIGCONT job control, SIGWINCH a new size; the
// crash signals give the terminal back from their handler (base/signals.h).
std::vector<int> CaughtSignals() {
  std::vector<int> caught = {SIGINT, SIGWINCH, SIGTSTP, SIGCONT};
  caught.insert(caught.end(), kEndingSignals.begin(), kEndingSignals.end());
  return caught;
}

// The ending signal that came, else 0.
int TakeEndingSignal() {
  for (const int signo : kEndingSignals) {
    if (signals::Take(signo)) return signo;
  }
  return 0;
}

}  // namespace

TerminalDevices::TerminalDevices(TextConsole& console, int input_fd, int output_fd)
    : console_(console),
      terminal_(input_fd, output_fd),
      deadline_timer_fd_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {}

TerminalDevices::~TerminalDevices() {
  if (deadline_timer_fd_ >= 0) close(deadline_timer_fd_);
}

bool TerminalDevices::ArmDeadlineTimer(std::uint64_t at_ns, std::uint64_t now_ns) {
  if (deadline_timer_fd_ < 0) return false;
  if (timer_at_ns_ == at_ns) return true;
  // Armed relative to `now_ns`, a few microseconds late at most: a time-shifting preload
  // (libfaketime) moves an absolute time it cannot tell is on the monotonic clock.
  const std::uint64_t in_ns = at_ns - now_ns;
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(in_ns / 1000000000u);
  when.it_value.tv_nsec = static_cast<long>(in_ns % 1000000000u);
  if (timerfd_settime(deadline_timer_fd_, 0, &when, nullptr) != 0) return false;
  timer_at_ns_ = at_ns;
  return true;
}

void TerminalDevices::DeadlineTimerFired() {
  std::uint64_t expirations = 0;
  // Read, or it would stay readable; a one-shot timer is disarmed once it fired.
  (void)!read(deadline_timer_fd_, &expirations, sizeof expirations);
  timer_at_ns_.reset();
}

void TerminalDevices::EndAtOnceUntilStarted() {
  static const std::vector<int> caught = [] {
    std::vector<int> ending = {SIGINT};
    ending.insert(ending.end(), kEndingSignals.begin(), kEndingSignals.end());
    return ending;
  }();
  static const std::vector<signals::ExitOn> exits = [] {
    std::vector<signals::ExitOn> e;
    for (const int signo : caught) e.push_back({signo, signo == SIGINT ? 255 : 128 + signo});
    return e;
  }();
  signals::EndAtOnceWhileStarting(exits);
  signals::Install("dralvo", caught, &Terminal::RestoreFromSignal);
}

std::uint64_t TerminalDevices::NowNs() { return MonotonicNs(); }

void TerminalDevices::Present() {
  if (!terminal_.Started()) {
    static const std::vector<int> caught = CaughtSignals();
    signals::Install("dralvo", caught, &Terminal::RestoreFromSignal);
    terminal_.Start();
    // The waits look at the signals from here on.
    signals::Started();
    shown_ = ShownScreen{};
    too_small_shown_ = false;
    bells_seen_ = console_.BellCount();
  }
  if (terminal_.OutputPending()) {
    if (!terminal_.FlushPending()) throw TerminalGone{kExitTerminalGone};
    if (terminal_.OutputPending()) return;
  }
  std::string out;
  const int width = terminal_.Width(), height = terminal_.Height();
  if (TooSmall()) {
    if (!too_small_shown_ || width != too_small_width_ || height != too_small_height_) {
      out = RenderTooSmall(width, height, terminal_.Caps(), shown_);
      too_small_shown_ = true;
      too_small_width_ = width;
      too_small_height_ = height;
    }
  } else {
    too_small_shown_ = false;
    if (NeedsRender(console_, shown_)) out = RenderConsole(console_, terminal_.Caps(), shown_);
  }
  bool bell = false;
  if (console_.BellCount() != bells_seen_) {
    bells_seen_ = console_.BellCount();
    const std::uint64_t now = NowNs();
    if (!last_bell_ns_ || now - *last_bell_ns_ >= kBellGapNs) {
      bell = true;
      last_bell_ns_ = now;
    }
  }
  if (out.empty()) {
    if (bell) terminal_.Bell();
    return;
  }
  // The bell after the picture, in the same write: one system call a pass.
  if (bell) out += terminal_.BellBytes();
  if (!terminal_.Write(out)) throw TerminalGone{kExitTerminalGone};
}

void TerminalDevices::FlushPending() {
  if (!terminal_.Started()) return;
  if (!terminal_.FlushPending()) throw TerminalGone{kExitTerminalGone};
  if (!terminal_.OutputPending()) Present();
}

std::size_t TerminalDevices::QueuedKeys() const {
  // An extended key is two bytes, the first 0; no other key byte is 0.
  return keys_.size() - static_cast<std::size_t>(std::count(keys_.begin(), keys_.end(), 0));
}

void TerminalDevices::TakeKey(std::uint8_t key, bool too_small) {
  if (scan_code_next_) {
    // An extended key's two bytes are kept or dropped together.
    scan_code_next_ = false;
    if (!dropping_key_) keys_.push_back(key);
    return;
  }
  scan_code_next_ = key == 0;
  if (too_small && key == kKeyExit) {
    // The one key the "too small" message offers. Twice: where the help screen is open
    // beneath the message, the first ESC only closes it and the second ends the monitor.
    dropping_key_ = false;
    for (int i = 0; i < 2 && QueuedKeys() < kKeyQueueKeys; ++i) keys_.push_back(key);
    return;
  }
  dropping_key_ = too_small || QueuedKeys() >= kKeyQueueKeys;
  if (!dropping_key_) keys_.push_back(key);
}

void TerminalDevices::Take(const std::vector<InputEvent>& events) {
  const bool too_small = TooSmall();
  for (const InputEvent& e : events) {
    switch (e.kind) {
      case InputEvent::Kind::Key: TakeKey(e.key, too_small); break;
      case InputEvent::Kind::Mouse:
        // Without reporting asked for, a report can only be typed or pasted: not a click.
        if (report_mouse_) mouse_.Queue(e, !too_small);
        break;
      case InputEvent::Kind::Break: throw CtrlBreak{};
    }
  }
}

void TerminalDevices::ReadTerminal() {
  if (!terminal_.Started()) return;
  for (std::size_t taken = 0; taken < kReadLimitBytes;) {
    std::string bytes;
    const Terminal::ReadResult got = terminal_.ReadAvailable(bytes, kReadLimitBytes - taken);
    if (got == Terminal::ReadResult::Gone) throw TerminalGone{kExitTerminalGone};
    if (got == Terminal::ReadResult::Nothing) break;
    taken += bytes.size();
    std::vector<InputEvent> events;
    decoder_.Feed(bytes, NowMs(), events);
    Take(events);
    // A read takes all a terminal sent at once; only a full one may have left more.
    if (bytes.size() < kReadChunkBytes) break;
  }
  ExpirePending();
}

void TerminalDevices::ExpirePending() {
  const unsigned long now = NowMs();
  if (decoder_.PendingTimeoutMs(now) == 0) {
    std::vector<InputEvent> events;
    decoder_.Expire(now, events);
    Take(events);
  }
}

void TerminalDevices::ServeSignals() {
  if (const int signo = TakeEndingSignal()) throw TerminalGone{128 + signo};
  if (signals::Take(SIGINT)) throw CtrlBreak{};
  if (signals::Take(SIGTSTP) && terminal_.Started()) {
    // As a shell expects of a full-screen program: its own screen back while stopped.
    terminal_.Suspend();
    signals::StopProcess();
  }
  if (signals::Take(SIGCONT) && terminal_.Started()) {
    // Continued (after the stop above, or one it never saw): the terminal may have been
    // reset and drawn on meanwhile.
    terminal_.Resume();
    shown_.known = false;
    too_small_shown_ = false;
    Present();
  }
  if (signals::Take(SIGWINCH) && terminal_.Started()) {
    // Whatever the terminal made of the old picture, draw it anew.
    terminal_.UpdateSize();
    shown_.known = false;
    too_small_shown_ = false;
    Present();
  }
}

bool TerminalDevices::Satisfied(Until until, bool served) const {
  switch (until) {
    case Until::Deadline: return false;
    case Until::AnyInput: return !keys_.empty() || mouse_.HasQueued() || served;
    case Until::TerminalInput: return !keys_.empty() || mouse_.HasQueued();
    case Until::Key: return !keys_.empty();
    case Until::MouseReport: return mouse_.HasQueued();
  }
  return false;
}

void TerminalDevices::Serve(std::optional<std::uint64_t> deadline_ns, Until until) {
  bool served = false;  // the frame source was served and has news for the loop
  for (;;) {
    ServeSignals();
    if (Satisfied(until, served)) return;
    std::uint64_t now = NowNs();
    if (deadline_ns && now >= *deadline_ns) return;

    // The earliest of: the wait's own end, the source's deadline (a frame's silence watched
    // out, a retry), the decoder's decision on a lone ESC.
    std::optional<std::uint64_t> wake_ns = deadline_ns;
    const auto wake_by = [&wake_ns](std::uint64_t at) {
      if (!wake_ns || at < *wake_ns) wake_ns = at;
    };
    int source_fd = -1;
    bool timed = false;  // the deadline timer wakes the wait
    if (source_ != nullptr) {
      if (const auto due = source_->ServiceDeadlineNs()) {
        if (*due <= now) {
          source_->Service(now);
          served = served || source_->HasNews();
          continue;
        }
        if (*due - now <= kFineWaitNs) {
          wake_by(*due);
        } else if (deadline_ns && *due >= *deadline_ns) {
          // The wait ends first (the clock's second): the next one looks again.
        } else if (ArmDeadlineTimer(*due, now)) {
          timed = true;
        } else {
          wake_by(*due - kFineWaitNs);
        }
      }
      source_fd = source_->WaitFd();
      if (source_fd != hung_source_fd_) hung_source_fd_ = -1;
      if (source_fd == hung_source_fd_) source_fd = -1;
    }
    const int pending_ms = decoder_.PendingTimeoutMs(static_cast<unsigned long>(now / kNsPerMs));
    if (pending_ms >= 0) wake_by(now + static_cast<std::uint64_t>(pending_ms) * kNsPerMs);
    // Whatever falls due meanwhile is looked at when the loop comes round.

    pollfd fds[5];
    nfds_t count = 0;
    const nfds_t terminal_at = count;
    fds[count++] = pollfd{terminal_.InputFd(), POLLIN, 0};
    const nfds_t signals_at = count;
    fds[count++] = pollfd{signals::WakeFd(), POLLIN, 0};
    const nfds_t source_at = count;
    if (source_fd >= 0) fds[count++] = pollfd{source_fd, POLLIN, 0};
    const bool output_pending = terminal_.OutputPending();
    const nfds_t output_at = count;
    if (output_pending) fds[count++] = pollfd{terminal_.OutputFd(), POLLOUT, 0};
    const nfds_t timer_at = count;
    if (timed) fds[count++] = pollfd{deadline_timer_fd_, POLLIN, 0};

    timespec timeout{};
    if (wake_ns) {
      const std::uint64_t wait_ns = *wake_ns - now;
      timeout.tv_sec = static_cast<time_t>(wait_ns / 1000000000u);
      timeout.tv_nsec = static_cast<long>(wait_ns % 1000000000u);
    }
    const int ready = ppoll(fds, count, wake_ns ? &timeout : nullptr, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw TerminalGone{kExitTerminalGone};
    }
    if (ready > 0 && timed && fds[timer_at].revents != 0) DeadlineTimerFired();
    if (ready > 0 && fds[signals_at].revents != 0) signals::Drain();
    if (ready > 0 && fds[terminal_at].revents != 0) ReadTerminal();
    ExpirePending();
    if (ready > 0 && output_pending && fds[output_at].revents != 0) FlushPending();
    if (ready > 0 && source_fd >= 0 && fds[source_at].revents != 0) {
      // Taken before the read, so that a line found empty was empty at least that late.
      now = NowNs();
      source_->Service(now);
      served = served || source_->HasNews();
      // Hung up or failed without data, and still offered: the source notices on its own
      // (a lost line retries on its deadline); polling it again would only spin.
      if (!(fds[source_at].revents & POLLIN) && source_->WaitFd() == source_fd)
        hung_source_fd_ = source_fd;
    }
  }
}

bool TerminalDevices::KeyWaiting() {
  ServeSignals();
  // A click read with this key is seen by this pass's click tests, which then decide.
  StepMouse();
  return !keys_.empty();
}

std::uint8_t TerminalDevices::ReadKeyByte() {
  Present();
  Serve(std::nullopt, Until::Key);
  const std::uint8_t key = keys_.front();
  keys_.pop_front();
  return key;
}

void TerminalDevices::WaitForMouseChange() {
  Present();
  if (!mouse_.HasQueued()) Serve(std::nullopt, Until::MouseReport);
  mouse_.Advance();
  mouse_asked_ = false;
}

TimeOfDay TerminalDevices::ReadClock() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Every pass reads the clock; the local time changes only with the second (a zone's
  // offset changes on a whole second too).
  if (ts.tv_sec != local_second_) {
    std::tm local{};
    localtime_r(&ts.tv_sec, &local);
    local_time_.hour = static_cast<std::uint16_t>(local.tm_hour);
    local_time_.minute = static_cast<std::uint16_t>(local.tm_min);
    local_time_.second = static_cast<std::uint16_t>(local.tm_sec);
    local_second_ = ts.tv_sec;
  }
  TimeOfDay t = local_time_;
  t.hundredths = static_cast<std::uint16_t>(ts.tv_nsec / 10000000);
  return t;
}

void TerminalDevices::StepMouse() {
  // With nothing queued a step changes nothing, and nothing new waits to be seen.
  if (!mouse_asked_ || !mouse_.HasQueued()) return;
  mouse_.Advance();
  mouse_asked_ = false;
}

void TerminalDevices::WaitMs(unsigned ms) {
  StepMouse();
  Present();
  Serve(NowNs() + ms * kNsPerMs, Until::Deadline);
}

std::uint64_t TerminalDevices::NextSecondNs() {
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  return NowNs() + (1000000000u - static_cast<std::uint64_t>(wall.tv_nsec));
}

void TerminalDevices::WaitForInput(WakeOn on) {
  StepMouse();
  Present();
  Serve(NextSecondNs(), on == WakeOn::AnyInput ? Until::AnyInput : Until::TerminalInput);
}

}  // namespace dralvo
