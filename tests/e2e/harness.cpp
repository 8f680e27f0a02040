/*
 * Runs a program on a pseudo-terminal, feeds what it writes to a libvterm emulator, and lets a
 * test read the resulting screen and send input. Nothing happens in the background: output is
 * taken in only when a wait or a stalled serial write calls ReadOnce, which stores the raw bytes
 * and passes them through Feed to the emulator. The screen, modes and stderr text a test sees are
 * therefore those of the last read. Keys and mouse events sent through the emulator come back out
 * through OnOutput, which writes them to the terminal. A descriptor of -1 means closed, and
 * wait_status_ is set once the process is reaped.
 */
#include "e2e/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace dralvo::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Stops at zero because poll takes a negative timeout as "wait for ever", which would turn a
// passed deadline into a hang.
milliseconds Remaining(Clock::time_point deadline) {
  return std::max(milliseconds{0},
                  std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

// Non-blocking, so that a read or write with nothing to do returns EAGAIN and the callers can keep
// their deadlines. Close-on-exec keeps the harness's ends out of the programs it starts; a master
// inherited there would stay open after CloseTerminal.
void SetNonBlockingCloseOnExec(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Reads errno, so it has to be called straight after the call that failed.
[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Appends code point `c` as one to four UTF-8 bytes, the high bits first. U+00E9 gives C3 A9: 0xE9
// >> 6 is 3, and the low six bits are 0x29. U+2500 gives E2 94 80.
void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}


// What one cell adds to the text of a row: a blank for a never-written cell, nothing for
// the right half of a wide glyph.
void AppendGlyph(std::string& out, const VTermScreenCell& cell) {
  // A cell never written to and one holding a space look the same on a screen, so both give a
  // blank and compare equal.
  if (cell.chars[0] == 0) {
    out += ' ';
    return;
  }
  // libvterm marks the right half with -1. Adding nothing for it means that a row's text can have
  // fewer glyphs than the row has columns.
  if (cell.chars[0] == static_cast<uint32_t>(-1)) return;
  // The first code point is the base character and the rest combine with it. The list ends at a
  // zero, or at the array's end when the cell is full.
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i)
    AppendUtf8(out, cell.chars[i]);
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ExitStatus& status) {
  switch (status.kind) {
    case ExitStatus::Kind::kRunning: return out << "still running";
    case ExitStatus::Kind::kExited: return out << "exit code " << status.value;
    case ExitStatus::Kind::kSignalled: return out << "killed by signal " << status.value;
  }
  return out;
}

// Mask 0x0A keeps the green bit (2) and the bright bit (8), while bits 1 and 4 swap. So 1 becomes
// 4, 3 becomes 6 and 9 becomes 12. Numbers outside 0 to 15 come back unchanged, which lets the
// negative results of PaletteIndex through.
int PcColour(int ansi_index) {
  if (ansi_index < 0 || ansi_index > 15) return ansi_index;
  // ANSI orders the colour bits red-green-blue from the low end, the PC blue-green-red.
  return (ansi_index & 0x0A) | ((ansi_index & 1) << 2) | ((ansi_index >> 2) & 1);
}

std::string MissingDevice(int port) {
  return "/nonexistent/dralvo-e2e/port" + std::to_string(port);
}

// Bold red, ANSI 1, is PC colour 4 and shows as 12. Colours that are already bright, and the
// negative ones, are not raised.
int PcForeground(const ScreenCell& cell) {
  int colour = PcColour(cell.fg);
  return cell.bold && colour >= 0 && colour < 8 ? colour + 8 : colour;
}

// The order of the loops is what Snapshot::At relies on: cell (3, 2) is at index 82.
Snapshot TakeSnapshot(const Session& s) {
  Snapshot shot;
  for (int row = 1; row <= 25; ++row)
    for (int column = 1; column <= 80; ++column) shot.cells.push_back(s.Cell(column, row));
  return shot;
}

// The clock stands in columns 71 to 78. The separators in 73 and 76 do not change, so they are
// still compared.
bool IsClockDigit(int column, int row) {
  return row == 1 && column >= 71 && column <= 78 && column != 73 && column != 76;
}

namespace {

// The exact comparison takes in every field of ScreenCell, underline, dim and blink included; the
// other one looks only at glyph and shown colours.
bool Same(const ScreenCell& a, const ScreenCell& b, Compare how) {
  if (how == Compare::kExact) return a == b;
  // The background is compared for blanks too, as it is the part of them that can be seen.
  const bool blank = a.glyph == " " && b.glyph == " ";
  return a.glyph == b.glyph && PcColour(a.bg) == PcColour(b.bg) &&
         (blank || PcForeground(a) == PcForeground(b));
}

std::string Describe(const ScreenCell& cell, Compare how) {
  std::string out = "\"" + cell.glyph + "\"";
  if (how == Compare::kAsShown)
    return out + " fg " + std::to_string(PcForeground(cell)) + " bg " +
           std::to_string(PcColour(cell.bg));
  return out + " ANSI fg " + std::to_string(cell.fg) + " bg " + std::to_string(cell.bg) +
         (cell.bold ? " bold" : "") + (cell.reverse ? " reverse" : "");
}

}  // namespace

// Counts every differing cell but describes only the first kShown: eight differences give five
// lines and "and 3 more cells". The loop always covers 80 columns, so both snapshots must hold the
// requested rows in full.
std::string Differences(const Snapshot& got, const Snapshot& want, Compare how, int from_row,
                        int to_row) {
  // A shifted row would repeat one fault eighty times.
  constexpr int kShown = 5;
  std::string out;
  int count = 0;
  for (int row = from_row; row <= to_row; ++row)
    for (int column = 1; column <= 80; ++column) {
      if (IsClockDigit(column, row)) continue;
      const ScreenCell& a = got.At(column, row);
      const ScreenCell& b = want.At(column, row);
      if (Same(a, b, how)) continue;
      if (++count <= kShown)
        out += "(" + std::to_string(column) + ", " + std::to_string(row) + ") shows " +
               Describe(a, how) + ", want " + Describe(b, how) + "\n";
    }
  if (count > kShown) out += "and " + std::to_string(count - kShown) + " more cells\n";
  return out;
}

// Sets up the emulator before the program starts, so that the first byte read already has
// somewhere to go.
Session::Session(Options options) : options_(std::move(options)) {
  vterm_ = vterm_new(options_.rows, options_.columns);
  vterm_set_utf8(vterm_, 1);
  vterm_output_set_callback(vterm_, &Session::OnOutput, this);
  screen_ = vterm_obtain_screen(vterm_);
  vterm_screen_enable_altscreen(screen_, options_.alternate_screen ? 1 : 0);
  callbacks_.settermprop = &Session::OnTermProp;
  // libvterm keeps the pointer to the callbacks, not a copy, which is why they are a member and
  // live as long as the emulator. They are set before the reset so that properties it reports
  // reach OnTermProp.
  vterm_screen_set_callbacks(screen_, &callbacks_, this);
  vterm_screen_reset(screen_, 1);
  // When a constructor throws, the destructor does not run, so whatever Start had opened by then
  // is released here.
  try {
    Start(options_);
  } catch (...) {
    Cleanup();
    throw;
  }
}

// Opens the serial line and the error pipe, builds the environment and arguments, then forks. Each
// descriptor goes into its member as soon as it exists, so that Cleanup can close it if a later
// step throws.
void Session::Start(const Options& options) {
  if (options.serial_device) {
    serial_path_ = *options.serial_device;
  } else {
    int serial_slave = -1;
    char slave_name[256] = {};
    if (openpty(&serial_fd_, &serial_slave, slave_name, nullptr, nullptr) != 0)
      Fail("openpty for the serial line");
    serial_path_ = slave_name;
    termios raw{};
    tcgetattr(serial_slave, &raw);
    // Raw mode on the line before the program opens it: the terminal driver neither echoes the
    // bytes back to the harness nor translates line ends.
    cfmakeraw(&raw);
    tcsetattr(serial_slave, TCSANOW, &raw);
    // The program opens the line by its path; holding the slave here would hide its hangups.
    close(serial_slave);
    SetNonBlockingCloseOnExec(serial_fd_);
  }

  int stderr_pipe[2];
  if (pipe(stderr_pipe) != 0) Fail("pipe for standard error");
  stderr_fd_ = stderr_pipe[0];
  SetNonBlockingCloseOnExec(stderr_fd_);

  // Everything the child needs is built before the fork.
  std::map<std::string, std::optional<std::string>> overrides = {
      {"TERM", options.term},
      {"LANG", options.lang},
      {"LC_ALL", std::nullopt},
      {"LC_CTYPE", std::nullopt},
      {"COLUMNS", std::nullopt},
      {"LINES", std::nullopt},
      // No settings file of the machine's or the user's: the defaults (an empty file).
      {"DRALVO_CONFIG", "/dev/null"}};
  // With serial_port 2, DRALVO_COM2 gets the serial path and the other three a missing device;
  // with 0, all four are missing.
  for (int port = 1; port <= 4; ++port)
    overrides["DRALVO_COM" + std::to_string(port)] =
        port == options.serial_port ? serial_path_ : MissingDevice(port);
  // Comes after all the defaults, so a test can replace any of them, TERM and the DRALVO_COM names
  // included.
  for (const auto& [name, value] : options.env) overrides[name] = value;
  std::vector<std::string> env_strings;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // An inherited variable that has an override is left out whatever the override says. It comes
    // back below only if it has a value, so no name appears twice and a nullopt removes it.
    if (!overrides.contains(std::string(text.substr(0, text.find('='))))) env_strings.emplace_back(text);
  }
  for (const auto& [name, value] : overrides)
    if (value) env_strings.push_back(name + "=" + *value);
  std::vector<char*> envp;
  // These pointers lead into the strings of env_strings, which must not grow or change from here
  // until the exec.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_strings{options.binary};
  arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  winsize size{};
  size.ws_row = static_cast<unsigned short>(options.rows);
  size.ws_col = static_cast<unsigned short>(options.columns);
  // The child gets the new terminal as its standard streams and controlling terminal, already at
  // the right size, so its first look at the window needs no resize.
  pid_ = forkpty(&terminal_fd_, nullptr, nullptr, &size);
  if (pid_ < 0) Fail("forkpty");
  if (pid_ == 0) {
    // Takes standard error off the terminal again, so that messages do not mix with the screen and
    // Stderr() has them apart.
    dup2(stderr_pipe[1], STDERR_FILENO);
    close(stderr_pipe[1]);
    // An ignored signal stays ignored across exec, so without this the program would inherit the
    // test runner's setting.
    signal(SIGPIPE, SIG_DFL);
    // Tests kill it with crash signals: no core files in the build tree.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    execve(argv[0], argv.data(), envp.data());
    const char message[] = "e2e harness: exec failed\n";
    (void)!write(STDERR_FILENO, message, sizeof message - 1);
    // _exit skips the exit handlers and stream buffers copied from the parent. A binary that
    // cannot be run thus shows up as exit code 127, with the message above in Stderr().
    _exit(127);
  }
  // While the harness held this write end itself, reading the pipe would never reach its end, and
  // WaitFor could not tell that the program had finished.
  close(stderr_pipe[1]);
  SetNonBlockingCloseOnExec(terminal_fd_);
}

Session::~Session() { Cleanup(); }

// Can run after a Start that got only part of the way, since it looks at each resource before it
// releases it.
void Session::Cleanup() {
  // Once the process has been reaped its number may belong to another process, so no signal is
  // sent then.
  if (pid_ > 0 && !wait_status_) {
    // The program leads its own session: take its whole process group down.
    kill(-pid_, SIGKILL);
    // Right after the fork the child may not lead a group yet, and the kill above would then find
    // nobody; this one names the process itself.
    kill(pid_, SIGKILL);
    Reap(true);
  }
  for (int* fd : {&terminal_fd_, &stderr_fd_, &serial_fd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  // Frees the screen as well, which belongs to the emulator.
  if (vterm_ != nullptr) vterm_free(vterm_);
  vterm_ = nullptr;
}

// Called by libvterm with the bytes a terminal would send: encoded keys, mouse reports and answers
// to the program's queries.
void Session::OnOutput(const char* bytes, size_t length, void* user) {
  auto* self = static_cast<Session*>(user);
  if (self->terminal_fd_ >= 0) self->WriteAll(self->terminal_fd_, {bytes, length});
}

// Keeps the latest value of the modes that tests ask about. ever_alt_screen_ is never cleared, so
// a program that has already left the alternate screen can still be seen to have used it.
int Session::OnTermProp(VTermProp prop, VTermValue* value, void* user) {
  auto* self = static_cast<Session*>(user);
  switch (prop) {
    case VTERM_PROP_ALTSCREEN:
      self->alt_screen_ = value->boolean != 0;
      self->ever_alt_screen_ = self->ever_alt_screen_ || self->alt_screen_;
      break;
    case VTERM_PROP_CURSORVISIBLE: self->cursor_visible_ = value->boolean != 0; break;
    case VTERM_PROP_MOUSE: self->mouse_mode_ = value->number; break;
    default: break;
  }
  return 1;
}

// Writes all of `bytes`, going on after partial writes. If the other side takes nothing more, it
// gives up two seconds after the call began and drops the rest without an error.
void Session::WriteAll(int fd, std::string_view bytes) {
  auto deadline = Clock::now() + milliseconds{2000};
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR) && Clock::now() < deadline) {
      // The program is not reading: keep taking its output so neither side blocks.
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 10);
      // Output is read only while another line, the serial one, is being written. A write to the
      // terminal may come from inside vterm_input_write by way of OnOutput, and reading here would
      // then feed the emulator in the middle of its own call.
      if (fd != terminal_fd_) ReadOnce(milliseconds{0});
    } else {
      return;  // the other side is gone; the test sees that through the screen or exit
    }
  }
}

