// Key bytes as the PC keyboard gives them: a character's byte, or 0 then the scan code
// for a key without a character (F1: 0, 59).
#pragma once

#include <cstdint>

namespace dralvo {

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  virtual bool KeyWaiting() = 0;            // never waits
  virtual std::uint8_t ReadKeyByte() = 0;   // waits for a key when none is waiting
};

}  // namespace dralvo
