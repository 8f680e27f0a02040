// The terminal the screen is shown on, and its lifetime. The one place that knows the
// terminal's termios; its terminfo strings come from terminfo_caps.h, and curses' own
// screen and input handling are not used. One Terminal object owns the terminal: every mode Start turns on
// (raw input, alternate screen, hidden cursor, mouse reporting) Stop turns off, and the
// same is possible from a signal handler through RestoreFromSignal.
#pragma once

#include <string>
#include <string_view>

#include "terminal/renderer.h"

namespace dralvo {

// UTF-8 where the locale's character set is UTF-8, except on a linux console that is not
// in UTF-8 mode; call after setlocale(LC_ALL, "").
GlyphMode DetectGlyphMode();

class Terminal {
 public:
  enum class ReadResult { Data, Nothing, Gone };
  // How the screen is left at Stop. Cleared: attributes reset and the screen cleared in the
  // terminal's own colours, the cursor home, before the alternate screen is left (invisible
  // where the terminal has one; where it has none or ignores it, the shell starts on a clean
  // screen at the top). CaretC, after a break: the same, then "^C" and a line end; on a
  // terminal without an alternate screen the picture stays, as the PC leaves it, and "^C"
  // goes on a fresh line below it.
  enum class Leave { Cleared, CaretC };

  Terminal(int input_fd, int output_fd);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Before Start: whether mouse reporting is turned on (default on).
  void ReportMouse(bool on) { report_mouse_ = on; }

  // Saves the terminal's settings and its output file's flags, then raw input (no echo, no
  // signals from keys: Ctrl-C arrives as byte 3; reads never wait), output that never
  // blocks, the alternate screen, the cursor hidden and mouse reporting with any-motion
  // tracking. Throws std::runtime_error when the input is not a terminal. Only one Terminal
  // may be started at a time.
  void Start();
  // Gives back everything Start turned on, settings and file flags as saved. Output still
  // pending gets a short while to go out; a terminal that takes nothing meanwhile has its
  // unread output discarded so that the restoring bytes fit. Idempotent.
  void Stop(Leave leave = Leave::Cleared);
  bool Started() const { return started_; }

  // Job control: Suspend gives the terminal back as Stop does but stays started; Resume
  // takes it again (also after a stop it did not see, for the shell may have reset the
  // settings). The caller redraws the whole screen after Resume.
  void Suspend();
  void Resume();

  // Async-signal-safe (write, tcflush, tcsetattr, fcntl only): does what Stop does, for the
  // started terminal, with bytes prepared by Start, and never waits: settings apply at
  // once, and output that cannot go out is given up. Does nothing when none is started.
  static void RestoreFromSignal();

  // The terminal's strings, for its current size (valid after Start).
  const TerminalCaps& Caps() const { return caps_; }
  bool HasAlternateScreen() const { return has_alternate_screen_; }
  // Columns and rows now; asks the terminal again, and updates Caps for that size.
  void UpdateSize();
  int Width() const { return width_; }
  int Height() const { return height_; }

  // Queues `bytes` after what is pending and sends what the terminal takes now, never
  // waiting. False when the terminal is gone (hung up).
  bool Write(std::string_view bytes);
  // Sends what the terminal takes now of the pending output; false when it is gone.
  bool FlushPending();
  bool OutputPending() const { return !pending_.empty(); }
  int OutputFd() const { return output_fd_; }
  void Bell();
  const std::string& BellBytes() const { return bell_; }

  int InputFd() const { return input_fd_; }
  // Appends what the terminal has sent, without waiting, at most `limit` bytes. Gone: end
  // of input, or an error such as EIO after a hang-up.
  ReadResult ReadAvailable(std::string& into, std::size_t limit = 4096);

 private:
  void LoadCaps();
  // The bytes that turn Start's modes off and leave the screen as `leave` says.
  std::string LeavingBytes(Leave leave) const;
  // Sends the pending output, then `leaving`, waiting a bounded while; then the settings.
  void GiveBack(const std::string& leaving);
  void TakeModes();

  int input_fd_, output_fd_;
  bool started_ = false, suspended_ = false;
  bool report_mouse_ = true;
  bool has_alternate_screen_ = false;
  bool auto_margins_ = false, deferred_wrap_ = false;
  int width_ = kColumns, height_ = kRows;
  int terminfo_columns_ = 0, terminfo_lines_ = 0;  // the entry's size, 0 where it has none
  int saved_flags_ = -1;
  TerminalCaps caps_;
  std::string enter_alternate_, leave_alternate_, enable_line_drawing_;
  std::string bell_;
  std::string pending_;  // written but not yet taken by the terminal
};

}  // namespace dralvo
