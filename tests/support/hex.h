// Bytes as text for failure messages: frames and terminal output hold control bytes that
// would otherwise vanish or act on the terminal running the tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace dralvo::testing {

// "43 48 05": each byte as two upper-case hex digits, separated by blanks.
inline std::string Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

inline std::string Hex(std::string_view bytes) {
  return Hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// "0x41": one byte value.
inline std::string HexByte(int b) {
  char s[8];
  std::snprintf(s, sizeof s, "0x%02X", b);
  return s;
}

// "ab\x1B[2J": printable ASCII as it is and every other byte as \xHH, so that escape
// sequences stay readable.
inline std::string Escaped(std::string_view bytes) {
  std::string out;
  char b[8];
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(b, sizeof b, "\\x%02X", c);
      out += b;
    }
  }
  return out;
}

// A frame written as its byte values: Bytes({'C', 'H', 3, 21, 88}).
inline std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (const int b : values) bytes.push_back(static_cast<char>(b));
  return bytes;
}

}  // namespace dralvo::testing