// Copies the text up to each ESC, then either rewrites the sequence or passes it on as it is. "CSI
// ? 1000;1006 h" becomes "CSI ? 1000 h" followed by "CSI ? 1006 h".
void Session::Feed(std::string_view chunk) {
  // libvterm 0.1.4 acts only on the first mode of "CSI ? Pm h/l"; xterm acts on all, so
  // such a sequence is handed on as one sequence per mode. A sequence cut by the end of
  // a read waits for the rest.
  std::string bytes = std::move(unfed_);
  bytes += chunk;
  unfed_.clear();
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    size_t esc = bytes.find('\x1b', i);
    if (esc == std::string::npos) {
      out.append(bytes, i, std::string::npos);
      break;
    }
    out.append(bytes, i, esc - i);
    size_t j = esc + 1;
    if (j < bytes.size() && bytes[j] == '[') ++j;
    if (j < bytes.size() && j == esc + 2 && bytes[j] == '?') ++j;
    // The distance from `esc` tells the kind of sequence: 3 for "ESC [ ?", 2 for any other "ESC
    // [", 1 for the rest.
    size_t params = j;
    if (j == esc + 3) j = bytes.find_first_not_of("0123456789;", j);
    // The final byte has not come yet. Everything from the ESC on is kept and put before the next
    // chunk, so a sequence may be spread over several reads.
    if (j == std::string::npos || j >= bytes.size()) {
      unfed_ = bytes.substr(esc);
      break;
    }
    if (params == esc + 2) {
      const size_t end = bytes.find_first_not_of("0123456789;", params);
      if (end == std::string::npos) {
        unfed_ = bytes.substr(esc);
        break;
      }
      // Only a sequence ending in "m" moves j to its end; for the others j stays put and they fall
      // through to be passed on unchanged.
      if (bytes[end] == 'm') j = end;
    }
    std::string_view modes(bytes.data() + params, j - params);
    if (params == esc + 2 && bytes[j] == 'm') {
      // libvterm 0.1.4 keeps no faint (SGR 2): it is shown as italic, which no program of
      // ours sends, so that a test can see it; 22 (normal intensity) ends both.
      out += "\x1b[";
      std::size_t start = 0;
      // "<=" lets an empty list go round once, so "CSI m" comes out as it went in. "0;2" becomes
      // "0;3", and "1;22" becomes "1;22;23".
      while (start <= modes.size()) {
        const std::size_t end = std::min(modes.find(';', start), modes.size());
        const std::string_view p = modes.substr(start, end - start);
        if (start > 0) out += ';';
        out += p == "2" ? "3" : p == "22" ? "22;23" : std::string(p);
        start = end + 1;
      }
      out += 'm';
      i = j + 1;
      continue;
    }
    bool split = params == esc + 3 && (bytes[j] == 'h' || bytes[j] == 'l') &&
                 modes.find(';') != std::string_view::npos;
    if (!split) {
      // Only the ESC is copied here; the rest of the sequence follows as ordinary text on the next
      // round.
      out += '\x1b';
      i = esc + 1;
      continue;
    }
    while (!modes.empty()) {
      size_t semicolon = std::min(modes.find(';'), modes.size());
      out += "\x1b[?";
      out += modes.substr(0, semicolon);
      out += bytes[j];
      modes.remove_prefix(std::min(semicolon + 1, modes.size()));
    }
    i = j + 1;
  }
  vterm_input_write(vterm_, out.data(), out.size());
}

