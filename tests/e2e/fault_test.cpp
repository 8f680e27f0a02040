// A real fault (an instruction that touches a page it may not, divides by zero, ...) with the
// terminal taken as the monitor takes it: the terminal comes back, the one line says what
// happened, and the program ends by that signal; and the signal that ends it is the fault
// itself again, at the same address, not one raised by the handler, so that a core dump
// shows where the fault was.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/checks.h"
#include "e2e/harness.h"

namespace dralvo::e2e {
namespace {

struct FaultCase {
  std::string way;  // the argument of fault_on_terminal
  int signo;
  std::string line;
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.way; }

class FaultTest : public testing::TestWithParam<FaultCase> {
 protected:
  void SetUp() override {
#if !defined(__x86_64__) && !defined(__i386__)
    if (GetParam().way == "fpe") GTEST_SKIP() << "integer division by zero traps only on x86";
#endif
  }
};

TEST_P(FaultTest, GivesTheTerminalBackSaysWhatHappenedThenDiesOfIt) {
  const FaultCase& c = GetParam();
  Options options;
  options.binary = DRALVO_FAULT_BINARY;
  options.args = {c.way};
  Session s(options);
  EXPECT_EQ(s.WaitExit(), ExitStatus::Signal(c.signo)) << s.Dump() << s.Stderr();
  EXPECT_TRUE(s.EverAltScreen()) << "the terminal was never taken";
  ExpectTerminalGivenBack(s);
  EXPECT_EQ(s.Stderr(), c.line + "\n");
}

// The program run under ptrace on a pseudo-terminal of its own: every signal it was to get,
// as the kernel describes it, in order, and how it ended.
struct Traced {
  std::vector<siginfo_t> signals;
  int status = 0;
  bool ended = false;
};

Traced RunTraced(const std::string& way) {
  Traced traced;
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return traced;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(slave, STDIN_FILENO);
    dup2(slave, STDOUT_FILENO);
    dup2(slave, STDERR_FILENO);
    close(master);
    close(slave);
    // The fault's core dump would land in the build tree.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execl(DRALVO_FAULT_BINARY, DRALVO_FAULT_BINARY, way.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(slave);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool exec_seen = false;
  while (pid > 0 && std::chrono::steady_clock::now() < deadline) {
    char buffer[4096];
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 10) > 0 && read(master, buffer, sizeof buffer) < 0) {
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != pid) continue;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      traced.status = status;
      traced.ended = true;
      break;
    }
    int deliver = WSTOPSIG(status);
    if (deliver == SIGTRAP && !exec_seen) {
      exec_seen = true;  // the stop after execl, not a signal for it
      deliver = 0;
    } else {
      siginfo_t info{};
      ptrace(PTRACE_GETSIGINFO, pid, nullptr, &info);
      traced.signals.push_back(info);
    }
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
  }
  if (pid > 0 && !traced.ended) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  close(master);
  return traced;
}

TEST_P(FaultTest, TheFaultItselfEndsItAtTheSameAddress) {
  const FaultCase& c = GetParam();
  const Traced traced = RunTraced(c.way);
  ASSERT_TRUE(traced.ended) << "still running, or never started";
  ASSERT_TRUE(WIFSIGNALED(traced.status)) << "status " << traced.status;
  EXPECT_EQ(WTERMSIG(traced.status), c.signo);
  // The fault, the handler giving the terminal back, then the same fault again.
  ASSERT_GE(traced.signals.size(), 2u);
  const siginfo_t& first = traced.signals.front();
  const siginfo_t& last = traced.signals.back();
  EXPECT_EQ(first.si_signo, c.signo);
  EXPECT_EQ(last.si_signo, c.signo);
  EXPECT_GT(first.si_code, 0) << "not a fault";
  EXPECT_GT(last.si_code, 0) << "ended by a signal sent (si_code " << last.si_code
                             << "), not by the fault";
  EXPECT_EQ(last.si_addr, first.si_addr);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    testing::Values(FaultCase{"segv", SIGSEGV, "dralvo: ended by SIGSEGV (invalid memory access)"},
                    FaultCase{"bus", SIGBUS, "dralvo: ended by SIGBUS (bus error)"},
                    FaultCase{"ill", SIGILL, "dralvo: ended by SIGILL (illegal instruction)"},
                    FaultCase{"fpe", SIGFPE, "dralvo: ended by SIGFPE (arithmetic error)"}),
    [](const auto& test) { return test.param.way; });

}  // namespace
}  // namespace dralvo::e2e
