#include "terminal/renderer.h"

#include <algorithm>
#include <cstring>

#include "terminal/cp437.h"

namespace dralvo {

namespace {

// The pen the terminal writes with: a PC attribute, or unknown (after a redraw start or
// at the beginning of a render), which forces a full colour setting.
constexpr int kUnknownPen = -1;

class Painter {
 public:
  Painter(const TerminalCaps& caps, std::string& out) : caps_(caps), out_(out) {}

  void MoveTo(int row, int column) {
    if (row == row_ && column == column_) return;
    out_ += caps_.move(row, column);
    row_ = row;
    column_ = column;
  }

  void SetPen(std::uint8_t attr) {
    const int pc_fg = attr & 0x0F;
    const int pc_bg = (attr >> 4) & 0x07;
    const int old_fg = pen_ == kUnknownPen ? -1 : pen_ & 0x0F;
    const int old_bg = pen_ == kUnknownPen ? -1 : (pen_ >> 4) & 0x07;
    const int fg = AnsiColour(pc_fg);
    const int bg = AnsiColour(pc_bg);
    bool set_fg = pc_fg != old_fg, set_bg = pc_bg != old_bg;
    if (caps_.sixteen_colours) {
      if (pen_ == kUnknownPen) ResetAttributes();
      if (set_fg) out_ += caps_.foreground[fg];
    } else {
      // Bold can only be switched off by resetting every attribute.
      const bool bright = pc_fg >= 8;
      const bool was_bright = old_fg >= 8;
      if (pen_ == kUnknownPen || (was_bright && !bright)) {
        ResetAttributes();
        set_fg = set_bg = true;
      }
      if (bright && (!was_bright || pen_ == kUnknownPen)) out_ += caps_.bold;
      if (set_fg) out_ += caps_.foreground[fg & 0x07];
    }
    if (set_bg) out_ += caps_.background[bg];
    pen_ = attr & 0x7F;
  }

  // Writes one cell's glyph at the current position, which then moves one column on.
  void Glyph(std::uint8_t ch) {
    if (caps_.glyphs == GlyphMode::Utf8) {
      LineDrawing(false);
      out_ += Cp437ToUtf8(ch);
    } else {
      const char key = Cp437LineDrawing(ch);
      const char drawn = key ? caps_.line_drawing[static_cast<unsigned char>(key)] : 0;
      const bool usable = drawn > 0x20 && drawn < 0x7F && !caps_.enter_line_drawing.empty();
      LineDrawing(usable);
      out_ += usable ? drawn : Cp437AsciiStandIn(ch);
    }
    ++column_;
    // At the right edge the terminal may be in its deferred-wrap state: position unknown.
    if (column_ >= kColumns) row_ = column_ = -1;
  }

  void ClearToEndOfLine() {
    LineDrawing(false);
    out_ += caps_.clear_to_eol;
  }

  void ClearScreen() {
    ResetAttributes();
    out_ += caps_.clear_all;
    row_ = column_ = -1;
  }

  void Finish() { LineDrawing(false); }
  void Raw(const std::string& s) { out_ += s; }

 private:
  void ResetAttributes() {
    // Some sgr0 strings also leave the line-drawing set, some do not: leave it first.
    LineDrawing(false);
    out_ += caps_.sgr0;
    pen_ = kUnknownPen;
  }

  void LineDrawing(bool on) {
    if (on == line_drawing_) return;
    out_ += on ? caps_.enter_line_drawing : caps_.exit_line_drawing;
    line_drawing_ = on;
  }