// Does at most one read from each open descriptor. True means only that more may come: a poll that
// timed out or was interrupted gives true as well.
bool Session::ReadOnce(milliseconds wait) {
  pollfd fds[2];
  int* owners[2];
  nfds_t count = 0;
  for (int* fd : {&terminal_fd_, &stderr_fd_}) {
    if (*fd < 0 || (fd == &terminal_fd_ && reading_paused_)) continue;
    fds[count] = {*fd, POLLIN, 0};
    owners[count++] = fd;
  }
  if (count == 0) return false;
  if (poll(fds, count, static_cast<int>(wait.count())) <= 0) return true;
  for (nfds_t i = 0; i < count; ++i) {
    // Any event leads to a read, not just POLLIN: poll also reports a hangup, and it is the read
    // that then finds the end.
    if (fds[i].revents == 0) continue;
    char buffer[65536];
    ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      if (owners[i] == &terminal_fd_) {
        raw_.append(buffer, static_cast<size_t>(n));
        Feed({buffer, static_cast<size_t>(n)});
      } else {
        stderr_.append(buffer, static_cast<size_t>(n));
      }
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      // EOF, or EIO once the program's side of the terminal has closed.
      if (owners[i] == &terminal_fd_) modes_at_close_ = Modes();
      // The modes are taken just before this close, because Modes() asks the descriptor while it
      // is open and falls back on the saved value afterwards.
      close(*owners[i]);
      *owners[i] = -1;
    }
  }
  return true;
}

