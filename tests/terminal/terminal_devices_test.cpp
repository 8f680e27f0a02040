// The terminal platform's waits: they serve the frame source whatever they wait for, end at
// once for the input they wait for, and otherwise at the wall clock's next second. A source
// byte ends the main loop's wait but not the help screen's; a source that hung up does not
// make a wait spin.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/pty.h"
#include "terminal/terminal_devices.h"

namespace dralvo {
namespace {

// A frame source that is only a pipe to wait on; Service empties it.
struct PipeSource : FrameSource {
  int WaitFd() override { return fd; }
  std::optional<std::uint64_t> ServiceDeadlineNs() override { return deadline; }
  void Service(std::uint64_t now_ns) override {
    ++services;
    served_at = now_ns;
    char bytes[64];
    while (read(fd, bytes, sizeof bytes) > 0) {
    }
    deadline.reset();
  }
  std::optional<ReceivedFrame> TakeFrame() override { return std::nullopt; }
  std::string TakeEvent() override { return {}; }
  bool HasNews() override { return news; }
  int fd = -1;
  bool news = true;  // what Service read completed a frame
  std::optional<std::uint64_t> deadline;
  int services = 0;
  std::uint64_t served_at = 0;
};

timespec Now(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return ts;
}
std::uint64_t MonotonicNs() {
  const timespec ts = Now(CLOCK_MONOTONIC);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

class TerminalWaits : public testing::PtyTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PtyTest::SetUp());
    ASSERT_EQ(pipe(serial_), 0);
    fcntl(serial_[0], F_SETFL, fcntl(serial_[0], F_GETFL) | O_NONBLOCK);
    terminal_.emplace(console_, slave_, slave_);
    source_.fd = serial_[0];
    terminal_->ServeFrames(source_);
    terminal_->Present();
  }
  void TearDown() override {
    if (terminal_) terminal_->Restore();
    for (int fd : serial_)
      if (fd >= 0) close(fd);
    PtyTest::TearDown();
  }
  void SerialByteWaits() { ASSERT_EQ(write(serial_[1], "C", 1), 1); }
  void KeyTyped() {
    ASSERT_EQ(write(master_, "a", 1), 1);
    ThroughThePty(1);
  }
  // Waits until `count` bytes written to the master wait unread on the terminal's side.
  void ThroughThePty(int count) {
    const std::uint64_t deadline = MonotonicNs() + 10000000000u;
    int unread = 0;
    while (ioctl(slave_, FIONREAD, &unread) == 0 && unread < count && MonotonicNs() < deadline) {
      usleep(1000);
    }
    ASSERT_GE(unread, count) << "bytes still in the pty";
  }
  // Starts just after a wall-clock second begins, so that a wait that ends at once ends
  // well inside it; returns that second.
  time_t StartOfASecond() {
    const timespec now = Now(CLOCK_REALTIME);
    usleep(static_cast<useconds_t>((1000000000 - now.tv_nsec) / 1000 + 20000));
    return Now(CLOCK_REALTIME).tv_sec;
  }

  TextConsole console_;
  int serial_[2] = {-1, -1};
  PipeSource source_;
  std::optional<TerminalDevices> terminal_;
};

TEST_F(TerminalWaits, ASourceByteEndsTheMainLoopsWaitAtOnceAndIsServed) {
  const time_t second = StartOfASecond();
  SerialByteWaits();
  terminal_->WaitForInput(WakeOn::AnyInput);
  EXPECT_EQ(Now(CLOCK_REALTIME).tv_sec, second) << "waited for the second";
  EXPECT_EQ(source_.services, 1);
}

// Bytes read into an open frame: the loop has nothing to do with them until it ends.
TEST_F(TerminalWaits, ASourceByteThatLeavesNoNewsIsServedButDoesNotEndTheMainLoopsWait) {
  source_.news = false;
  const time_t second = StartOfASecond();
  SerialByteWaits();
  terminal_->WaitForInput(WakeOn::AnyInput);
  EXPECT_EQ(Now(CLOCK_REALTIME).tv_sec, second + 1);
  EXPECT_EQ(source_.services, 1);
}

TEST_F(TerminalWaits, ASourceByteIsServedButDoesNotEndTheHelpScreensWait) {
  const time_t second = StartOfASecond();
  SerialByteWaits();
  terminal_->WaitForInput(WakeOn::TerminalInput);
  // Woken on the next second, not before, and not a second late.
  EXPECT_EQ(Now(CLOCK_REALTIME).tv_sec, second + 1);
  EXPECT_EQ(source_.services, 1);
}

TEST_F(TerminalWaits, AKeyEndsTheHelpScreensWaitAtOnce) {
  const time_t second = StartOfASecond();
  SerialByteWaits();
  KeyTyped();
  terminal_->WaitForInput(WakeOn::TerminalInput);
  EXPECT_EQ(Now(CLOCK_REALTIME).tv_sec, second);
  EXPECT_TRUE(terminal_->KeyWaiting());
}

TEST_F(TerminalWaits, TheSourceIsServedAtItsDeadlineInEveryWait) {
  StartOfASecond();
  const std::uint64_t due = MonotonicNs() + 50000000;  // 50 ms
  source_.deadline = due;
  terminal_->WaitMs(200);
  EXPECT_EQ(source_.services, 1);
  EXPECT_GE(source_.served_at, due);
}

TEST_F(TerminalWaits, AHungUpSourceDoesNotMakeTheWaitSpin) {
  close(serial_[1]);  // the pipe reports a hangup for ever, with nothing to read
  serial_[1] = -1;
  const time_t second = StartOfASecond();
  terminal_->WaitForInput(WakeOn::TerminalInput);
  EXPECT_EQ(Now(CLOCK_REALTIME).tv_sec, second + 1);
  EXPECT_EQ(source_.services, 1);
}

// Key bytes waiting, until none is. The terminal is read in the waits, and a wait with input
// there returns at once.
std::vector<std::uint8_t> AllKeys(TerminalDevices& t) {
  t.WaitForInput(WakeOn::TerminalInput);
  std::vector<std::uint8_t> keys;
  while (t.KeyWaiting()) keys.push_back(t.ReadKeyByte());
  return keys;
}

TEST_F(TerminalWaits, KeysBeyondWhatAPcKeyboardHoldsAreDroppedWholeKeysOnly) {
  struct Case {
    std::string typed;
    std::vector<std::uint8_t> kept;
  };
  const Case cases[] = {
      {std::string(40, 'a'), std::vector<std::uint8_t>(TerminalDevices::kKeyQueueKeys, 'a')},
      // Extended keys are two bytes each; neither byte is ever kept alone.
      {"b\x1bOP\x1bOP" + std::string(20, 'c') + "\x1bOP",
       [] {
         std::vector<std::uint8_t> k{'b', 0, 59, 0, 59};
         k.insert(k.end(), TerminalDevices::kKeyQueueKeys - 3, 'c');
         return k;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("typed " + std::to_string(c.typed.size()) + " bytes");
    ASSERT_EQ(write(master_, c.typed.data(), c.typed.size()), ssize_t(c.typed.size()));
    ThroughThePty(static_cast<int>(c.typed.size()));
    EXPECT_EQ(AllKeys(*terminal_), c.kept);
    // Room again: the next key is kept.
    ASSERT_EQ(write(master_, "z", 1), 1);
    ThroughThePty(1);
    EXPECT_EQ(AllKeys(*terminal_), std::vector<std::uint8_t>{'z'});
  }
}

}  // namespace
}  // namespace dralvo
