// The platform the control loop runs on when it runs on a terminal: the keyboard, the mouse
// and the clock, fed by the terminal's input, with the console presented on the terminal
// before every wait. One thread; signals reach it through the self-pipe (base/signals.h).
// Every wait sleeps in one place (Serve), on what the poll reports: terminal input, the
// signal pipe, the frame source, room for pending output, and the earliest time anything
// is due.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "devices/clock.h"
#include "devices/frame_source.h"
#include "terminal/input_decoder.h"
#include "devices/keyboard.h"
#include "devices/mouse.h"
#include "devices/program_end.h"
#include "terminal/mouse_model.h"
#include "terminal/renderer.h"
#include "terminal/terminal.h"
#include "devices/text_console.h"

namespace dralvo {

class TerminalDevices final : public Keyboard, public Mouse, public Clock {
 public:
  // The terminal is not touched until the first Present (or wait).
  explicit TerminalDevices(TextConsole& console, int input_fd = 0, int output_fd = 1);
  ~TerminalDevices();
  TerminalDevices(const TerminalDevices&) = delete;
  TerminalDevices& operator=(const TerminalDevices&) = delete;

  // For the first thing a monitor does: until the terminal is taken (the first Present),
  // a signal that ends the monitor ends it at once, with the status its loop gives (128 + N,
  // 255 for Ctrl-C), since no step before then (a settings file's open, the serial line's)
  // waits on the signals. Throws signals::SetupError.
  static void EndAtOnceUntilStarted();

  // The frame source to serve in every wait: its descriptor and deadline are asked anew
  // each time, and Service runs when either comes. Without one, nothing reads the line.
  void ServeFrames(FrameSource& source) { source_ = &source; }

  // Before the first Present: false runs without mouse reporting (keys only; the pointer
  // stays where no hint region is, and nothing is clicked).
  void ReportMouse(bool on) {
    report_mouse_ = on;
    terminal_.ReportMouse(on);
  }

  // Shows the console on the terminal (only what changed) and rings for new bells; takes
  // the terminal at the first call. Every wait below presents first. While earlier output
  // is still pending (the terminal is not reading) it adds nothing: once that has gone
  // out, the next Present brings the terminal up to date from what was actually sent.
  void Present();
  // Output the terminal has not taken yet. The waits poll OutputFd for room while it is
  // pending and then call FlushPending, which sends what fits and, once all is out,
  // presents what changed meanwhile.
  bool OutputPending() const { return terminal_.OutputPending(); }
  int OutputFd() const { return terminal_.OutputFd(); }
  void FlushPending();
  // Gives the terminal back as it was found, screen cleared; idempotent, and harmless if
  // never started.
  void Restore() { terminal_.Stop(); }
  // The same after Ctrl-Break: "^C" and a line end, on a fresh line.
  void RestoreAfterBreak() { terminal_.Stop(Terminal::Leave::CaretC); }
  bool Started() const { return terminal_.Started(); }
  // Forgets what the terminal shows, so that the next Present redraws every cell.
  void RedrawAll() { shown_.known = false; }
  bool HasAlternateScreen() const { return terminal_.HasAlternateScreen(); }

  // Keyboard: PC key bytes decoded from the terminal, kept in arrival order, at most
  // kKeyQueueKeys keys as a PC keyboard buffer holds them: further keys are dropped. While
  // the terminal is too small for the screen, keys and clicks are dropped but Ctrl-C and
  // ESC, which ends the monitor there from the main and the help screen alike.
  static constexpr std::size_t kKeyQueueKeys = 15;
  // The terminal is read in the waits, when the poll says it has something.
  bool KeyWaiting() override;           // never waits
  std::uint8_t ReadKeyByte() override;  // presents, then waits for a key

  // Mouse: the state of the mouse model. The terminal draws its own pointer, so there is
  // nothing to show or hide.
  void MouseShow(bool /*visible*/) override {}
  int MouseColumn() override { return mouse_.Column(); }
  int MouseRow() override { return mouse_.Row(); }
  int MousePressColumn() override { return Seen(mouse_.PressColumn()); }
  int MousePressRow() override { return Seen(mouse_.PressRow()); }
  std::uint16_t MouseButtons() override { return Seen(mouse_.Buttons()); }
  void WaitForMouseChange() override;

  // Clock: the local time of day. The waits advance the mouse model one step, present,
  // then serve terminal input, signals and the frame source until their end. KeyWaiting steps it too, so
  // that a click read with a key is tested in the same pass. The model steps only once a
  // click test has asked for the press or the buttons since its last step: a pass that
  // steps twice (KeyWaiting, then its wait) must not step over a press before its click
  // test saw it. The pointer's cell, asked for the hints, does not count.
  TimeOfDay ReadClock() override;
  void WaitMs(unsigned ms) override;
  void WaitForInput(WakeOn on) override;

 private:
  enum class Until { Deadline, AnyInput, TerminalInput, Key, MouseReport };

  template <typename T>
  T Seen(T value) {
    mouse_asked_ = true;
    return value;
  }
  void StepMouse();

  // Serves input, signals, pending output and the frame source until `until` holds or,
  // with a deadline, that passes. The one place that sleeps and that calls Service.
  void Serve(std::optional<std::uint64_t> deadline_ns, Until until);
  bool Satisfied(Until until, bool served) const;
  // Arms the deadline timer for `at_ns` (monotonic, after `now_ns`), unless it is already;
  // false without one.
  bool ArmDeadlineTimer(std::uint64_t at_ns, std::uint64_t now_ns);
  void DeadlineTimerFired();
  void ServeSignals();  // acts on the flags the handlers set; no system call of its own
  void ReadTerminal();  // what poll said is waiting (a bounded amount), decoded; never waits
  void ExpirePending();
  void Take(const std::vector<InputEvent>& events);
  void TakeKey(std::uint8_t key, bool too_small);
  std::size_t QueuedKeys() const;
  bool TooSmall() const { return terminal_.Width() < kColumns || terminal_.Height() < kRows; }
  static std::uint64_t NowNs();
  static std::uint64_t NextSecondNs();  // monotonic time of the wall clock's next second
  static unsigned long NowMs() { return static_cast<unsigned long>(NowNs() / 1000000u); }

  TextConsole& console_;
  Terminal terminal_;
  InputDecoder decoder_;
  MouseModel mouse_;
  std::deque<std::uint8_t> keys_;
  bool scan_code_next_ = false;  // the last key byte taken was an extended key's 0
  bool dropping_key_ = false;    // ... and that key is being dropped
  FrameSource* source_ = nullptr;
  // A source descriptor that reported a hangup without data and was still offered after
  // Service: not polled again until the source offers another, or it would wake at once
  // for ever.
  int hung_source_fd_ = -1;
  // The source's far deadlines (a frame's silence) are waited for on a timer of their own,
  // which fires on time, where a poll's timeout may come late by a thousandth of it: one
  // wake-up where a coarse and a fine wait took two. -1 where there is none: then the two
  // waits. `timer_at_ns_` is what it is armed for, while armed.
  int deadline_timer_fd_ = -1;
  std::optional<std::uint64_t> timer_at_ns_;
  ShownScreen shown_;
  bool too_small_shown_ = false;
  int too_small_width_ = 0, too_small_height_ = 0;
  unsigned bells_seen_ = 0;
  std::optional<std::uint64_t> last_bell_ns_;
  bool mouse_asked_ = true;
  bool report_mouse_ = true;
  // The local time of the wall clock's second `local_second_`, the last ReadClock saw.
  std::int64_t local_second_ = -1;
  TimeOfDay local_time_{};
};

}  // namespace dralvo
