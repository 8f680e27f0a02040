#include "terminal/terminal.h"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "terminal/terminfo_caps.h"

namespace dralvo {

namespace {

// Mouse reporting: clicks, motion with a button held, any motion, SGR coordinates. Turned
// off in the reverse order.
constexpr std::string_view kMouseOn = "\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1006h";
constexpr std::string_view kMouseOff = "\x1b[?1006l\x1b[?1003l\x1b[?1002l\x1b[?1000l";

// At Stop, how long the terminal may take to read what is pending: each wait for room
// ends after kExitStepMs without progress, all of them after kExitBudgetMs.
constexpr int kExitStepMs = 250;
constexpr int kExitBudgetMs = 1000;

// The PC console's echo of Ctrl-Break, written raw: one carriage return, one line feed.
constexpr std::string_view kCaretC = "^C\r\n";

// Writes without waiting; on a terminal that takes nothing, drops its unread output once
// (it is of no use now) and tries again. Async-signal-safe.
void WriteOrGiveUp(int fd, const char* bytes, std::size_t length) {
  bool flushed = false;
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = write(fd, bytes + done, length - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !flushed) {
      tcflush(fd, TCOFLUSH);
      flushed = true;
    } else {
      return;  // gone or stuck: the settings still matter
    }
  }
}

// The shell's settings at once (never waiting for output to drain), without the input
// that came meanwhile (mouse reports), and the file's flags as they were. Async-signal-safe.
void GiveBackSettings(int input_fd, int output_fd, const termios& saved, int saved_flags) {
  tcsetattr(input_fd, TCSANOW, &saved);
  tcflush(input_fd, TCIFLUSH);
  if (saved_flags >= 0) fcntl(output_fd, F_SETFL, saved_flags);
}

// What RestoreFromSignal needs, prepared by Start: plain storage, no allocation there.
struct SignalRestore {
  std::atomic<bool> active{false};
  int input_fd = -1, output_fd = -1;
  int saved_flags = -1;
  termios saved{};
  char bytes[512] = {};
  std::size_t length = 0;
};
SignalRestore g_signal_restore;
static_assert(std::atomic<bool>::is_always_lock_free);

bool IsUtf8Codeset(std::string_view codeset) {
  std::string lower;
  for (char c : codeset) {
    if (c != '-' && c != '_') lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return lower == "utf8";
}

}  // namespace

GlyphMode DetectGlyphMode() {
  if (!IsUtf8Codeset(nl_langinfo(CODESET))) return GlyphMode::AsciiWithLineDrawing;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term).starts_with("linux")) {
    // The kernel console takes UTF-8 only in its UTF-8 mode.
    std::ifstream utf8_mode("/sys/module/vt/parameters/default_utf8");
    char mode = 0;
    if (!(utf8_mode >> mode) || (mode != '1' && mode != 'Y')) return GlyphMode::AsciiWithLineDrawing;
  }
  return GlyphMode::Utf8;
}

Terminal::Terminal(int input_fd, int output_fd) : input_fd_(input_fd), output_fd_(output_fd) {}

Terminal::~Terminal() { Stop(); }

void Terminal::LoadCaps() {
  const TerminfoCaps t = LoadTerminfoCaps(output_fd_, DetectGlyphMode());
  caps_ = t.caps;
  terminfo_columns_ = t.entry_columns;
  terminfo_lines_ = t.entry_lines;
  auto_margins_ = t.auto_margins;
  deferred_wrap_ = t.deferred_wrap;
  bell_ = t.bell_bytes;
  has_alternate_screen_ = !t.enter_alternate.empty() && !t.leave_alternate.empty();
  enter_alternate_ = t.enter_alternate;
  leave_alternate_ = t.leave_alternate;
  enable_line_drawing_ = t.enable_line_drawing;
}

std::string Terminal::LeavingBytes(Leave leave) const {
  // Mouse reporting off even when it was not turned on: harmless, and a terminal left in
  // it by someone else is cured too.
  std::string out = std::string(kMouseOff) + caps_.exit_line_drawing + caps_.sgr0;
  // A render cut short may have left a scroll region set: all rows again, however many the
  // terminal has by then (this also makes the cursor's place unknown, so before any move).
  out += caps_.reset_scroll_region;
  if (leave == Leave::CaretC && !has_alternate_screen_) {
    // The picture stays; the line below it is fresh, or a line feed on the last row makes one.
    out += height_ > kRows ? caps_.move(kRows, 0) : caps_.move(height_ - 1, 0) + "\n";
  } else {
    // After sgr0, so that the cleared screen has the terminal's own colours.
    out += caps_.clear_all;
  }
  out += caps_.show_cursor + leave_alternate_;
  if (leave == Leave::CaretC) out += kCaretC;
  return out;
}

