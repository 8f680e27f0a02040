// The text console every screen is drawn on: an 80x25 cell buffer in the PC's text-memory
// layout, with a window, a window-relative cursor, a colour pair and teletype output.
// Pure data and arithmetic: the terminal layer presents the buffer, nothing here does I/O.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace dralvo {

inline constexpr int kColumns = 80;
inline constexpr int kRows = 25;

// One cell as the PC keeps it in text memory: the code page 437 character, then the
// attribute (background in bits 4-6, foreground in bits 0-3).
struct Cell {
  std::uint8_t ch = ' ';
  std::uint8_t attr = 0x07;
  friend bool operator==(const Cell&, const Cell&) = default;
};

// Row by row from the top, each row from column 1 to 80: 4000 bytes, copied by assignment.
using ScreenBuffer = std::array<Cell, kColumns * kRows>;
static_assert(sizeof(Cell) == 2 && sizeof(ScreenBuffer) == 4000);
static_assert(std::is_trivially_copyable_v<ScreenBuffer>);

constexpr std::uint8_t MakeAttr(int foreground, int background) {
  return static_cast<std::uint8_t>(((background & 0x07) << 4) | (foreground & 0x0F));
}
// The attribute's top bit, as on the PC: the cell blinks (where the terminal can).
inline constexpr std::uint8_t kBlinkBit = 0x80;

// The console's record of its scrolls, for a presenter that can scroll the terminal rather
// than redraw the rows: the rectangle that scrolled up, how many lines it has scrolled in
// all, and the attribute its new bottom rows were blanked with. A scroll of another
// rectangle, or SetCells, starts a new record (the next generation). A presenter remembers
// the generation and lines it has shown; the record is only a hint, the cells stay the
// truth.
struct ScrollRecord {
  unsigned generation = 0;
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  unsigned lines = 0;
  std::uint8_t fill_attr = 0x07;
};

class TextConsole {
 public:
  TextConsole();

  // Window in screen cells, inclusive; the cursor goes to the window's (1, 1).
  // A rectangle that does not fit the screen or is empty is ignored.
  void SetWindow(int x1, int y1, int x2, int y2);
  // Window-relative; a position outside the window leaves the cursor where it was.
  void MoveCursor(int column, int row);
  void ClearWindow();     // blanks in the current colours, cursor to (1, 1)
  void ClearToLineEnd();  // blanks from the cursor to the window's right edge, cursor stays
  void SetForeground(int colour) { foreground_ = colour & 0x0F; }
  void SetBackground(int colour) { background_ = colour & 0x07; }

  // Teletype output: CR, LF, BS and BEL act; every other byte is shown as its glyph.
  void WriteChar(std::uint8_t c);
  void WriteText(std::string_view text);
  void WriteInteger(long long value);
  // Fixed notation, halves away from zero; "-" when the value before rounding is negative.
  void WriteReal(double value, int decimals);
  void WriteLineEnd();

  // Cursor visibility as the terminal should show it (the PC's cursor shape).
  void SetCursorVisible(bool visible) { cursor_visible_ = visible; }
  bool CursorVisible() const { return cursor_visible_; }

  // Where the cursor is, window-relative and on the screen.
  int CursorColumn() const { return cursor_x_; }
  int CursorRow() const { return cursor_y_; }
  int ScreenCursorColumn() const { return window_x1_ + cursor_x_ - 1; }
  int ScreenCursorRow() const { return window_y1_ + cursor_y_ - 1; }
  int WindowLeft() const { return window_x1_; }
  int WindowTop() const { return window_y1_; }
  int WindowRight() const { return window_x2_; }
  int WindowBottom() const { return window_y2_; }
  int Foreground() const { return foreground_; }
  int Background() const { return background_; }

  // The cells, screen-addressed (1-based).
  const Cell& At(int column, int row) const { return cells_[Index(column, row)]; }
  Cell& At(int column, int row) { return cells_[Index(column, row)]; }
  const ScreenBuffer& Cells() const { return cells_; }
  void SetCells(const ScreenBuffer& cells);

  const ScrollRecord& Scrolls() const { return scrolls_; }

  // Bells sounded since the console was made; the terminal rings for new ones.
  unsigned BellCount() const { return bells_; }

 private:
  static int Index(int column, int row) { return (row - 1) * kColumns + (column - 1); }
  int WindowWidth() const { return window_x2_ - window_x1_ + 1; }
  int WindowHeight() const { return window_y2_ - window_y1_ + 1; }
  std::uint8_t Attr() const { return MakeAttr(foreground_, background_); }
  void LineFeed();
  void ScrollWindowUp();

  ScreenBuffer cells_{};
  int window_x1_ = 1, window_y1_ = 1, window_x2_ = kColumns, window_y2_ = kRows;
  int cursor_x_ = 1, cursor_y_ = 1;
  int foreground_ = 7, background_ = 0;
  bool cursor_visible_ = true;
  unsigned bells_ = 0;
  ScrollRecord scrolls_;
};

}  // namespace dralvo