// Collects the exit status once and keeps it. A second waitpid for the same process would fail,
// hence the early return.
void Session::Reap(bool block) {
  if (pid_ <= 0 || wait_status_) return;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) wait_status_ = status;
}

// Tests `done` before the deadline, so even a zero timeout tests it once and the last read is
// always followed by a test. Reads wait at most 20 ms each, so conditions that do not depend on
// output, such as AllInputRead, are tested again regularly.
bool Session::WaitFor(const std::function<bool()>& done, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    // Once the program has closed its side, nothing it shows can change any more.
    if (!ReadOnce(std::min(Remaining(deadline), milliseconds{20}))) return done();
  }
}

// Ends early if the program closes both its terminal and its error output.
void Session::Pump(milliseconds duration) {
  WaitFor([] { return false; }, duration);
}

// Keeps reading while it waits, since a program stuck writing to a full terminal would never get
// to its exit.
ExitStatus Session::WaitExit(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    Reap(false);
    if (wait_status_) break;
    if (Clock::now() >= deadline) return {};
    // With nothing left to read ReadOnce returns at once; the short sleep keeps this loop from
    // spinning until the process can be reaped.
    if (!ReadOnce(std::min(Remaining(deadline), milliseconds{20})))
      std::this_thread::sleep_for(milliseconds{5});
  }
  // Take what it wrote last: its terminal reports EIO once everything is read.
  auto drain_deadline = Clock::now() + milliseconds{1000};
  // The drain has its own limit of one second, because a descendant that still holds the terminal
  // or the pipe would keep it from ending. A paused terminal is left unread.
  while (((terminal_fd_ >= 0 && !reading_paused_) || stderr_fd_ >= 0) &&
         Clock::now() < drain_deadline) {
    if (!ReadOnce(milliseconds{20})) break;
  }
  int status = *wait_status_;
  if (WIFEXITED(status)) return ExitStatus::Code(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return ExitStatus::Signal(WTERMSIG(status));
  return {};
}

