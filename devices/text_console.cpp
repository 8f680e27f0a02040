#include "devices/text_console.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace dralvo {

TextConsole::TextConsole() { cells_.fill(Cell{}); }

void TextConsole::SetWindow(int x1, int y1, int x2, int y2) {
  if (x1 < 1 || y1 < 1 || x2 > kColumns || y2 > kRows || x1 > x2 || y1 > y2) return;
  window_x1_ = x1;
  window_y1_ = y1;
  window_x2_ = x2;
  window_y2_ = y2;
  cursor_x_ = 1;
  cursor_y_ = 1;
}

void TextConsole::MoveCursor(int column, int row) {
  if (column < 1 || row < 1 || column > WindowWidth() || row > WindowHeight()) return;
  cursor_x_ = column;
  cursor_y_ = row;
}

void TextConsole::ClearWindow() {
  const Cell blank{' ', Attr()};
  for (int y = window_y1_; y <= window_y2_; ++y)
    std::fill_n(&cells_[Index(window_x1_, y)], WindowWidth(), blank);
  cursor_x_ = 1;
  cursor_y_ = 1;
}

void TextConsole::ClearToLineEnd() {
  const Cell blank{' ', Attr()};
  const int y = ScreenCursorRow();
  for (int x = ScreenCursorColumn(); x <= window_x2_; ++x) cells_[Index(x, y)] = blank;
}

void TextConsole::SetCells(const ScreenBuffer& cells) {
  cells_ = cells;
  ++scrolls_.generation;
  scrolls_.lines = 0;
}

void TextConsole::ScrollWindowUp() {
  ScrollRecord& r = scrolls_;
  if (r.lines == 0 || r.x1 != window_x1_ || r.y1 != window_y1_ || r.x2 != window_x2_ ||
      r.y2 != window_y2_) {
    r = ScrollRecord{r.generation + 1, window_x1_, window_y1_, window_x2_, window_y2_, 0, Attr()};
  }
  ++r.lines;
  r.fill_attr = Attr();
  const int width = WindowWidth();
  for (int y = window_y1_; y < window_y2_; ++y)
    std::copy_n(&cells_[Index(window_x1_, y + 1)], width, &cells_[Index(window_x1_, y)]);
  std::fill_n(&cells_[Index(window_x1_, window_y2_)], width, Cell{' ', Attr()});
}

void TextConsole::LineFeed() {
  if (cursor_y_ < WindowHeight())
    ++cursor_y_;
  else
    ScrollWindowUp();
}

void TextConsole::WriteChar(std::uint8_t c) {
  switch (c) {
    case '\r': cursor_x_ = 1; return;
    case '\n': LineFeed(); return;
    case '\b': if (cursor_x_ > 1) --cursor_x_; return;
    case '\a': ++bells_; return;
    default: break;
  }
  cells_[Index(ScreenCursorColumn(), ScreenCursorRow())] = Cell{c, Attr()};
  if (++cursor_x_ > WindowWidth()) {
    cursor_x_ = 1;
    LineFeed();
  }
}

void TextConsole::WriteText(std::string_view text) {
  for (char c : text) WriteChar(static_cast<std::uint8_t>(c));
}

void TextConsole::WriteInteger(long long value) { WriteText(std::to_string(value)); }

namespace {

__extension__ typedef unsigned __int128 Uint128;

// |value| rounded to `decimals` places, halves away from zero, from the exact binary value.
// A double is m * 2^e with a 53-bit m; times 10^d that is m * 5^d * 2^(e+d), exact in 128 bits.
std::string RoundedMagnitude(double magnitude, int decimals) {
  char buffer[512];
  int exponent = 0;
  const double fraction = std::frexp(magnitude, &exponent);  // magnitude = fraction * 2^exponent
  const auto mantissa = static_cast<Uint128>(std::ldexp(fraction, 53));
  exponent -= 53;
  const int shift = -(exponent + decimals);
  if (shift <= 0) {
    // magnitude * 10^decimals is a whole number: the printed form is exact, no rounding.
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, magnitude);
    return buffer;
  }
  Uint128 scaled = mantissa;
  for (int i = 0; i < decimals; ++i) scaled *= 5;
  Uint128 rounded = 0;
  if (shift < 128) {
    const Uint128 one = 1;
    rounded = scaled >> shift;
    const Uint128 remainder = scaled & ((one << shift) - 1);
    if (remainder >= (one << (shift - 1))) ++rounded;
  }
  // Digits from the right: the decimals, the point, then at least one whole digit.
  char* end = buffer + sizeof buffer;
  char* p = end;
  for (int i = 0; i < decimals; ++i, rounded /= 10) *--p = static_cast<char>('0' + static_cast<int>(rounded % 10));
  if (decimals > 0) *--p = '.';
  do {
    *--p = static_cast<char>('0' + static_cast<int>(rounded % 10));
    rounded /= 10;
  } while (rounded != 0);
  return std::string(p, end);
}

}  // namespace

void TextConsole::WriteReal(double value, int decimals) {
  decimals = std::clamp(decimals, 0, 18);
  if (!std::isfinite(value)) {
    WriteText(std::isnan(value) ? "NAN" : (value < 0 ? "-INF" : "INF"));
    return;
  }
  if (value < 0) WriteChar('-');
  WriteText(RoundedMagnitude(std::fabs(value), decimals));
}

void TextConsole::WriteLineEnd() {
  WriteChar('\r');
  WriteChar('\n');
}

}  // namespace dralvo
