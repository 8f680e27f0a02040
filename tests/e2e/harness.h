// End-to-end harness: runs a real program on a pseudo-terminal, interprets everything it
// writes with libvterm, and gives it a second pseudo-terminal as its serial line.
//
// Every wait is bounded: a program that hangs or never draws fails the test with a dump
// of the screen instead of blocking the suite. The destructor kills whatever still runs.
#pragma once

#include <sys/types.h>
#include <vterm.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/hex.h"

namespace testing {}  // GoogleTest's, named below; the benchmarks use the harness without it

namespace dralvo::e2e {

using std::chrono::milliseconds;

// Generous: ctest runs the suites in parallel, on as few as two busy cores, sometimes under
// sanitizers. A wait that holds returns at once, so only a failing test waits this long.
inline constexpr milliseconds kDefaultTimeout{10000};

// How the program ended, or that it had not by the deadline.
struct ExitStatus {
  enum class Kind { kRunning, kExited, kSignalled };
  Kind kind = Kind::kRunning;
  int value = 0;  // exit code or signal number

  static ExitStatus Code(int code) { return {Kind::kExited, code}; }
  static ExitStatus Signal(int signal) { return {Kind::kSignalled, signal}; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};
std::ostream& operator<<(std::ostream& out, const ExitStatus& status);

// One screen cell as the emulator holds it. Colours are palette indexes as the program
// selected them (ANSI order: 1 red, 4 blue); -1 is the terminal's default colour.
struct ScreenCell {
  std::string glyph;  // UTF-8; a blank for a never-written cell
  int fg = -1;
  int bg = -1;
  bool bold = false;
  bool reverse = false;
  bool underline = false;
  bool dim = false;  // faint (SGR 2)
  bool blink = false;
  friend bool operator==(const ScreenCell&, const ScreenCell&) = default;
};

// The palette index of a libvterm colour as the program selected it; -1 the default colour.
int PaletteIndex(const VTermColor& colour, bool foreground);

// Cell (`column`, `row`), 1-based, of any libvterm screen: a Session's, or one a test feeds.
ScreenCell ReadCell(VTermScreen* screen, int column, int row);

// The PC colour number of an ANSI palette index: red and blue trade places, and the
// bright bit stays. A default colour (-1) stays -1.
int PcColour(int ansi_index);

// A path that names no device, distinct for each port so messages show which was used.
std::string MissingDevice(int port);

// The line discipline's modes a shell relies on.
struct TtyModes {
  bool echo = false;
  bool canonical = false;
  bool signals = false;
  bool output_processing = false;  // OPOST: "\n" goes out as "\r\n"
};

struct Options {
  std::string binary = DRALVO_BINARY;
  std::vector<std::string> args;
  // The DRALVO_COMn that names the serial pseudo-terminal; the other three name
  // MissingDevice(n). 0 points none of them at it.
  int serial_port = 1;
  // A device to name there instead of the harness's own pseudo-terminal, such as the one a
  // simulator prints; SendSerial then has nothing to write to.
  std::optional<std::string> serial_device;
  std::string term = "xterm-256color";
  std::string lang = "C.UTF-8";
  int columns = 80;
  int rows = 25;
  // False: the emulator ignores the alternate screen, as xterm with titeInhibit, GNU screen
  // with altscreen off or tmux with alternate-screen off do.
  bool alternate_screen = true;
  // Applied last; nullopt removes the variable.
  std::map<std::string, std::optional<std::string>> env;
};

class Session {
 public:
  explicit Session(Options options = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Reads the program's output until `done` holds or the timeout passes, or until the
  // program has closed its terminal and error output; true if it held.
  bool WaitFor(const std::function<bool()>& done, milliseconds timeout = kDefaultTimeout);
  // Reads whatever arrives for `duration` (to let a program settle, never to assert on).
  void Pump(milliseconds duration);
  // Waits for the program to end; kRunning if it did not in time. Drains its output.
  ExitStatus WaitExit(milliseconds timeout = kDefaultTimeout);
  // Reads the program's output until its side of the terminal has closed (it ended and
  // everything it wrote has been read); false if it had not by the deadline.
  bool WaitTerminalClosed(milliseconds timeout = kDefaultTimeout);
  // The program has read every byte sent to its terminal so far. What it made of them (a
  // lone ESC it still waits on, say) is its own business.
  bool AllInputRead() const;
  // Waits for that, reading its output meanwhile; false if some were unread at the deadline.
  bool WaitInputRead(milliseconds timeout = kDefaultTimeout);
  // The same for the bytes sent on the serial line: from then on, a silence on the line is
  // one the program sees.
  bool WaitSerialRead(milliseconds timeout = kDefaultTimeout);
  void Kill(int signal);
  // Closes the terminal's master side, as a closed terminal window or a dropped ssh
  // session does: the program's terminal hangs up. Nothing it writes later is seen.
  void CloseTerminal();
  pid_t Pid() const { return pid_; }
  // The window changes size: the emulator's screen and the terminal's (SIGWINCH).
  void Resize(int columns, int rows);
  // While paused, nothing the program writes is read, as a frozen ssh session takes
  // nothing: its writes fill the terminal and then find no room.
  void PauseReading(bool paused) { reading_paused_ = paused; }

  // dralvo's main screen is up: alternate screen on and the status bar drawn.
  bool WaitForMainScreen(milliseconds timeout = kDefaultTimeout);
  // `text` stands at (column, row) of the screen.
  bool WaitForText(int column, int row, std::string_view text,
                   milliseconds timeout = kDefaultTimeout);

  // Screen contents, 1-based and inclusive, as UTF-8.
  std::string Text(int row, int from_column, int to_column) const;
  std::string Row(int row) const;
  ScreenCell Cell(int column, int row) const;
  // The whole screen, one numbered line a row, for failure messages.
  std::string Dump() const;
  // 1-based screen position of the cursor.
  int CursorColumn() const;
  int CursorRow() const;

  // Terminal modes as the program last set them.
  bool AltScreen() const { return alt_screen_; }
  bool EverAltScreen() const { return ever_alt_screen_; }
  bool CursorVisible() const { return cursor_visible_; }
  int MouseMode() const { return mouse_mode_; }  // VTERM_PROP_MOUSE_NONE/CLICK/DRAG/MOVE
  // The last DECSET/DECRST of private mode `mode` in the raw output, if any.
  std::optional<bool> PrivateMode(int mode) const;
  // The tty modes of the program's terminal: now, or as they were when the program's side
  // closed; nullopt after CloseTerminal.
  std::optional<TtyModes> Modes() const;

  // Everything the program wrote to its terminal, and to its standard error.
  const std::string& RawOutput() const { return raw_; }
  const std::string& Stderr() const { return stderr_; }

  // Input: raw bytes on the keyboard, keys and mouse through the emulator, so they are
  // encoded as the terminal's modes say; bytes on the serial line.
  void SendKeys(std::string_view bytes);
  void SendKey(VTermKey key, VTermModifier modifiers = VTERM_MOD_NONE);
  void MouseMove(int column, int row);
  // False, sending nothing, while the program has mouse reporting off.
  [[nodiscard]] bool MouseClick(int column, int row, int button = 1);
  // A press or a release alone, where the pointer is; false, sending nothing, while the
  // program has mouse reporting off.
  [[nodiscard]] bool MouseButton(int button, bool pressed);
  void SendSerial(std::string_view bytes);
  const std::string& SerialPath() const { return serial_path_; }

 private:
  static void OnOutput(const char* bytes, size_t length, void* user);
  static int OnTermProp(VTermProp prop, VTermValue* value, void* user);
  void Start(const Options& options);
  void Cleanup();
  // Reads what is ready within `wait`; false once nothing more can come.
  bool ReadOnce(milliseconds wait);
  void Feed(std::string_view chunk);
  void WriteAll(int fd, std::string_view bytes);
  void Reap(bool block);
  // Bytes written to the pseudo-terminal master `fd` wait unread on its other side.
  static bool Unread(int fd);

  Options options_;
  VTerm* vterm_ = nullptr;
  VTermScreen* screen_ = nullptr;
  VTermScreenCallbacks callbacks_{};
  int terminal_fd_ = -1;
  int stderr_fd_ = -1;
  int serial_fd_ = -1;
  std::string serial_path_;
  pid_t pid_ = -1;
  std::optional<int> wait_status_;
  std::string raw_;
  std::string unfed_;  // the start of an escape sequence that the next read completes
  std::string stderr_;
  bool alt_screen_ = false;
  bool ever_alt_screen_ = false;
  bool cursor_visible_ = true;
  int mouse_mode_ = VTERM_PROP_MOUSE_NONE;
  std::optional<TtyModes> modes_at_close_;
  bool reading_paused_ = false;
};

// The PC colour a cell's foreground shows: on a terminal of eight colours bold stands for
// bright.
int PcForeground(const ScreenCell& cell);

// Every cell of the 80x25 screen at one moment, to compare with a later look or with the
// same screen on another terminal.
struct Snapshot {
  std::vector<ScreenCell> cells;  // row by row
  const ScreenCell& At(int column, int row) const { return cells[(row - 1) * 80 + column - 1]; }
};
Snapshot TakeSnapshot(const Session& s);

// The clock in row 1 ticks between two looks: its digits are never compared.
bool IsClockDigit(int column, int row);

enum class Compare {
  kExact,    // glyph, palette indexes, bold and reverse: the same terminal
  kAsShown,  // glyph and the PC colours shown (a blank's foreground never shows)
};
// A line for each cell of rows `from_row` to `to_row` where `got` differs from `want`, the
// first few of them; empty where they agree.
std::string Differences(const Snapshot& got, const Snapshot& want, Compare how = Compare::kExact,
                        int from_row = 1, int to_row = 25);

// In the end-to-end tests `testing` is GoogleTest's namespace, as if dralvo::testing (the
// shared helpers) were not there.
namespace testing = ::testing;
using dralvo::testing::Hex;

}  // namespace dralvo::e2e