  const TerminalCaps& caps_;
  std::string& out_;
  int row_ = -1, column_ = -1;  // the terminal's cursor, 0-based; -1 unknown
  int pen_ = kUnknownPen;
  bool line_drawing_ = false;
};

std::string AnsiMove(int row, int column) {
  return "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H";
}

bool CursorDiffers(const TextConsole& con, const ShownScreen& shown) {
  if (con.CursorVisible() != shown.cursor_visible) return true;
  return con.CursorVisible() && (con.ScreenCursorColumn() != shown.cursor_column ||
                                 con.ScreenCursorRow() != shown.cursor_row);
}

}  // namespace

int AnsiColour(int pc_colour) {
  const int bright = pc_colour & 0x08;
  const int blue = pc_colour & 0x01, green = pc_colour & 0x02, red = pc_colour & 0x04;
  return bright | (blue << 2) | green | (red >> 2);
}

TerminalCaps AnsiCaps(GlyphMode glyphs, bool sixteen_colours) {
  TerminalCaps caps;
  caps.glyphs = glyphs;
  caps.sixteen_colours = sixteen_colours;
  for (int i = 0; i < 8; ++i) {
    caps.foreground[i] = "\x1b[3" + std::to_string(i) + "m";
    caps.foreground[i + 8] = "\x1b[9" + std::to_string(i) + "m";
    caps.background[i] = "\x1b[4" + std::to_string(i) + "m";
  }
  caps.sgr0 = "\x1b[m";
  caps.bold = "\x1b[1m";
  caps.clear_all = "\x1b[H\x1b[2J";
  caps.clear_to_eol = "\x1b[K";
  caps.hide_cursor = "\x1b[?25l";
  caps.show_cursor = "\x1b[?25h";
  caps.enter_line_drawing = "\x1b(0";
  caps.exit_line_drawing = "\x1b(B";
  for (char c : std::string_view("`afgjklmnopqrstuvwxyz{|}~")) {
    caps.line_drawing[static_cast<unsigned char>(c)] = c;
  }
  caps.move = AnsiMove;
  return caps;
}

bool NeedsRender(const TextConsole& con, const ShownScreen& shown) {
  if (!shown.known || CursorDiffers(con, shown)) return true;
  return std::memcmp(shown.cells.data(), con.Cells().data(), sizeof(ScreenBuffer)) != 0;
}

std::string RenderConsole(const TextConsole& con, const TerminalCaps& caps, ShownScreen& shown) {
  std::string out;
  Painter paint(caps, out);
  const ScreenBuffer& cells = con.Cells();
  const bool full = !shown.known;
  bool drew = false;
  bool hidden = false;  // the cursor was hidden in this render

  for (int i = 0; i < kColumns * kRows; ++i) {
    if (!full && cells[i] == shown.cells[i]) continue;
    if (!drew) {
      // The cursor would flicker across the screen while cells are written.
      if (full || shown.cursor_visible) {
        paint.Raw(caps.hide_cursor);
        hidden = true;
      }
      if (full) paint.ClearScreen();
      drew = true;
    }
    const int row = i / kColumns, column = i % kColumns;
    paint.MoveTo(row, column);
    paint.SetPen(cells[i].attr);
    if (i == kColumns * kRows - 1 && caps.last_cell_scrolls) {
      // Its glyph would scroll the terminal; clearing to the line end colours it instead.
      paint.ClearToEndOfLine();
    } else {
      paint.Glyph(cells[i].ch);
    }
  }
  paint.Finish();

  const bool visible = con.CursorVisible();
  if (visible) {
    const int column = std::clamp(con.ScreenCursorColumn(), 1, kColumns);
    const int row = std::clamp(con.ScreenCursorRow(), 1, kRows);
    if (drew || CursorDiffers(con, shown)) out += caps.move(row - 1, column - 1);
    if (hidden || !shown.cursor_visible) out += caps.show_cursor;
    shown.cursor_column = column;
    shown.cursor_row = row;
  } else if (!hidden && (full || shown.cursor_visible)) {
    out += caps.hide_cursor;
  }
  shown.cursor_visible = visible;
  shown.cells = cells;
  shown.known = true;
  return out;
}

std::string RenderTooSmall(int width, int height, const TerminalCaps& caps, ShownScreen& shown) {
  const std::string message = "dralvo needs a terminal of at least 80x25; this one is " +
                              std::to_string(width) + "x" + std::to_string(height) +
                              ". Please enlarge it.";
  // Broken between words to the terminal's width, so no word is cut in two.
  std::string out = caps.sgr0 + caps.clear_all;
  int row = 0;
  std::string line;
  std::size_t start = 0;
  while (start < message.size()) {
    std::size_t end = message.find(' ', start);
    if (end == std::string::npos) end = message.size();
    const std::string word = message.substr(start, end - start);
    if (!line.empty() && static_cast<int>(line.size() + 1 + word.size()) > width) {
      out += caps.move(row++, 0) + line;
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    start = end + 1;
  }
  out += caps.move(row, 0) + line;
  out += caps.hide_cursor;
  shown.known = false;
  shown.cursor_visible = false;
  return out;
}

}  // namespace dralvo