bool Session::WaitTerminalClosed(milliseconds timeout) {
  return WaitFor([this] { return terminal_fd_ < 0; }, timeout);
}

bool Session::Unread(int fd) {
  // The other side, opened afresh: polling it pushes on what the kernel still holds on the
  // way in, so POLLIN means bytes nobody has read.
  const int peer = ioctl(fd, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (peer < 0) return true;  // cannot tell: a wait fails rather than pass unproven
  pollfd p{peer, POLLIN, 0};
  const bool unread = poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
  // Left open, this descriptor would count as a user of the slave side and hide the program's
  // hangup.
  close(peer);
  return unread;
}

bool Session::AllInputRead() const {
  return terminal_fd_ < 0 || !Unread(terminal_fd_);  // ended: nothing more will be read
}

bool Session::WaitInputRead(milliseconds timeout) {
  return WaitFor([this] { return AllInputRead(); }, timeout);
}

// With a serial device given in the options there is no descriptor of our own to ask, so this
// cannot hold and returns false.
bool Session::WaitSerialRead(milliseconds timeout) {
  return WaitFor([this] { return serial_fd_ >= 0 && !Unread(serial_fd_); }, timeout);
}

void Session::Kill(int signal) {
  if (pid_ > 0 && !wait_status_) kill(pid_, signal);
}

// The emulator changes size first, so that what the program redraws after the signal meets a
// screen of the new size. The stored size is the one Row, Dump and WaitForText go by.
void Session::Resize(int columns, int rows) {
  options_.columns = columns;
  options_.rows = rows;
  vterm_set_size(vterm_, rows, columns);
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  if (terminal_fd_ >= 0) ioctl(terminal_fd_, TIOCSWINSZ, &size);
}

void Session::CloseTerminal() {
  if (terminal_fd_ >= 0) close(terminal_fd_);
  terminal_fd_ = -1;
}

// Looks at the first 18 columns of row 25, so it needs a screen of at least 25 rows.
bool Session::WaitForMainScreen(milliseconds timeout) {
  return WaitFor([this] { return alt_screen_ && Text(25, 1, 18) == " F1 Help  ESC Exit"; },
                 timeout);
}

bool Session::WaitForText(int column, int row, std::string_view text, milliseconds timeout) {
  return WaitFor(
      [&] {
        // Compare cell by cell: the text is UTF-8, the cells hold one glyph each.
        std::string shown;
        // The length is counted in bytes, the columns in cells: a two-byte glyph moves on by one
        // column but fills two bytes of `text`. Reading stops at the row's end, so text that would
        // run past it never matches.
        for (int c = column; c <= options_.columns && shown.size() < text.size(); ++c)
          shown += Text(row, c, c);
        return shown == text;
      },
      timeout);
}

// Positions outside the screen add nothing, so the result can be shorter than the range asked for.
std::string Session::Text(int row, int from_column, int to_column) const {
  std::string out;
  for (int column = from_column; column <= to_column; ++column) {
    VTermScreenCell cell{};
    if (vterm_screen_get_cell(screen_, VTermPos{row - 1, column - 1}, &cell))
      AppendGlyph(out, cell);
  }
  return out;
}

std::string Session::Row(int row) const { return Text(row, 1, options_.columns); }

ScreenCell Session::Cell(int column, int row) const { return ReadCell(screen_, column, row); }

int PaletteIndex(const VTermColor& colour, bool foreground) {
  // Asked first, because libvterm marks a default colour with a flag beside its type; the tests
  // below would otherwise take it for a plain indexed or RGB colour.
  if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&colour) : VTERM_COLOR_IS_DEFAULT_BG(&colour))
    return -1;
  if (VTERM_COLOR_IS_INDEXED(&colour)) return colour.indexed.idx;
  return -2;  // a direct RGB colour: not something this program sends
}

