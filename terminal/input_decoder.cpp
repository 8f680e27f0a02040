#include "terminal/input_decoder.h"

#include <algorithm>
#include <optional>

namespace dralvo {

namespace {

constexpr std::uint8_t kEsc = 0x1B;
constexpr std::size_t kMaxParams = 32;  // longer than any report we understand
constexpr int kParamCap = 100000;       // numbers saturate here instead of overflowing

InputEvent Key(std::uint8_t byte) {
  InputEvent e;
  e.key = byte;
  return e;
}

void PushExtended(std::uint8_t scan_code, std::vector<InputEvent>& out) {
  out.push_back(Key(0));
  out.push_back(Key(scan_code));
}

// PC scan codes of the keys terminals send as ESC [ n ~ (xterm, VT220, rxvt, linux console).
std::optional<std::uint8_t> TildeKeyScanCode(int n) {
  switch (n) {
    case 1: case 7: return 71;   // Home
    case 2: return 82;           // Insert
    case 3: return 83;           // Delete
    case 4: case 8: return 79;   // End
    case 5: return 73;           // PgUp
    case 6: return 81;           // PgDn
    case 11: case 12: case 13: case 14: case 15:
      return static_cast<std::uint8_t>(59 + n - 11);  // F1-F5
    case 17: case 18: case 19: case 20: case 21:
      return static_cast<std::uint8_t>(64 + n - 17);  // F6-F10
    case 23: return 133;         // F11
    case 24: return 134;         // F12
    default: return std::nullopt;
  }
}

// PC scan codes of the keys sent as a letter after CSI or SS3.
std::optional<std::uint8_t> LetterKeyScanCode(std::uint8_t final_byte) {
  switch (final_byte) {
    case 'A': return 72;  // Up
    case 'B': return 80;  // Down
    case 'C': return 77;  // Right
    case 'D': return 75;  // Left
    case 'H': return 71;  // Home
    case 'F': return 79;  // End
    case 'P': return 59;  // F1
    case 'Q': return 60;  // F2
    case 'R': return 61;  // F3
    case 'S': return 62;  // F4
    default: return std::nullopt;
  }
}

// The characters of the keypad in application mode (SS3 forms).
std::optional<std::uint8_t> KeypadCharacter(std::uint8_t final_byte) {
  if (final_byte >= 'p' && final_byte <= 'y') return static_cast<std::uint8_t>('0' + final_byte - 'p');
  switch (final_byte) {
    case 'M': return 13;
    case 'X': return '=';
    case 'j': return '*';
    case 'k': return '+';
    case 'l': return ',';
    case 'm': return '-';
    case 'n': return '.';
    case 'o': return '/';
    default: return std::nullopt;
  }
}

// "n;n;..." into numbers, an empty field as 0; nothing for any other character.
std::optional<std::vector<int>> ParseNumbers(std::string_view text) {
  std::vector<int> numbers;
  if (text.empty()) return numbers;
  numbers.push_back(0);
  for (char c : text) {
    if (c == ';') {
      numbers.push_back(0);
    } else if (c >= '0' && c <= '9') {
      numbers.back() = std::min(numbers.back() * 10 + (c - '0'), kParamCap);
    } else {
      return std::nullopt;
    }
  }
  return numbers;
}

// Keys with modifiers come as "1;m" (or "n;m" for the ~ forms).
bool NoParameterOrOne(const std::vector<int>& numbers) {
  return numbers.empty() || numbers[0] <= 1;
}

// The modifier parameter m of "n;m": 1 + shift 1, alt 2, ctrl 4, meta 8. 1 when absent.
int ModifierOf(const std::vector<int>& numbers) {
  return numbers.size() >= 2 && numbers[1] > 1 ? numbers[1] : 1;
}

// A function key held with shift, ctrl or alt is another key on the PC, with its own scan
// code (alt before ctrl before shift, as the BIOS reads them); other keys keep theirs.
std::uint8_t WithModifier(std::uint8_t scan_code, int modifier) {
  if (modifier <= 1) return scan_code;
  int f;  // 0 for F1 ... 11 for F12
  if (scan_code >= 59 && scan_code <= 68) {
    f = scan_code - 59;
  } else if (scan_code == 133 || scan_code == 134) {
    f = 10 + scan_code - 133;
  } else {
    return scan_code;
  }
  // The scan codes of F1 and of F11 with each modifier; F2-F10 and F12 follow them.
  struct Modified {
    int bits;  // of modifier - 1: shift 1, alt 2, ctrl 4, meta 8 (taken for alt)
    int f1, f11;
  };
  static constexpr Modified kModified[] = {{2 | 8, 104, 139}, {4, 94, 137}, {1, 84, 135}};
  const int bits = modifier - 1;
  for (const Modified& m : kModified) {
    if (bits & m.bits) return static_cast<std::uint8_t>(f < 10 ? m.f1 + f : m.f11 + f - 10);
  }
  return scan_code;
}

// The PC's alt+key, read as ESC then the key's byte: 0 then the scan code of the key, or
// nothing for a key without one. Alt+] (and alt+}) would give 27, which the monitor would
// take for ESC: left out, as are control bytes other than Enter, Tab and Backspace.
std::optional<std::uint8_t> AltKeyScanCode(std::uint8_t byte) {
  if (byte >= 'A' && byte <= 'Z') byte = static_cast<std::uint8_t>(byte - 'A' + 'a');
  static constexpr std::uint8_t kLetters[26] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                                49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
  if (byte >= 'a' && byte <= 'z') return kLetters[byte - 'a'];
  if (byte >= '1' && byte <= '9') return static_cast<std::uint8_t>(120 + byte - '1');
  // The other keys of the US layout, shifted or not, as the scan code of their key.
  struct KeyCode {
    char key;
    std::uint8_t scan;
  };
  static constexpr KeyCode kOthers[] = {
      {'0', 129}, {')', 129}, {'!', 120}, {'@', 121}, {'#', 122},  {'$', 123}, {'%', 124},
      {'^', 125}, {'&', 126}, {'*', 127}, {'(', 128}, {'-', 130},  {'_', 130}, {'=', 131},
      {'+', 131}, {'[', 26},  {'{', 26},  {';', 39},  {':', 39},   {'\'', 40}, {'"', 40},
      {'`', 41},  {'~', 41},  {'\\', 43}, {'|', 43},  {',', 51},   {'<', 51},  {'.', 52},
      {'>', 52},  {'/', 53},  {'?', 53},  {'\r', 28}, {'\t', 165}, {0x7F, 14}, {0x08, 14},
  };
  for (const KeyCode& k : kOthers) {
    if (static_cast<std::uint8_t>(k.key) == byte) return k.scan;
  }
  return std::nullopt;
}

}  // namespace

void InputDecoder::Feed(std::string_view bytes, unsigned long now_ms, std::vector<InputEvent>& out) {
  if (bytes.empty()) return;
  Expire(now_ms, out);
  for (char c : bytes) {
    Take(static_cast<std::uint8_t>(c), out);
    last_byte_ms_ = now_ms;
  }
}

int InputDecoder::PendingTimeoutMs(unsigned long now_ms) const {
  if (state_ == State::Ground) return -1;
  const int limit = state_ == State::Escape ? kLoneEscapeMs : kUnfinishedSequenceMs;
  const unsigned long elapsed = now_ms >= last_byte_ms_ ? now_ms - last_byte_ms_ : 0;
  return elapsed >= static_cast<unsigned long>(limit) ? 0 : limit - static_cast<int>(elapsed);
}

void InputDecoder::Expire(unsigned long now_ms, std::vector<InputEvent>& out) {
  if (state_ == State::Ground || PendingTimeoutMs(now_ms) > 0) return;
  if (state_ == State::Escape) out.push_back(Key(kEsc));
  state_ = State::Ground;
}

void InputDecoder::StartSequence(State state) {
  state_ = state;
  params_.clear();
  malformed_ = false;
}

void InputDecoder::Take(std::uint8_t byte, std::vector<InputEvent>& out) {
  switch (state_) {
    case State::Ground:
      TakeInGround(byte, out);
      return;

    case State::Escape:
      if (byte == '[') {
        StartSequence(State::Csi);
      } else if (byte == 'O') {
        StartSequence(State::Ss3);
      } else if (byte == kEsc || byte == 0x03) {
        // ESC was a key of its own: another ESC follows, or Ctrl-C, which always acts.
        out.push_back(Key(kEsc));
        state_ = State::Ground;
        TakeInGround(byte, out);
      } else {
        // ESC and the key in one go: alt held with that key, one other key. Alt+space is
        // the space on the PC; a character beyond ASCII is dropped whole, alt or not.
        state_ = State::Ground;
        if (byte == ' ' || byte >= 0x80) {
          TakeInGround(byte, out);
        } else if (const auto scan = AltKeyScanCode(byte)) {
          PushExtended(*scan, out);
        }
      }
      return;

    case State::Csi:
    case State::Ss3:
      if (byte >= 0x40 && byte <= 0x7E) {
        const State was = state_;
        state_ = State::Ground;
        if (was == State::Csi) FinishCsi(byte, out);
        else FinishSs3(byte, out);
      } else if (!CollectSequenceByte(byte)) {
        // A byte no sequence can hold: the sequence was cut off; drop it, keep the byte.
        state_ = State::Ground;
        TakeInGround(byte, out);
      }
      return;

    case State::LinuxFunctionKey:
      state_ = State::Ground;
      if (byte >= 'A' && byte <= 'E') {
        PushExtended(static_cast<std::uint8_t>(59 + byte - 'A'), out);  // F1-F5
      } else if (byte < 0x20 || byte > 0x7E) {
        TakeInGround(byte, out);
      }
      return;

    case State::X10Mouse:
      // Three raw bytes, never keys. Each is 32 or more (0 stands for a position out of
      // reach); a control byte such as ESC means the report was cut short: it is dropped
      // and the byte is a key again.
      if (byte > 0 && byte < 0x20) {
        state_ = State::Ground;
        TakeInGround(byte, out);
        return;
      }
      x10_[x10_count_++] = byte;
      if (x10_count_ == 3) {
        state_ = State::Ground;
        if (x10_[0] >= 32) FinishMouse(x10_[0] - 32, x10_[1] - 32, x10_[2] - 32, false, out);
      }
      return;

    case State::Utf8:
      if ((byte & 0xC0) == 0x80) {
        if (--utf8_left_ == 0) state_ = State::Ground;  // a whole character, dropped
      } else {
        state_ = State::Ground;
        TakeInGround(byte, out);
      }
      return;
  }
}

void InputDecoder::TakeInGround(std::uint8_t byte, std::vector<InputEvent>& out) {
  if (byte == kEsc) {
    state_ = State::Escape;
  } else if (byte == 0x03) {
    InputEvent e;
    e.kind = InputEvent::Kind::Break;
    out.push_back(e);
  } else if (byte == 0x7F) {
    out.push_back(Key(8));  // Backspace
  } else if (byte == 0x00) {
    // Ctrl-@ / Ctrl-Space: the PC gives it as the extended key 0, 3. A lone 0 would make
    // the next key read as a scan code.
    PushExtended(3, out);
  } else if (byte < 0x80) {
    out.push_back(Key(byte));
  } else if (byte >= 0xC2 && byte <= 0xF4) {
    // A UTF-8 lead byte: the character is dropped once its continuation bytes are in.
    utf8_left_ = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : 1;
    state_ = State::Utf8;
  }
  // Stray continuation bytes and invalid leads are dropped.
}

bool InputDecoder::CollectSequenceByte(std::uint8_t byte) {
  if (byte >= 0x30 && byte <= 0x3F) {
    if (params_.size() < kMaxParams) params_.push_back(static_cast<char>(byte));
    else malformed_ = true;
    return true;
  }
  if (byte >= 0x20 && byte <= 0x2F) {  // intermediate bytes: nothing we understand has any
    malformed_ = true;
    return true;
  }
  if (byte == kEsc) {
    // A new sequence begins; the unfinished one is dropped.
    state_ = State::Escape;
    return true;
  }
  return false;
}

void InputDecoder::FinishCsi(std::uint8_t final_byte, std::vector<InputEvent>& out) {
  if (malformed_) return;
  if (params_.empty() && final_byte == 'M') {
    state_ = State::X10Mouse;
    x10_count_ = 0;
    return;
  }
  if (params_.empty() && final_byte == '[') {
    state_ = State::LinuxFunctionKey;
    return;
  }
  if (!params_.empty() && params_[0] == '<') {
    if (final_byte != 'M' && final_byte != 'm') return;
    const auto numbers = ParseNumbers(std::string_view(params_).substr(1));
    if (!numbers || numbers->size() != 3) return;
    FinishMouse((*numbers)[0], (*numbers)[1], (*numbers)[2], final_byte == 'm', out);
    return;
  }
  // Private markers (?, >, =), focus, paste markers, device reports: none is a key.
  const auto numbers = ParseNumbers(params_);
  if (!numbers) return;
  if (final_byte == '~') {
    if (numbers->empty()) return;
    if (const auto scan = TildeKeyScanCode((*numbers)[0]))
      PushExtended(WithModifier(*scan, ModifierOf(*numbers)), out);
    return;
  }
  if (!NoParameterOrOne(*numbers)) return;
  if (final_byte == 'Z') {
    PushExtended(15, out);  // Shift-Tab
  } else if (const auto scan = LetterKeyScanCode(final_byte)) {
    PushExtended(WithModifier(*scan, ModifierOf(*numbers)), out);
  }
}

void InputDecoder::FinishSs3(std::uint8_t final_byte, std::vector<InputEvent>& out) {
  const auto numbers = ParseNumbers(params_);
  if (malformed_ || !numbers) return;
  // Digits are a modifier: ESC O 2 P is shift+F1.
  const int modifier = numbers->empty() ? 1 : numbers->back();
  if (const auto scan = LetterKeyScanCode(final_byte)) {
    PushExtended(WithModifier(*scan, modifier), out);
  } else if (const auto ch = KeypadCharacter(final_byte)) {
    out.push_back(Key(*ch));
  }
}

void InputDecoder::FinishMouse(int code, int column, int row, bool sgr_release,
                               std::vector<InputEvent>& out) {
  InputEvent e;
  e.kind = InputEvent::Kind::Mouse;
  e.column = column;
  e.row = row;
  // Bits 2-4 are shift, meta and ctrl; 32 motion; 64 and 128 the wheel and extra buttons,
  // which are not buttons the program knows: both only move the pointer.
  if ((code & (32 | 64 | 128)) == 0) {
    const int low = code & 3;
    static constexpr std::uint16_t kMaskOf[3] = {1, 4, 2};  // left, middle, right
    if (low == 3) {
      buttons_ = 0;  // X10 release: it does not say which button
    } else if (sgr_release) {
      buttons_ = static_cast<std::uint16_t>(buttons_ & ~kMaskOf[low]);
    } else {
      buttons_ = static_cast<std::uint16_t>(buttons_ | kMaskOf[low]);
    }
    e.button_change = true;
  } else if ((code & (32 | 64 | 128)) == 32 && (code & 3) == 3 && buttons_ != 0) {
    // Motion with no button held: a release the terminal never reported (outside the
    // window, a change of focus) has happened.
    buttons_ = 0;
    e.button_change = true;
  }
  e.buttons = buttons_;
  out.push_back(e);
}

}  // namespace dralvo
