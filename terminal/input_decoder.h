// Terminal input turned into what a PC keyboard and mouse driver would report: key bytes
// (an extended key as 0, then its scan code), mouse reports with the buttons held, and
// Ctrl-C as a break. Pure: the terminal layer reads the bytes and the clock and feeds them in.
//
// Understood: plain bytes, ESC alone (after a short silence), ESC with a key before that
// silence is over (in practice, in the same read) as alt+key, one extended key, the CSI and
// SS3 forms of the function, cursor and editing keys (shift, ctrl and alt make function keys
// other keys, as on the PC; other keys ignore them), the linux console's ESC [ [ A..E, and
// SGR (ESC [ < b ; x ; y M/m) and X10 (ESC [ M b x y) mouse reports; motion reported with no
// button held releases every button. Any other sequence is dropped whole; UTF-8 characters
// beyond ASCII are dropped whole too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dralvo {

struct InputEvent {
  enum class Kind { Key, Mouse, Break };
  Kind kind = Kind::Key;
  std::uint8_t key = 0;          // Key: one PC key byte (an extended key is two events: 0, then its scan code)
  int column = 0, row = 0;       // Mouse: 1-based cell of the report
  std::uint16_t buttons = 0;     // Mouse: buttons held after this report; bit 0 left, bit 1 right, bit 2 middle
  bool button_change = false;    // Mouse: a press or release (false: motion only, or wheel)
  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

class InputDecoder {
 public:
  // A lone ESC is a key once this long has passed with no byte after it.
  static constexpr int kLoneEscapeMs = 50;
  // A sequence cut short (its rest never came) is dropped after this long without a byte.
  static constexpr int kUnfinishedSequenceMs = 100;

  // Bytes read from the terminal at now_ms; events appended to `out` in arrival order.
  // Whatever was pending and overdue at now_ms is expired first, as Expire would.
  void Feed(std::string_view bytes, unsigned long now_ms, std::vector<InputEvent>& out);
  // Milliseconds until Expire must be called (a lone ESC or an unfinished sequence is pending), or -1.
  int PendingTimeoutMs(unsigned long now_ms) const;
  // Called when that time has come: a lone ESC becomes key 27; an unfinished sequence is dropped.
  // Before that time it does nothing.
  void Expire(unsigned long now_ms, std::vector<InputEvent>& out);

 private:
  enum class State { Ground, Escape, Csi, Ss3, LinuxFunctionKey, X10Mouse, Utf8 };

  void Take(std::uint8_t byte, std::vector<InputEvent>& out);
  void TakeInGround(std::uint8_t byte, std::vector<InputEvent>& out);
  // Collects a parameter or intermediate byte; false when `byte` cannot be part of a sequence.
  bool CollectSequenceByte(std::uint8_t byte);
  void FinishCsi(std::uint8_t final_byte, std::vector<InputEvent>& out);
  void FinishSs3(std::uint8_t final_byte, std::vector<InputEvent>& out);
  void FinishMouse(int code, int column, int row, bool sgr_release, std::vector<InputEvent>& out);
  void StartSequence(State state);

  State state_ = State::Ground;
  unsigned long last_byte_ms_ = 0;
  std::string params_;       // parameter bytes of the sequence in progress, at most a few
  bool malformed_ = false;   // too long, or intermediate bytes: dropped at its final byte
  std::uint8_t x10_[3] = {};
  int x10_count_ = 0;
  int utf8_left_ = 0;        // continuation bytes still expected
  std::uint16_t buttons_ = 0;
};

}  // namespace dralvo