// Turns the 1-based position into libvterm's 0-based one, row first. Outside the screen the glyph
// is empty, unlike the blank of an unwritten cell.
ScreenCell ReadCell(VTermScreen* screen, int column, int row) {
  VTermScreenCell cell{};
  ScreenCell out;
  if (vterm_screen_get_cell(screen, VTermPos{row - 1, column - 1}, &cell))
    AppendGlyph(out.glyph, cell);
  out.fg = PaletteIndex(cell.fg, true);
  out.bg = PaletteIndex(cell.bg, false);
  out.bold = cell.attrs.bold != 0;
  out.reverse = cell.attrs.reverse != 0;
  out.underline = cell.attrs.underline != 0;
  out.blink = cell.attrs.blink != 0;
  out.dim = cell.attrs.italic != 0;  // faint, as Session::Feed hands it on
  return out;
}

std::string Session::Dump() const {
  std::string out = "screen (alt " + std::to_string(alt_screen_) + ", cursor visible " +
                    std::to_string(cursor_visible_) + ", mouse " +
                    std::to_string(mouse_mode_) + "):\n";
  char label[16];
  for (int row = 1; row <= options_.rows; ++row) {
    std::snprintf(label, sizeof label, "%2d|", row);
    out += label + Row(row) + "|\n";
  }
  if (!stderr_.empty()) out += "stderr: " + stderr_ + "\n";
  return out;
}

