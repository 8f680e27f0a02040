// The platform the control loop runs on when it runs on a terminal: the keyboard, the mouse
// and the clock, fed by the terminal's input, with the console presented on the terminal
// before every wait. One thread; signals reach it through the self-pipe (devices/signals.h).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "devices/clock.h"
#include "terminal/input_decoder.h"
#include "devices/keyboard.h"
#include "devices/mouse.h"
#include "devices/program_end.h"
#include "devices/serial.h"
#include "terminal/mouse_model.h"
#include "terminal/renderer.h"
#include "terminal/terminal.h"
#include "devices/text_console.h"

namespace dralvo {

class TerminalDevices final : public Keyboard, public Mouse, public Clock {
 public:
  // The terminal is not touched until the first Present (or wait).
  explicit TerminalDevices(TextConsole& console, int input_fd = 0, int output_fd = 1);

  // The serial line, whose descriptor (asked anew at every wait, since a reconnect may
  // change it) ends WaitForInput when readable.
  void WatchSerial(const SerialLine& serial) { serial_ = &serial; }

  // Shows the console on the terminal (only what changed) and rings for new bells; takes
  // the terminal at the first call. Every wait below presents first.
  void Present();
  // Gives the terminal back as it was found; idempotent, and harmless if never started.
  void Restore() { terminal_.Stop(); }
  bool Started() const { return terminal_.Started(); }
  // Forgets what the terminal shows, so that the next Present redraws every cell.
  void RedrawAll() { shown_.known = false; }
  bool HasAlternateScreen() const { return terminal_.HasAlternateScreen(); }

  // Keyboard: PC key bytes decoded from the terminal, kept in arrival order.
  bool KeyWaiting() override;           // reads what the terminal sent, never waits
  std::uint8_t ReadKeyByte() override;  // presents, then waits for a key

  // Mouse: the state of the mouse model. The terminal draws its own pointer, so there is
  // nothing to show or hide.
  void MouseShow(bool /*visible*/) override {}
  int MouseColumn() override { return Seen(mouse_.Column()); }
  int MouseRow() override { return Seen(mouse_.Row()); }
  int MousePressColumn() override { return Seen(mouse_.PressColumn()); }
  int MousePressRow() override { return Seen(mouse_.PressRow()); }
  std::uint16_t MouseButtons() override { return Seen(mouse_.Buttons()); }
  void WaitForMouseChange() override;

  // Clock: the local time of day. The waits advance the mouse model one step, present,
  // then serve terminal input and signals until their end. The model steps only once the
  // mouse has been asked since its last step: a pass that waits twice (WaitForInput, then
  // WaitMs) must not step over a press before its click test saw it.
  TimeOfDay ReadClock() override;
  void WaitMs(unsigned ms) override;
  unsigned WaitForInput(unsigned ms) override;
  unsigned WaitForTerminalInput(unsigned ms) override;

 private:
  enum class Until { Deadline, AnyInput, TerminalInput, Key, MouseReport };

  template <typename T>
  T Seen(T value) {
    mouse_asked_ = true;
    return value;
  }
  void StepMouse();

  // Serves input and signals until `until` holds or, with a deadline, that passes.
  void Serve(std::optional<std::uint64_t> deadline_ns, Until until);
  unsigned WaitUntilInput(unsigned ms, Until until);
  bool Satisfied(Until until) const;
  void ServeSignals();
  void ReadTerminal();  // what is waiting, decoded; never waits
  void ExpirePending();
  void Take(const std::vector<InputEvent>& events);
  static std::uint64_t NowNs();
  static unsigned long NowMs() { return static_cast<unsigned long>(NowNs() / 1000000u); }

  TextConsole& console_;
  Terminal terminal_;
  InputDecoder decoder_;
  MouseModel mouse_;
  std::deque<std::uint8_t> keys_;
  const SerialLine* serial_ = nullptr;
  bool serial_ready_ = false;
  ShownScreen shown_;
  bool too_small_shown_ = false;
  int too_small_width_ = 0, too_small_height_ = 0;
  unsigned bells_seen_ = 0;
  std::optional<std::uint64_t> last_bell_ns_;
  bool mouse_asked_ = true;
};

}  // namespace dralvo
