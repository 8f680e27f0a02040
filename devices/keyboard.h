// Key bytes as the PC keyboard gives them: a character's byte, or 0 then the scan code
// for a key without a character (F1: 0, 59).
#pragma once

#include <cstdint>

#include "devices/program_end.h"

namespace dralvo {

inline constexpr std::uint8_t kNoKey = 128;
inline constexpr std::uint8_t kKeyHelp = 59;  // F1's scan code, and ";"
inline constexpr std::uint8_t kKeyExit = 27;  // ESC

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // Never waits. May throw CtrlBreak or TerminalGone.
  virtual bool KeyWaiting() = 0;
  // Waits for a key when none is waiting. May throw CtrlBreak or TerminalGone.
  virtual std::uint8_t ReadKeyByte() = 0;
};

}  // namespace dralvo
