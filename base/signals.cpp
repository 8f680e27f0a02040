#include "base/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/posix.h"

namespace dralvo::signals {

namespace {

int g_pipe[2] = {-1, -1};
// Lock-free atomics are safe in a handler, and exchange loses no signal between the test
// and the reset.
std::atomic<int> g_came[NSIG];
std::atomic<unsigned> g_continue_count{0};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<unsigned>::is_always_lock_free);
std::atomic<RestoreFunction> g_restore{nullptr};
// While starting: the status each signal ends the program with, -1 for none.
std::atomic<int> g_exit_while_starting[NSIG];
std::atomic<bool> g_starting{false};
static_assert(std::atomic<RestoreFunction>::is_always_lock_free);

// The crash handlers run here: a stack overflow leaves no room on the thread's own stack.
alignas(16) char g_alternate_stack[64 * 1024];

struct CrashSignal {
  int signo;
  const char* what;
  // An instruction that raised it runs again after the handler returns, and faults again.
  bool recurs;
};
// clang-format off
constexpr CrashSignal kCrashSignals[] = {
    {SIGQUIT, "SIGQUIT (quit)", false},
    {SIGILL, "SIGILL (illegal instruction)", true},
    {SIGTRAP, "SIGTRAP (trap)", false},  // a breakpoint does not happen again
    {SIGABRT, "SIGABRT (aborted)", false},
    {SIGBUS, "SIGBUS (bus error)", true},
    {SIGFPE, "SIGFPE (arithmetic error)", true},
    {SIGSEGV, "SIGSEGV (invalid memory access)", true},
    {SIGSYS, "SIGSYS (bad system call)", false},  // a refused call returns, it does not recur
};
// clang-format on
constexpr std::size_t kCrashCount = sizeof kCrashSignals / sizeof kCrashSignals[0];
// "PROGRAM: ended by SIGSEGV (...)\n", made before any handler can need it.
char g_crash_lines[kCrashCount][128];

void Wake() {
  const int saved = errno;
  const char byte = 1;
  // A full pipe already wakes the poll; the byte is only a nudge.
  [[maybe_unused]] const ssize_t n = write(g_pipe[1], &byte, 1);
  errno = saved;
}

void OnSignal(int signo) {
  if (signo > 0 && signo < NSIG && g_starting.load()) {
    if (const int status = g_exit_while_starting[signo].load(); status >= 0) {
      if (const RestoreFunction restore = g_restore.load(); restore != nullptr) restore();
      _exit(status);
    }
  }
  if (signo > 0 && signo < NSIG) g_came[signo] = 1;
  if (signo == SIGCONT) ++g_continue_count;
  Wake();
}

// Error output may share the terminal's open file, which may not be draining: the line
// is written without waiting, or not at all.
void WriteWithoutWaiting(const char* line) {
  const int flags = fcntl(STDERR_FILENO, F_GETFL);
  if (flags >= 0) fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
  [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, line, std::strlen(line));
  if (flags >= 0) fcntl(STDERR_FILENO, F_SETFL, flags);
}

void OnCrashSignal(int signo, siginfo_t* info, void*) {
  // SA_RESETHAND has put the default action back already; said again for the kernels
  // that keep SIGILL's and SIGTRAP's handler.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signo, &default_action, nullptr);

  if (const RestoreFunction restore = g_restore.load(); restore != nullptr) restore();
  bool recurs = false;
  for (std::size_t i = 0; i < kCrashCount; ++i) {
    if (kCrashSignals[i].signo != signo) continue;
    WriteWithoutWaiting(g_crash_lines[i]);
    recurs = kCrashSignals[i].recurs;
  }
  // si_code > 0: the kernel's, for the instruction that faulted; 0 or less: kill, raise.
  if (recurs && info != nullptr && info->si_code > 0) return;
  // Blocked while the handler runs: it ends the program once the handler returns.
  raise(signo);
}

void Handle(int signo, struct sigaction& action) {
  if (sigaction(signo, &action, nullptr) != 0) {
    throw SetupError("cannot set up signal handling: signal " + std::to_string(signo) + ": " +
                     ErrnoText(errno));
  }
}

}  // namespace

void Install(std::string_view program, std::span<const int> caught, RestoreFunction restore) {
  if (g_pipe[0] < 0) {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
      throw SetupError("cannot set up signal handling: cannot make a pipe: " + ErrnoText(errno));
    }
    stack_t stack{};
    stack.ss_sp = g_alternate_stack;
    stack.ss_size = sizeof g_alternate_stack;
    if (sigaltstack(&stack, nullptr) != 0) {
      const int err = errno;
      close(fds[0]);
      close(fds[1]);
      throw SetupError("cannot set up signal handling: no stack for the crash handlers: " +
                       ErrnoText(err));
    }
    const std::string name(program);
    for (std::size_t i = 0; i < kCrashCount; ++i) {
      std::snprintf(g_crash_lines[i], sizeof g_crash_lines[i], "%s: ended by %s\n", name.c_str(),
                    kCrashSignals[i].what);
    }
    g_pipe[0] = fds[0];
    g_pipe[1] = fds[1];
  }
  g_restore = restore;

  struct sigaction note {};
  note.sa_handler = OnSignal;
  sigemptyset(&note.sa_mask);
  // The waits poll the pipe; every other call of the program, on any thread, goes on.
  note.sa_flags = SA_RESTART | SA_ONSTACK;
  for (const int signo : caught) Handle(signo, note);

  struct sigaction crash {};
  crash.sa_sigaction = OnCrashSignal;
  sigemptyset(&crash.sa_mask);
  crash.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  for (const CrashSignal& s : kCrashSignals) Handle(s.signo, crash);
}

void EndAtOnceWhileStarting(std::span<const ExitOn> exits) {
  for (std::atomic<int>& status : g_exit_while_starting) status = -1;
  for (const ExitOn& e : exits) {
    if (e.signo > 0 && e.signo < NSIG) g_exit_while_starting[e.signo] = e.status;
  }
  g_starting = true;
}

void Started() { g_starting = false; }

sigset_t AllButCrashSignals() {
  sigset_t set;
  sigfillset(&set);
  for (const CrashSignal& s : kCrashSignals) sigdelset(&set, s.signo);
  return set;
}

int WakeFd() { return g_pipe[0]; }

void Drain() {
  if (g_pipe[0] < 0) return;
  char buffer[64];
  while (read(g_pipe[0], buffer, sizeof buffer) > 0) {
  }
}

bool Take(int signo) {
  if (signo <= 0 || signo >= NSIG) return false;
  // Asked of every caught signal at every wait: a plain load, and the locked exchange only
  // for one that came.
  return g_came[signo].load(std::memory_order_relaxed) != 0 && g_came[signo].exchange(0) != 0;
}

void StopProcess() {
  const unsigned continued = g_continue_count.load();
  struct sigaction own {};
  struct sigaction stop_default {};
  stop_default.sa_handler = SIG_DFL;
  sigemptyset(&stop_default.sa_mask);
  sigaction(SIGTSTP, &stop_default, &own);
  raise(SIGTSTP);
  // The kernel discards SIGTSTP in a process group that no shell controls (an orphaned
  // one); SIGSTOP stops it there too. Either way the process runs on here once continued.
  if (g_continue_count.load() == continued) raise(SIGSTOP);
  sigaction(SIGTSTP, &own, nullptr);
}

}  // namespace dralvo::signals
