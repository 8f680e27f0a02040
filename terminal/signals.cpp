#include "terminal/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <csignal>

namespace dralvo::signals {

namespace {

int g_pipe[2] = {-1, -1};
// Lock-free atomics are safe in a handler, and exchange loses no signal between the
// test and the reset.
std::atomic<int> g_interrupt{0};
std::atomic<int> g_resize{0};
std::atomic<int> g_termination{0};
static_assert(std::atomic<int>::is_always_lock_free);
RestoreFunction g_fatal_restore = nullptr;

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
    default: g_termination = signo; break;
  }
  Wake();
}

void OnFatalSignal(int signo) {
  if (g_fatal_restore != nullptr) g_fatal_restore();
  signal(signo, SIG_DFL);
  raise(signo);
}

void Handle(int signo, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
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
  for (int signo : {SIGINT, SIGWINCH, SIGTERM, SIGHUP}) Handle(signo, OnSignal);
  for (int signo : {SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) Handle(signo, OnFatalSignal);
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
int TakeTermination() { return g_termination.exchange(0); }

}  // namespace dralvo::signals
