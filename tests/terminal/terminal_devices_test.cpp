// Which input ends the terminal platform's waits: a waiting serial byte ends WaitForInput,
// only keys and the mouse end WaitForTerminalInput. The help screen leaves the serial line
// unread; with the first kind of wait every byte there would wake it at once, again and
// again.
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "terminal/terminal_devices.h"

namespace dralvo {
namespace {

// A serial line that is only a descriptor to wait on.
struct PipeLine : SerialLine {
  void SerialOpen(std::uint16_t, std::uint8_t) override {}
  void SerialSetDivisor(std::uint16_t) override {}
  bool SerialDataReady() override { return false; }
  std::uint8_t SerialReadByte() override { return 0; }
  int WaitFd() const override { return fd; }
  int fd = -1;
};

class TerminalWaits : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TERM", "xterm", 1);
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, &size), 0);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    ASSERT_EQ(pipe(serial_), 0);
    terminal_.emplace(console_, slave_, slave_);
    line_.fd = serial_[0];
    terminal_->WatchSerial(line_);
    terminal_->Present();
  }
  void TearDown() override {
    if (terminal_) terminal_->Restore();
    for (int fd : {master_, slave_, serial_[0], serial_[1]})
      if (fd >= 0) close(fd);
  }
  void SerialByteWaits() { ASSERT_EQ(write(serial_[1], "C", 1), 1); }
  void KeyTyped() { ASSERT_EQ(write(master_, "a", 1), 1); }

  TextConsole console_;
  int master_ = -1, slave_ = -1;
  int serial_[2] = {-1, -1};
  PipeLine line_;
  std::optional<TerminalDevices> terminal_;
};

TEST_F(TerminalWaits, SerialByteEndsWaitForInputAtOnce) {
  SerialByteWaits();
  EXPECT_EQ(terminal_->WaitForInput(100), 0u);
}

TEST_F(TerminalWaits, SerialByteDoesNotEndWaitForTerminalInput) {
  SerialByteWaits();
  EXPECT_EQ(terminal_->WaitForTerminalInput(100), 100u);
}

TEST_F(TerminalWaits, KeyEndsWaitForTerminalInputAtOnce) {
  SerialByteWaits();
  KeyTyped();
  usleep(20000);  // the key through the pty
  EXPECT_EQ(terminal_->WaitForTerminalInput(1000), 0u);
  EXPECT_TRUE(terminal_->KeyWaiting());
}

// Key bytes waiting, until none is.
std::vector<std::uint8_t> AllKeys(TerminalDevices& t) {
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
    usleep(20000);  // through the pty
    EXPECT_EQ(AllKeys(*terminal_), c.kept);
    // Room again: the next key is kept.
    ASSERT_EQ(write(master_, "z", 1), 1);
    usleep(20000);
    EXPECT_EQ(AllKeys(*terminal_), std::vector<std::uint8_t>{'z'});
  }
}

}  // namespace
}  // namespace dralvo
