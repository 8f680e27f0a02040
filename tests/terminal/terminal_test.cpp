// The terminal's lifetime on a pseudo-terminal: output that never blocks, the file's flags
// and the settings given back as found, and a Stop that does not wait on a terminal that
// reads nothing.
#include "terminal/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/pty.h"

namespace dralvo {
namespace {

using Clock = std::chrono::steady_clock;

class TerminalLifetime : public testing::PtyTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PtyTest::SetUp());
    ASSERT_EQ(tcgetattr(slave_, &shell_), 0);
    shell_flags_ = fcntl(slave_, F_GETFL);
  }
  // Everything the terminal has been sent so far.
  std::string Drain() {
    std::string out;
    char buffer[65536];
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) return out;
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  void ExpectShellSettingsBack() {
    termios now{};
    ASSERT_EQ(tcgetattr(slave_, &now), 0);
    EXPECT_EQ(now.c_lflag, shell_.c_lflag);
    EXPECT_EQ(now.c_iflag, shell_.c_iflag);
    EXPECT_EQ(now.c_oflag, shell_.c_oflag);
    EXPECT_EQ(fcntl(slave_, F_GETFL), shell_flags_);
  }

  termios shell_{};
  int shell_flags_ = 0;
};

TEST_F(TerminalLifetime, OutputNeverBlocksAndWhatDidNotFitStaysPending) {
  Terminal terminal(slave_, slave_);
  terminal.Start();
  EXPECT_NE(fcntl(slave_, F_GETFL) & O_NONBLOCK, 0);
  const std::string screenful(4096, 'x');
  const auto start = Clock::now();
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(terminal.Write(screenful));  // far beyond what it holds
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(terminal.OutputPending());

  // Read again, it takes the rest, in order, nothing lost.
  std::string got;
  while (terminal.OutputPending() || !got.ends_with(screenful)) {
    got += Drain();
    ASSERT_TRUE(terminal.FlushPending());
    ASSERT_LT(Clock::now() - start, std::chrono::seconds(10)) << "never drained";
  }
  got += Drain();
  EXPECT_EQ(got.size() - got.find(screenful), 64 * screenful.size());

  terminal.Stop();
  ExpectShellSettingsBack();
}

TEST_F(TerminalLifetime, StopOnATerminalThatReadsNothingEndsSoonAndStillRestores) {
  Terminal terminal(slave_, slave_);
  terminal.Start();
  for (int i = 0; i < 64; ++i) terminal.Write(std::string(4096, 'x'));
  ASSERT_TRUE(terminal.OutputPending());
  const auto start = Clock::now();
  terminal.Stop();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  ExpectShellSettingsBack();
  // Its unread output made way for the bytes that turn the modes off.
  const std::string got = Drain();
  EXPECT_NE(got.find("\x1b[?1049l"), std::string::npos);
  EXPECT_NE(got.find("\x1b[?1000l"), std::string::npos);
}

TEST_F(TerminalLifetime, SignalRestoreNeverWaitsAndGivesTheSettingsBack) {
  Terminal terminal(slave_, slave_);
  terminal.Start();
  for (int i = 0; i < 64; ++i) terminal.Write(std::string(4096, 'x'));
  const auto start = Clock::now();
  Terminal::RestoreFromSignal();
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  ExpectShellSettingsBack();
  EXPECT_NE(Drain().find("\x1b[?1049l"), std::string::npos);
  terminal.Stop();  // nothing more: given back already
  ExpectShellSettingsBack();
}

TEST_F(TerminalLifetime, SuspendGivesBackAndResumeTakesAgain) {
  Terminal terminal(slave_, slave_);
  terminal.Start();
  Drain();
  terminal.Suspend();
  ExpectShellSettingsBack();
  EXPECT_NE(Drain().find("\x1b[?1049l"), std::string::npos);
  terminal.Resume();
  termios now{};
  tcgetattr(slave_, &now);
  EXPECT_EQ(now.c_lflag & (ECHO | ICANON | ISIG), 0u);
  EXPECT_NE(Drain().find("\x1b[?1049h"), std::string::npos);
  terminal.Stop();
  ExpectShellSettingsBack();
}

TEST_F(TerminalLifetime, WithoutMouseReportingNoneIsTurnedOn) {
  Terminal terminal(slave_, slave_);
  terminal.ReportMouse(false);
  terminal.Start();
  const std::string started = Drain();
  EXPECT_EQ(started.find("\x1b[?1000h"), std::string::npos) << started;
  EXPECT_NE(started.find("\x1b[?1049h"), std::string::npos) << started;
}

}  // namespace
}  // namespace dralvo