void Terminal::UpdateSize() {
  winsize ws{};
  if (ioctl(output_fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    width_ = ws.ws_col;
    height_ = ws.ws_row;
  } else if (terminfo_columns_ > 0 && terminfo_lines_ > 0) {
    width_ = terminfo_columns_;
    height_ = terminfo_lines_;
  } else {
    width_ = kColumns;
    height_ = kRows;
  }
  caps_.rows = height_;
  caps_.columns = width_;
  caps_.last_cell_scrolls = auto_margins_ && !deferred_wrap_ && width_ == kColumns && height_ == kRows;
}

void Terminal::Start() {
  if (started_) return;
  if (g_signal_restore.active.load()) throw std::logic_error("a terminal is already started");
  termios saved{};
  if (tcgetattr(input_fd_, &saved) != 0) {
    throw std::runtime_error("dralvo: standard input and output must be a terminal");
  }
  LoadCaps();
  UpdateSize();
  // The shell shares the open file: its flags are given back as found.
  saved_flags_ = fcntl(output_fd_, F_GETFL);

  g_signal_restore.input_fd = input_fd_;
  g_signal_restore.output_fd = output_fd_;
  g_signal_restore.saved = saved;
  g_signal_restore.saved_flags = saved_flags_;
  const std::string leaving = LeavingBytes(Leave::Cleared);
  g_signal_restore.length = std::min(leaving.size(), sizeof g_signal_restore.bytes);
  std::memcpy(g_signal_restore.bytes, leaving.data(), g_signal_restore.length);
  started_ = true;
  suspended_ = false;
  pending_.clear();
  TakeModes();
}

void Terminal::TakeModes() {
  termios raw = g_signal_restore.saved;
  raw.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
  raw.c_oflag &= ~OPOST;
  raw.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;

  g_signal_restore.active.store(true);
  // At once, never waiting for output to drain; what was typed before is not for us.
  tcsetattr(input_fd_, TCSANOW, &raw);
  tcflush(input_fd_, TCIFLUSH);
  // A terminal that stops reading must not stop the program: what it does not take now
  // stays pending.
  if (saved_flags_ >= 0) fcntl(output_fd_, F_SETFL, saved_flags_ | O_NONBLOCK);
  Write(enter_alternate_ + enable_line_drawing_ + caps_.hide_cursor +
        (report_mouse_ ? std::string(kMouseOn) : std::string()));
}

void Terminal::Stop(Leave leave) {
  if (!started_) return;
  started_ = false;
  if (suspended_) {
    suspended_ = false;
    return;  // given back already
  }
  GiveBack(LeavingBytes(leave));
}

void Terminal::Suspend() {
  if (!started_ || suspended_) return;
  suspended_ = true;
  GiveBack(LeavingBytes(Leave::Cleared));
}

void Terminal::Resume() {
  if (!started_) return;
  suspended_ = false;
  pending_.clear();  // the whole screen is drawn again
  UpdateSize();
  TakeModes();
}

void Terminal::GiveBack(const std::string& leaving) {
  if (!g_signal_restore.active.exchange(false)) {
    pending_.clear();  // a signal handler gave it back already
    return;
  }
  pending_ += leaving;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExitBudgetMs);
  bool gone = false;
  while (!pending_.empty()) {
    if (!FlushPending()) {
      gone = true;
      break;
    }
    if (pending_.empty()) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{output_fd_, POLLOUT, 0};
    // No room for a whole step: it is not reading.
    if (poll(&p, 1, static_cast<int>(std::min<long long>(kExitStepMs, left.count()))) == 0) break;
  }
  if (!gone && !pending_.empty()) {
    // What is left of the leaving bytes goes out alone, after the terminal's unread
    // output has been discarded.
    const std::size_t unsent = std::min(pending_.size(), leaving.size());
    WriteOrGiveUp(output_fd_, pending_.data() + pending_.size() - unsent, unsent);
  }
  pending_.clear();
  GiveBackSettings(input_fd_, output_fd_, g_signal_restore.saved, saved_flags_);
}

void Terminal::RestoreFromSignal() {
  if (!g_signal_restore.active.exchange(false)) return;
  WriteOrGiveUp(g_signal_restore.output_fd, g_signal_restore.bytes, g_signal_restore.length);
  GiveBackSettings(g_signal_restore.input_fd, g_signal_restore.output_fd, g_signal_restore.saved,
                   g_signal_restore.saved_flags);
}

bool Terminal::Write(std::string_view bytes) {
  pending_ += bytes;
  return FlushPending();
}

bool Terminal::FlushPending() {
  std::size_t done = 0;
  bool gone = false;
  while (done < pending_.size()) {
    const ssize_t n = write(output_fd_, pending_.data() + done, pending_.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;  // the rest when the terminal has room
    } else {
      gone = true;
      break;
    }
  }
  pending_.erase(0, done);
  return !gone;
}

void Terminal::Bell() { Write(bell_); }

Terminal::ReadResult Terminal::ReadAvailable(std::string& into, std::size_t limit) {
  pollfd p{input_fd_, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0 || p.revents == 0) return ReadResult::Nothing;
  if (p.revents & POLLNVAL) return ReadResult::Gone;
  char buffer[4096];
  const ssize_t n = read(input_fd_, buffer, std::min(limit, sizeof buffer));
  if (n > 0) {
    into.append(buffer, static_cast<std::size_t>(n));
    return ReadResult::Data;
  }
  // Reads never wait in raw mode, so 0 alone would mean "nothing yet"; after poll said
  // readable (or hung up) it is the end of input.
  if (n == 0) return ReadResult::Gone;
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return ReadResult::Nothing;
  return ReadResult::Gone;
}

}  // namespace dralvo
