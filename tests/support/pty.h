// A pseudo-terminal of 80x25 for the terminal platform's tests: slave_ is the terminal the
// program is given, master_ (non-blocking) the keyboard and screen on the other side.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace dralvo::testing {

class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TERM", "xterm", 1);
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, &size), 0);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  void TearDown() override {
    for (int fd : {master_, slave_})
      if (fd >= 0) close(fd);
  }

  int master_ = -1, slave_ = -1;
};

}  // namespace dralvo::testing
