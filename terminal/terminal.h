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

  Terminal(int input_fd, int output_fd);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Saves the terminal's settings, then raw input (no echo, no signals from keys: Ctrl-C
  // arrives as byte 3; reads never wait), the alternate screen, the cursor hidden and mouse
  // reporting with any-motion tracking. Throws std::runtime_error when the input is not a
  // terminal. Only one Terminal may be started at a time.
  void Start();
  // Gives back everything Start turned on, settings as saved. Idempotent.
  void Stop();
  bool Started() const { return started_; }

  // Async-signal-safe (write and tcsetattr only): does what Stop does, for the started
  // terminal, with bytes prepared by Start. Does nothing when none is started.
  static void RestoreFromSignal();

  // The terminal's strings, for its current size (valid after Start).
  const TerminalCaps& Caps() const { return caps_; }
  bool HasAlternateScreen() const { return has_alternate_screen_; }
  // Columns and rows now; asks the terminal again, and updates Caps for that size.
  void UpdateSize();
  int Width() const { return width_; }
  int Height() const { return height_; }

  // False when the terminal is gone (hung up).
  bool Write(std::string_view bytes);
  void Bell();

  int InputFd() const { return input_fd_; }
  // Appends what the terminal has sent, without waiting. Gone: end of input, or an error
  // such as EIO after a hang-up.
  ReadResult ReadAvailable(std::string& into);

 private:
  void LoadCaps();

  int input_fd_, output_fd_;
  bool started_ = false;
  bool has_alternate_screen_ = false;
  bool auto_margins_ = false, deferred_wrap_ = false;
  int width_ = kColumns, height_ = kRows;
  int terminfo_columns_ = 0, terminfo_lines_ = 0;  // the entry's size, 0 where it has none
  TerminalCaps caps_;
  std::string start_bytes_, bell_;
};

}  // namespace dralvo