std::optional<TtyModes> Session::Modes() const {
  if (terminal_fd_ < 0) return modes_at_close_;
  termios modes{};
  // On the master side this reads the slave's settings, the ones the program made.
  if (tcgetattr(terminal_fd_, &modes) != 0) return std::nullopt;
  return TtyModes{(modes.c_lflag & ECHO) != 0, (modes.c_lflag & ICANON) != 0,
                  (modes.c_lflag & ISIG) != 0, (modes.c_oflag & OPOST) != 0};
}

int Session::CursorColumn() const {
  VTermPos pos{};
  vterm_state_get_cursorpos(vterm_obtain_state(vterm_), &pos);
  return pos.col + 1;
}

int Session::CursorRow() const {
  VTermPos pos{};
  vterm_state_get_cursorpos(vterm_obtain_state(vterm_), &pos);
  return pos.row + 1;
}

// Searches the raw bytes, so it also answers for modes that OnTermProp does not track. Later
// sequences override earlier ones: after "CSI ? 1000;1006 h" and then "CSI ? 1006 l", mode 1006 is
// false and 1000 is true.
std::optional<bool> Session::PrivateMode(int mode) const {
  std::optional<bool> last;
  for (size_t at = raw_.find("\x1b[?"); at != std::string::npos; at = raw_.find("\x1b[?", at + 1)) {
    size_t end = raw_.find_first_not_of("0123456789;", at + 3);
    // The output so far ends inside this sequence, so it does not count yet.
    if (end == std::string::npos) break;
    if (raw_[end] != 'h' && raw_[end] != 'l') continue;
    std::string_view params(raw_.data() + at + 3, end - at - 3);
    while (!params.empty()) {
      size_t semicolon = std::min(params.find(';'), params.size());
      if (params.substr(0, semicolon) == std::to_string(mode)) last = raw_[end] == 'h';
      params.remove_prefix(std::min(semicolon + 1, params.size()));
    }
  }
  return last;
}

void Session::SendKeys(std::string_view bytes) {
  if (terminal_fd_ >= 0) WriteAll(terminal_fd_, bytes);
}

// The emulator encodes the key for the modes the program has set and hands the bytes to OnOutput
// before this returns.
void Session::SendKey(VTermKey key, VTermModifier modifiers) {
  vterm_keyboard_key(vterm_, key, modifiers);
}

void Session::MouseMove(int column, int row) {
  vterm_mouse_move(vterm_, row - 1, column - 1, VTERM_MOD_NONE);
}

// The pointer moves even when the click is refused, so a later MouseButton acts at this position.
bool Session::MouseClick(int column, int row, int button) {
  MouseMove(column, row);
  // libvterm 0.1.4 reports buttons even with reporting off; a real terminal does not.
  if (mouse_mode_ == VTERM_PROP_MOUSE_NONE) return false;
  vterm_mouse_button(vterm_, button, true, VTERM_MOD_NONE);
  vterm_mouse_button(vterm_, button, false, VTERM_MOD_NONE);
  return true;
}

bool Session::MouseButton(int button, bool pressed) {
  if (mouse_mode_ == VTERM_PROP_MOUSE_NONE) return false;
  vterm_mouse_button(vterm_, button, pressed, VTERM_MOD_NONE);
  return true;
}

void Session::SendSerial(std::string_view bytes) {
  if (serial_fd_ >= 0) WriteAll(serial_fd_, bytes);
}

}  // namespace dralvo::e2e
