// The monitor inside a real tmux whose window is larger than the screen. tmux-256color has no
// bce, yet tmux fills a line scrolled into a region with the current background across the
// window's whole width: a scroll sent with a coloured pen would paint beyond column 80. tmux
// keeps such a fill out of capture-pane, so the window is read as a client of the server
// shows it, on the harness's terminal.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/process.h"
#include "e2e/serial_pty.h"

namespace dralvo::e2e {
namespace {

constexpr const char* kTmux = "/usr/bin/tmux";
constexpr int kWidth = 100, kHeight = 30;  // the window; tmux's status line is row 31

// A tmux server of the test's own, on a socket in a directory of its own, with no
// configuration read; ended with the test whatever happened, its socket removed (a server
// that ends leaves it behind).
class PrivateTmux {
 public:
  PrivateTmux() {
    char dir[] = "/tmp/dralvo-tmux-XXXXXX";
    if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = dir;
    socket_ = dir_ + "/socket";
  }
  ~PrivateTmux() {
    Run({"kill-server"});
    unlink(socket_.c_str());
    rmdir(dir_.c_str());
  }
  PrivateTmux(const PrivateTmux&) = delete;
  PrivateTmux& operator=(const PrivateTmux&) = delete;

  // A tmux command run on this server; its exit code, nullopt when it did not end in time.
  std::optional<int> Run(std::vector<std::string> command) const {
    command.insert(command.begin(), {kTmux, "-S", socket_});
    Process tmux(command);
    return tmux.WaitExit();
  }

  // A client that starts the server with one window running `command`, on a Session.
  Options Client(std::vector<std::string> command) const {
    Options o;
    o.binary = kTmux;
    o.args = {"-S", socket_, "-f", "/dev/null", "new-session"};
    o.args.insert(o.args.end(), command.begin(), command.end());
    o.columns = kWidth;
    o.rows = kHeight + 1;
    o.env["TMUX"] = std::nullopt;  // a test run inside tmux starts a server of its own all the same
    return o;
  }

 private:
  std::string dir_, socket_;
};

// The first cell right of column 80 or below row 25 of the window that is not a blank in
// the terminal's own colours, or "".
std::string ColouredBeyondTheScreen(const Session& s) {
  for (int row = 1; row <= kHeight; ++row)
    for (int column = 1; column <= kWidth; ++column) {
      if (row <= 25 && column <= 80) continue;
      const ScreenCell c = s.Cell(column, row);
      if (c.glyph != " " || c.bg != -1 || c.reverse)
        return "(" + std::to_string(column) + ", " + std::to_string(row) + ") shows \"" + c.glyph +
               "\" bg " + std::to_string(c.bg) + (c.reverse ? " reverse" : "");
    }
  return "";
}

TEST(InsideTmux, LogScrollsInAWiderWindowLeaveEverythingBeyondTheScreenUncoloured) {
  ASSERT_EQ(access(kTmux, X_OK), 0) << kTmux << " is missing: scripts/setup installs tmux";
  SerialPty line;
  PrivateTmux tmux;
  Options o = tmux.Client({"env", "TERM=tmux-256color", "DRALVO_COM1=" + line.path, DRALVO_BINARY});
  o.serial_device = line.path;
  Session s(o);
  const milliseconds kTimeout{15000};  // two programs between the test and the screen
  ASSERT_TRUE(s.WaitForMainScreen(kTimeout)) << s.Dump();
  ASSERT_EQ(ColouredBeyondTheScreen(s), "") << s.Dump();

  // Four lines fill the log window; each one after them scrolls it. Long lines that differ
  // from each other in every column, so that scrolling them costs less than drawing them.
  for (int i = 1; i <= 7; ++i) {
    std::string note = "note " + std::to_string(i) + ":";
    while (note.size() < 70) note += static_cast<char>('a' + (note.size() * 7 + i) % 26);
    line.Write(note);
    const int row = std::min(19 + i, 23);
    ASSERT_TRUE(s.WaitForText(4, row, note, kTimeout)) << s.Dump();
    EXPECT_EQ(ColouredBeyondTheScreen(s), "") << "after " << note << "\n" << s.Dump();
  }

  // The scrolled screen is the one a full repaint draws: away behind the "too small"
  // message, then back.
  const Snapshot scrolled = TakeSnapshot(s);
  s.Resize(60, 20);
  ASSERT_TRUE(s.WaitFor([&] { return s.Text(1, 1, 6) == "dralvo"; }, kTimeout)) << s.Dump();
  s.Resize(kWidth, kHeight + 1);
  EXPECT_TRUE(s.WaitFor([&] { return Differences(TakeSnapshot(s), scrolled).empty(); }, kTimeout))
      << Differences(TakeSnapshot(s), scrolled) << s.Dump();
  EXPECT_EQ(ColouredBeyondTheScreen(s), "") << s.Dump();

  // ESC, sent straight into the window, ends the monitor, its window and so the client
  // (whose exit status says only how it learnt that the server had ended).
  ASSERT_EQ(tmux.Run({"send-keys", "Escape"}), 0);
  EXPECT_NE(s.WaitExit(kTimeout), ExitStatus{}) << "the monitor did not end on ESC\n" << s.Dump();
}

}  // namespace
}  // namespace dralvo::e2e
