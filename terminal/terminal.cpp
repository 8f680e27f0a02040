#include "terminal/terminal.h"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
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

// What RestoreFromSignal needs, prepared by Start: plain storage, no allocation there.
struct SignalRestore {
  std::atomic<bool> active{false};
  int input_fd = -1, output_fd = -1;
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
  const std::string& enter_alternate = t.enter_alternate;
  const std::string& leave_alternate = t.leave_alternate;
  const std::string& enable_line_drawing = t.enable_line_drawing;

  start_bytes_ = enter_alternate + enable_line_drawing + caps_.hide_cursor + std::string(kMouseOn);
  const std::string restore = std::string(kMouseOff) + caps_.exit_line_drawing + caps_.sgr0 +
                              caps_.show_cursor + leave_alternate;
  g_signal_restore.length = std::min(restore.size(), sizeof g_signal_restore.bytes);
  std::memcpy(g_signal_restore.bytes, restore.data(), g_signal_restore.length);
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

  termios raw = saved;
  raw.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
  raw.c_oflag &= ~OPOST;
  raw.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;

  g_signal_restore.input_fd = input_fd_;
  g_signal_restore.output_fd = output_fd_;
  g_signal_restore.saved = saved;
  g_signal_restore.active.store(true);
  started_ = true;
  tcsetattr(input_fd_, TCSAFLUSH, &raw);
  Write(start_bytes_);
}

void Terminal::Stop() {
  if (!started_) return;
  started_ = false;
  RestoreFromSignal();
}

void Terminal::RestoreFromSignal() {
  if (!g_signal_restore.active.exchange(false)) return;
  std::size_t done = 0;
  while (done < g_signal_restore.length) {
    const ssize_t n = write(g_signal_restore.output_fd, g_signal_restore.bytes + done, g_signal_restore.length - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // gone or stuck: the settings below still matter
    }
  }
  // Drains the output, and drops input sent meanwhile (mouse reports) so that the shell
  // does not get it.
  tcsetattr(g_signal_restore.input_fd, TCSAFLUSH, &g_signal_restore.saved);
}

bool Terminal::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(output_fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{output_fd_, POLLOUT, 0};
      poll(&p, 1, 100);
    } else {
      return false;
    }
  }
  return true;
}

void Terminal::Bell() { Write(bell_); }

Terminal::ReadResult Terminal::ReadAvailable(std::string& into) {
  pollfd p{input_fd_, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0 || p.revents == 0) return ReadResult::Nothing;
  if (p.revents & POLLNVAL) return ReadResult::Gone;
  char buffer[4096];
  const ssize_t n = read(input_fd_, buffer, sizeof buffer);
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
