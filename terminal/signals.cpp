#include "terminal/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace dralvo::signals {

namespace {

int g_pipe[2] = {-1, -1};
// Lock-free atomics are safe in a handler, and exchange loses no signal between the
// test and the reset.
std::atomic<int> g_interrupt{0};
std::atomic<int> g_resize{0};
std::atomic<int> g_suspend{0};
std::atomic<int> g_continue{0};
std::atomic<unsigned> g_continue_count{0};
std::atomic<int> g_termination{0};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<unsigned>::is_always_lock_free);
RestoreFunction g_fatal_restore = nullptr;

// The crash handlers run here: a stack overflow leaves no room on the thread's own stack.
alignas(16) char g_alternate_stack[64 * 1024];

// Default action "end the program", handled in the loop, which ends with 128 + the number.
constexpr int kEndingSignals[] = {
    SIGTERM,   SIGHUP,  SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM,
    SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

struct CrashSignal {
  int signo;
  const char* line;  // written once the terminal is back
};
constexpr CrashSignal kCrashSignals[] = {
    {SIGQUIT, "dralvo: ended by SIGQUIT (quit)\n"},
    {SIGILL, "dralvo: ended by SIGILL (illegal instruction)\n"},
    {SIGTRAP, "dralvo: ended by SIGTRAP (trap)\n"},
    {SIGABRT, "dralvo: ended by SIGABRT (aborted)\n"},
    {SIGBUS, "dralvo: ended by SIGBUS (bus error)\n"},
    {SIGFPE, "dralvo: ended by SIGFPE (arithmetic error)\n"},
    {SIGSEGV, "dralvo: ended by SIGSEGV (invalid memory access)\n"},
    {SIGSYS, "dralvo: ended by SIGSYS (bad system call)\n"},
};

void Wake() {
  const int saved = errno;
  const char byte = 1;
  // A full pipe already wakes the poll; the byte is only a nudge.
  [[maybe_unused]] const ssize_t n = write(g_pipe[1], &byte, 1);
  errno = saved;
}

void OnSignal(int signo) {
  switch (signo) {
    case SIGINT: g_interrupt = 1; break;
    case SIGWINCH: g_resize = 1; break;
    case SIGTSTP: g_suspend = 1; break;
    case SIGCONT:
      g_continue = 1;
      ++g_continue_count;
      break;
    default: g_termination = signo; break;
  }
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

void OnCrashSignal(int signo) {
  if (g_fatal_restore != nullptr) g_fatal_restore();
  for (const CrashSignal& s : kCrashSignals) {
    if (s.signo == signo) WriteWithoutWaiting(s.line);
  }
  signal(signo, SIG_DFL);
  raise(signo);
}

void Handle(int signo, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_ONSTACK;
  sigaction(signo, &sa, nullptr);
}

}  // namespace

void Install(RestoreFunction restore) {
  g_fatal_restore = restore;
  if (g_pipe[0] >= 0) return;
  if (pipe(g_pipe) != 0) return;
  for (int fd : g_pipe) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  stack_t stack{};
  stack.ss_sp = g_alternate_stack;
  stack.ss_size = sizeof g_alternate_stack;
  sigaltstack(&stack, nullptr);

  for (int signo : {SIGINT, SIGWINCH, SIGTSTP, SIGCONT}) Handle(signo, OnSignal);
  for (int signo : kEndingSignals) Handle(signo, OnSignal);
  for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) Handle(signo, OnSignal);
  for (const CrashSignal& s : kCrashSignals) Handle(s.signo, OnCrashSignal);
}

int WakeFd() { return g_pipe[0]; }

void Drain() {
  if (g_pipe[0] < 0) return;
  char buffer[64];
  while (read(g_pipe[0], buffer, sizeof buffer) > 0) {
  }
}

bool TakeInterrupt() { return g_interrupt.exchange(0) != 0; }
bool TakeResize() { return g_resize.exchange(0) != 0; }
bool TakeSuspend() { return g_suspend.exchange(0) != 0; }
bool TakeContinue() { return g_continue.exchange(0) != 0; }
int TakeTermination() { return g_termination.exchange(0); }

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
