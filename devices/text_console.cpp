/*
 * Turns teletype output into changes of the cell buffer. Text, numbers and line ends all pass
 * through WriteChar, which advances the cursor and scrolls the window when a line feed finds it on
 * the last row. The cursor is kept relative to the window and becomes a screen position only when
 * cells are addressed.
 */
#include "devices/text_console.h"

#include <algorithm>
#include <string>

#include "protocol/text.h"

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
  // Scrolls recorded for the old cells say nothing about the new ones. With lines at 0, the next
  // scroll starts yet another generation, even in the same rectangle.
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
  // Goes from the top down so that each row is read before it is overwritten; from the bottom up,
  // the last row would be copied into all the others.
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
  // Wraps right after the last column, not before the next character: in the full window, a
  // character written at (80, 25) scrolls at once, ending in row 24 with the cursor at (1, 25).
  if (++cursor_x_ > WindowWidth()) {
    cursor_x_ = 1;
    LineFeed();
  }
}

void TextConsole::WriteText(std::string_view text) {
  for (char c : text) WriteChar(static_cast<std::uint8_t>(c));
}

void TextConsole::WriteInteger(long long value) { WriteText(std::to_string(value)); }

void TextConsole::WriteReal(double value, int decimals) { WriteText(DecimalText(value, decimals)); }

void TextConsole::WriteLineEnd() {
  // A line feed keeps the column, so the carriage return is needed too.
  WriteChar('\r');
  WriteChar('\n');
}

}  // namespace dralvo
