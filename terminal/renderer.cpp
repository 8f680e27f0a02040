#include "terminal/renderer.h"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "screens/cp437.h"
#include "screens/palette.h"

namespace dralvo {

namespace {

constexpr int kUnknown = -1;
// The pen after sgr0: the terminal's own colours, no attributes.
constexpr int kDefaultPen = -2;
constexpr int kCells = kColumns * kRows;

// 0x00 shows as a blank too (cp437.h).
bool IsBlank(std::uint8_t ch) { return ch == ' ' || ch == 0; }

bool IsLight(int pc_background) {
  return pc_background == 2 || pc_background == 3 || pc_background == 6 || pc_background == 7;
}

MonoLook ShownLook(const TerminalCaps& caps, int attr) {
  return MonochromeLookOn(caps, static_cast<std::uint8_t>(attr));
}

// How a glyph in this attribute looks: equal keys, equal looks.
int PenKey(const TerminalCaps& caps, int attr) {
  if (caps.monochrome) {
    const MonoLook look = ShownLook(caps, attr);
    return (look.bold ? 1 : 0) | (look.reverse ? 2 : 0) | (look.underline ? 4 : 0) |
           (look.dim ? 8 : 0) | (look.blink ? 16 : 0);
  }
  return attr & (caps.blink.empty() ? 0x7F : 0xFF);
}

// How a blank in this attribute looks. In monochrome its reverse and underline show, not
// its bold; with eight colours its background, not its foreground's colour or bold. With
// sixteen the foreground is kept too, so that the terminal's cells are the console's.
int BlankKey(const TerminalCaps& caps, int attr) {
  if (caps.monochrome) {
    const MonoLook look = ShownLook(caps, attr);
    return (look.reverse ? 1 : 0) | (look.underline ? 2 : 0);
  }
  return caps.sixteen_colours ? attr & 0x7F : (attr >> 4) & 0x07;
}

bool LooksSame(const TerminalCaps& caps, Cell a, Cell b) {
  if (IsBlank(a.ch) && IsBlank(b.ch)) return BlankKey(caps, a.attr) == BlankKey(caps, b.attr);
  return a.ch == b.ch && PenKey(caps, a.attr) == PenKey(caps, b.attr);
}

// Joins pure SGR sequences ("ESC [ 97 m" "ESC [ 44 m" -> "ESC [ 97;44 m"): one sequence
// with several parameters is the same to every terminal that takes SGR at all.
void AppendJoined(std::string& out, const std::vector<std::string>& parts) {
  auto params_of = [](const std::string& s) -> std::string {
    if (s.size() < 4 || s[0] != '\x1b' || s[1] != '[' || s.back() != 'm') return {};
    for (std::size_t i = 2; i + 1 < s.size(); ++i)
      if (!((s[i] >= '0' && s[i] <= '9') || s[i] == ';')) return {};
    return s.substr(2, s.size() - 3);
  };
  std::string joined;
  for (const std::string& part : parts) {
    const std::string params = params_of(part);
    if (params.empty()) {
      if (!joined.empty()) out += "\x1b[" + joined + "m";
      joined.clear();
      out += part;
    } else {
      joined += (joined.empty() ? "" : ";") + params;
    }
  }
  if (!joined.empty()) out += "\x1b[" + joined + "m";
}

std::string Repeated(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The cheapest motion along one axis from `from` to `to`, into `best`: `one` (a step towards
// `to`) repeated, `many` (so many steps towards it), `address` (straight to `to`), or `also`,
// the first of them kept where two cost the same; false when there is none.
bool CheapestMove(int from, int to, const std::string& one,
                  const std::function<std::string(int n)>& many,
                  const std::function<std::string(int position)>& address,
                  std::optional<std::string> also, std::string& best) {
  best.clear();
  if (from == to) return true;
  bool found = false;
  auto consider = [&](std::string candidate) {
    if (!found || candidate.size() < best.size()) best = std::move(candidate);
    found = true;
  };
  const int n = std::abs(to - from);
  if (!one.empty()) consider(Repeated(one, n));
  if (many) consider(many(n));
  if (address) consider(address(to));
  if (also) consider(std::move(*also));
  return found;
}

// What the terminal shows, as the renderer models it: the cells, and which of them it
// cannot know (filled by an erase in the terminal's own colours).
struct Model {
  ScreenBuffer cells{};
  std::bitset<kCells> unknown;
};

// Writes to the terminal and keeps track of what that does: its cursor, pen, character
// set and cells. Copyable, so that two ways of drawing can be tried and the shorter kept.
class Painter {
 public:
  Painter(const TerminalCaps& caps, const ShownScreen& shown) : caps_(&caps) {
    model_.cells = shown.cells;
    pen_ = shown.pen;
    line_drawing_ = shown.line_drawing;
    row_ = shown.row;
    column_ = row_ == kUnknown ? kUnknown : shown.column;
  }

  const std::string& Out() const { return out_; }
  void Raw(const std::string& s) { out_ += s; }

  void Save(ShownScreen& shown) const {
    shown.pen = pen_;
    shown.line_drawing = line_drawing_;
    shown.row = row_;
    shown.column = row_ == kUnknown ? kUnknown : column_;
  }

  bool Changed(const ScreenBuffer& target, int i) const {
    return model_.unknown[i] || !LooksSame(*caps_, model_.cells[i], target[i]);
  }

  // Whether a cell of `row` may need drawing: where nothing of the terminal is unknown, a
  // row it holds byte for byte as the target needs none, and most rows are so.
  bool RowMayChange(const ScreenBuffer& target, int row, bool all_known) const {
    const std::size_t first = static_cast<std::size_t>(row) * kColumns;
    return !all_known ||
           std::memcmp(&model_.cells[first], &target[first], kColumns * sizeof(Cell)) != 0;
  }

  bool AnyChanged(const ScreenBuffer& target) const {
    const bool all_known = model_.unknown.none();
    for (int row = 0; row < kRows; ++row) {
      if (!RowMayChange(target, row, all_known)) continue;
      for (int i = row * kColumns; i < (row + 1) * kColumns; ++i)
        if (Changed(target, i)) return true;
    }
    return false;
  }

  // Whether an erase fills with the pen's colours and nothing beyond the screen.
  bool ErasesWithPen() const {
    return caps_->erase_uses_pen && caps_->rows <= kRows && caps_->columns <= kColumns;
  }

  // Clears the terminal, in the most common blank's colours where the erase takes them.
  void ClearScreen(const ScreenBuffer& target) {
    // Nothing is known of the terminal: whatever set it is in, leave the line-drawing one.
    if (!caps_->exit_line_drawing.empty()) line_drawing_ = true;
    ResetAttributes();
    std::uint8_t fill = 0x07;  // what a monochrome terminal's erase looks like
    bool known = caps_->monochrome;
    if (!caps_->monochrome && ErasesWithPen()) {
      std::array<int, 128> blanks{};
      for (const Cell& c : target)
        if (IsBlank(c.ch)) ++blanks[c.attr & 0x7F];
      fill = static_cast<std::uint8_t>(std::max_element(blanks.begin(), blanks.end()) -
                                       blanks.begin());
      SetPen(fill, false);
      known = true;
    }
    out_ += caps_->clear_all;
    row_ = column_ = 0;  // clear also homes the cursor
    model_.cells.fill(Cell{' ', fill});
    if (known) {
      model_.unknown.reset();
    } else {
      model_.unknown.set();
    }
  }

  // Scrolls screen rows top..bottom (0-based) up by `lines` through the scroll region, and
  // keeps the model in step. The new rows are known blanks where the erase takes the pen.
  void ScrollUp(int top, int bottom, int lines, std::uint8_t fill) {
    // Where the new rows cannot take the pen's colours, or would colour the terminal beyond
    // the screen, they are erased in the terminal's own colours instead. Beyond the screen
    // that needs the default pen also where the entry has no bce: many terminals and
    // multiplexers fill a scrolled-in line with the current background all the same,
    // across their whole width, whatever the entry says.
    const bool known = caps_->monochrome ? MonochromeLook(fill) == MonoLook{}
                                         : caps_->erase_uses_pen && caps_->columns <= kColumns;
    const bool wider = caps_->columns > kColumns;
    if (known) {
      SetPen(fill, false);
    } else if (pen_ != kDefaultPen && (caps_->erase_uses_pen || caps_->monochrome || wider)) {
      ResetAttributes();
    }
    out_ += caps_->scroll_region(top, bottom);
    out_ += caps_->move(bottom, 0);
    for (int i = 0; i < lines; ++i) out_ += caps_->scroll_line;
    out_ += caps_->reset_scroll_region.empty()
                ? caps_->scroll_region(0, std::max(caps_->rows, kRows) - 1)
                : caps_->reset_scroll_region;
    row_ = column_ = kUnknown;
    for (int row = top; row <= bottom; ++row) {
      for (int column = 0; column < kColumns; ++column) {
        const int i = row * kColumns + column;
        if (row + lines <= bottom) {
          model_.cells[i] = model_.cells[i + lines * kColumns];
          model_.unknown[i] = model_.unknown[i + lines * kColumns];
        } else {
          model_.cells[i] = Cell{' ', fill};
          model_.unknown[i] = !known;
        }
      }
    }
  }

  // Draws every cell of `target` that the terminal does not show yet, row by row.
  void DrawChanges(const ScreenBuffer& target) {
    target_ = &target;
    // Drawing only makes cells known.
    const bool all_known = model_.unknown.none();
    for (int i = 0; i < kCells; ++i) {
      if (i % kColumns == 0 && !RowMayChange(target, i / kColumns, all_known)) {
        i += kColumns - 1;
        continue;
      }
      if (!Changed(target, i)) continue;
      const Cell cell = target[i];
      MoveTo(i / kColumns, i % kColumns);
      SetPen(cell.attr, IsBlank(cell.ch));
      if (i == kCells - 1 && caps_->last_cell_scrolls) {
        // Its glyph would scroll the terminal; clearing to the line end colours it instead.
        LineDrawing(false);
        out_ += caps_->clear_to_eol;
      } else {
        Glyph(cell.ch);
      }
      model_.cells[i] = cell;
      model_.unknown[i] = false;
    }
    target_ = nullptr;
  }

  // The cheapest way there the terminal offers: its absolute move, its relative moves,
  // a carriage return, a column or row address, or writing again the cells in between.
  void MoveTo(int row, int column) {
    if (row == row_ && column == column_) return;
    std::string best = caps_->move(row, column);
    auto consider = [&best](std::string candidate) {
      if (candidate.size() < best.size()) best = std::move(candidate);
    };
    if (row_ != kUnknown) {
      std::string vertical;
      if (Vertical(row_, row, vertical)) {
        std::string horizontal;
        if (column_ != kUnknown && Horizontal(row, column_, column, horizontal))
          consider(vertical + horizontal);
        if (!caps_->line_start.empty() && Horizontal(row, 0, column, horizontal))
          consider(caps_->line_start + vertical + horizontal);
        if (caps_->to_column) consider(caps_->to_column(column) + vertical);
      }
    }
    out_ += best;
    row_ = row;
    column_ = column;
  }

  // The pen for a cell; a blank needs only what shows of it.
  void SetPen(std::uint8_t attr, bool blank) {
    // A blank shows no blink.
    if (blank || caps_->blink.empty()) attr &= 0x7F;
    if (pen_ >= 0) {
      if (PenKey(*caps_, pen_) == PenKey(*caps_, attr)) return;
      if (blank && BlankKey(*caps_, pen_) == BlankKey(*caps_, attr)) return;
      // A blank shows no foreground: keep the one the terminal has.
      if (blank && !caps_->monochrome && !caps_->sixteen_colours)
        attr = static_cast<std::uint8_t>((attr & 0x70) | (pen_ & 0x0F));
    }
    if (caps_->monochrome) {
      SetMonochromePen(attr);
    } else {
      SetColourPen(attr);
    }
    pen_ = attr;
  }

  // Writes one cell's glyph at the current position, which then moves one column on.
  void Glyph(std::uint8_t ch) {
    AppendGlyph(ch, out_);
    if (++column_ >= kColumns) {
      // At the right edge the terminal may be in its deferred-wrap state: column unknown.
      column_ = kUnknown;
      if (!caps_->right_edge_keeps_row) row_ = kUnknown;
    }
  }

 private:
  // The glyph's bytes, switching the character set as it needs. A blank is a blank in
  // either set.
  void AppendGlyph(std::uint8_t ch, std::string& out) {
    if (caps_->glyphs == GlyphMode::Utf8) {
      LineDrawing(false, out);
      out += Cp437ToUtf8(ch);
      return;
    }
    if (ch == ' ') {
      out += ' ';
      return;
    }
    char drawn = 0;
    const bool set = InLineDrawingSet(ch, drawn);
    LineDrawing(set, out);
    out += set ? drawn : Cp437AsciiStandIn(ch);
  }

  bool InLineDrawingSet(std::uint8_t ch, char& drawn) const {
    const char key = Cp437LineDrawing(ch);
    drawn = key ? caps_->line_drawing[static_cast<unsigned char>(key)] : 0;
    return drawn > 0x20 && drawn < 0x7F && !caps_->enter_line_drawing.empty();
  }

  // The glyphs of target cells [from, to) of `row` with the pen and character set as they
  // are, when that shows them as they are to be; false when it would not.
  bool Rewrite(int row, int from, int to, std::string& bytes) const {
    if (target_ == nullptr || pen_ < 0) return false;
    bytes.clear();
    for (int column = from; column < to; ++column) {
      const int i = row * kColumns + column;
      const Cell cell = (*target_)[i];
      if (Changed(*target_, i)) return false;
      const bool blank = IsBlank(cell.ch);
      if (blank ? BlankKey(*caps_, pen_) != BlankKey(*caps_, cell.attr)
                : PenKey(*caps_, pen_) != PenKey(*caps_, cell.attr))
        return false;
      if (blank) {
        bytes += ' ';
      } else if (caps_->glyphs == GlyphMode::Utf8) {
        bytes += Cp437ToUtf8(cell.ch);
      } else {
        char drawn = 0;
        const bool set = InLineDrawingSet(cell.ch, drawn);
        if (set != line_drawing_) return false;
        bytes += set ? drawn : Cp437AsciiStandIn(cell.ch);
      }
    }
    return true;
  }

  // Cheapest motion along a row from `from` to `to`; false when there is none.
  bool Horizontal(int row, int from, int to, std::string& best) const {
    const bool right = to > from;
    std::optional<std::string> rewrite;  // writing moves the cursor right only
    if (std::string bytes; right && Rewrite(row, from, to, bytes)) rewrite = std::move(bytes);
    return CheapestMove(from, to, right ? caps_->right1 : caps_->left1,
                        right ? caps_->right : caps_->left, caps_->to_column, std::move(rewrite),
                        best);
  }

  bool Vertical(int from, int to, std::string& best) const {
    const bool down = to > from;
    return CheapestMove(from, to, down ? caps_->down1 : caps_->up1, down ? caps_->down : caps_->up,
                        caps_->to_row, std::nullopt, best);
  }

  void SetColourPen(std::uint8_t attr) {
    const int fg = attr & 0x0F, bg = (attr >> 4) & 0x07;
    if (pen_ == kUnknown) ResetAttributes();
    bool known = pen_ >= 0;
    // Blink, like bold, can only be switched off by resetting every attribute.
    const bool blink = (attr & kBlinkBit) != 0;
    if (known && (pen_ & kBlinkBit) && !blink) {
      ResetAttributes();
      known = false;
    }
    const int old_fg = known ? pen_ & 0x0F : -1, old_bg = known ? (pen_ >> 4) & 0x07 : -1;
    std::vector<std::string> parts;
    if (caps_->sixteen_colours) {
      if (fg != old_fg) parts.push_back(caps_->foreground[AnsiColour(fg)]);
    } else {
      // Bold can only be switched off by resetting every attribute.
      const bool bright = fg >= 8, was_bright = old_fg >= 8;
      if (known && was_bright && !bright) {
        ResetAttributes();
        known = false;
      }
      if (bright && (!known || !was_bright)) parts.push_back(caps_->bold);
      if (!known || (fg & 0x07) != (old_fg & 0x07))
        parts.push_back(caps_->foreground[AnsiColour(fg) & 0x07]);
    }
    if (!known || bg != old_bg) parts.push_back(caps_->background[AnsiColour(bg)]);
    if (blink && !(known && (pen_ & kBlinkBit))) parts.push_back(caps_->blink);
    AppendJoined(out_, parts);
  }

  void SetMonochromePen(std::uint8_t attr) {
    const MonoLook want = ShownLook(*caps_, attr);
    MonoLook have = pen_ < 0 ? MonoLook{} : ShownLook(*caps_, pen_);
    const bool drop_underline = have.underline && !want.underline;
    if (pen_ == kUnknown || (have.bold && !want.bold) || (have.reverse && !want.reverse) ||
        (have.dim && !want.dim) || (have.blink && !want.blink) ||
        (drop_underline && caps_->exit_underline.empty())) {
      ResetAttributes();
      have = MonoLook{};
    }
    std::vector<std::string> parts;
    if (have.underline && !want.underline) parts.push_back(caps_->exit_underline);
    if (want.bold && !have.bold) parts.push_back(caps_->bold);
    if (want.dim && !have.dim) parts.push_back(caps_->dim);
    if (want.reverse && !have.reverse) parts.push_back(caps_->reverse);
    if (want.underline && !have.underline) parts.push_back(caps_->underline);
    if (want.blink && !have.blink && !caps_->blink.empty()) parts.push_back(caps_->blink);
    AppendJoined(out_, parts);
  }

  void ResetAttributes() {
    // Some sgr0 strings also leave the line-drawing set, some do not: where it does not
    // say so, leave the set first.
    const bool leaves = !caps_->exit_line_drawing.empty() &&
                        caps_->sgr0.find(caps_->exit_line_drawing) != std::string::npos;
    if (!leaves) LineDrawing(false);
    out_ += caps_->sgr0;
    if (leaves) line_drawing_ = false;
    pen_ = kDefaultPen;
  }

  void LineDrawing(bool on) { LineDrawing(on, out_); }
  void LineDrawing(bool on, std::string& out) {
    if (on == line_drawing_) return;
    out += on ? caps_->enter_line_drawing : caps_->exit_line_drawing;
    line_drawing_ = on;
  }

  const TerminalCaps* caps_;
  std::string out_;
  Model model_;
  const ScreenBuffer* target_ = nullptr;    // while drawing: what the cells are to show
  int row_ = kUnknown, column_ = kUnknown;  // the terminal's cursor, 0-based
  int pen_ = kUnknown;
  bool line_drawing_ = false;
};

std::string AnsiMove(int row, int column) {
  return "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H";
}

std::string Csi(int n, char final_byte) { return "\x1b[" + std::to_string(n) + final_byte; }

bool CursorDiffers(const TextConsole& con, const ShownScreen& shown) {
  if (con.CursorVisible() != shown.cursor_visible) return true;
  return con.CursorVisible() && (con.ScreenCursorColumn() != shown.cursor_column ||
                                 con.ScreenCursorRow() != shown.cursor_row);
}

// Lines the console's record says have scrolled since `shown`, and over which rows.
struct PendingScroll {
  int top = 0, bottom = 0, lines = 0;  // 0-based screen rows
  std::uint8_t fill = 0x07;
};

PendingScroll Pending(const TextConsole& con, const ShownScreen& shown) {
  const ScrollRecord& r = con.Scrolls();
  PendingScroll p;
  const unsigned lines =
      r.generation == shown.scroll_generation ? r.lines - shown.scroll_lines : r.lines;
  if (lines == 0 || r.y1 < 1 || r.y2 > kRows || r.y1 >= r.y2) return p;
  p.top = r.y1 - 1;
  p.bottom = r.y2 - 1;
  p.lines = static_cast<int>(std::min<unsigned>(lines, static_cast<unsigned>(r.y2 - r.y1 + 1)));
  p.fill = r.fill_attr;
  return p;
}

// `text` broken between words into lines of at most `width` columns (ASCII); a word longer
// than that is cut.
std::vector<std::string> BrokenIntoLines(const std::string& text, int width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && static_cast<int>(line.size() + 1 + word.size()) > width) {
      lines.push_back(line);
      line.clear();
    }
    while (static_cast<int>(word.size()) > width) {
      lines.push_back(word.substr(0, static_cast<std::size_t>(width)));
      word.erase(0, static_cast<std::size_t>(width));
    }
    line += (line.empty() ? "" : " ") + word;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace

MonoLook MonochromeLook(std::uint8_t attr) {
  const int fg = attr & 0x0F, bg = (attr >> 4) & 0x07;
  MonoLook look;
  const bool stale_alarm = fg == palette::kStaleAlarmForeground && bg == palette::kStaleBackground;
  look.dim = stale_alarm || (fg == palette::kStaleForeground && bg == palette::kStaleBackground);
  look.reverse = IsLight(bg) || bg == palette::kAlarmBackground || stale_alarm;
  look.bold = fg >= 8 && !look.dim;
  const int hue = fg & 0x07;
  look.underline = !look.dim && (look.reverse ? (hue >= 1 && hue <= 6) : (hue == 1 && bg == 0));
  look.blink = (attr & kBlinkBit) != 0;
  return look;
}

MonoLook MonochromeLookOn(const TerminalCaps& caps, std::uint8_t attr) {
  MonoLook look = MonochromeLook(attr);
  if (look.dim && caps.dim.empty()) {
    look.dim = false;
    look.underline = true;
  }
  if (caps.blink.empty()) look.blink = false;
  return look;
}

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
  caps.dim = "\x1b[2m";
  caps.blink = "\x1b[5m";
  caps.reverse = "\x1b[7m";
  caps.underline = "\x1b[4m";
  caps.exit_underline = "\x1b[24m";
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
  // Escape sequences only, no CR, LF or BS: output without a single C0 control but ESC
  // tells that nothing of a cell went out raw.
  caps.left1 = "\x1b[D";
  caps.right1 = "\x1b[C";
  caps.up1 = "\x1b[A";
  caps.down1 = "\x1b[B";
  caps.left = [](int n) { return Csi(n, 'D'); };
  caps.right = [](int n) { return Csi(n, 'C'); };
  caps.up = [](int n) { return Csi(n, 'A'); };
  caps.down = [](int n) { return Csi(n, 'B'); };
  caps.to_column = [](int column) { return Csi(column + 1, 'G'); };
  caps.to_row = [](int row) { return Csi(row + 1, 'd'); };
  caps.scroll_region = [](int top, int bottom) {
    return "\x1b[" + std::to_string(top + 1) + ";" + std::to_string(bottom + 1) + "r";
  };
  caps.scroll_line = "\x1b[S";  // SU: the region up one line
  caps.reset_scroll_region = "\x1b[r";
  return caps;
}

bool NeedsRender(const TextConsole& con, const ShownScreen& shown) {
  if (!shown.known || CursorDiffers(con, shown)) return true;
  return std::memcmp(shown.cells.data(), con.Cells().data(), sizeof(ScreenBuffer)) != 0;
}

std::string RenderConsole(const TextConsole& con, const TerminalCaps& caps, ShownScreen& shown) {
  const ScreenBuffer& cells = con.Cells();
  const bool full = !shown.known;
  Painter paint(caps, shown);
  const bool drew = full || paint.AnyChanged(cells);

  bool hidden = false;  // the cursor was hidden in this render
  if (drew) {
    // The cursor would flicker across the screen while cells are written.
    if (full || shown.cursor_visible) {
      paint.Raw(caps.hide_cursor);
      hidden = true;
    }
    if (full) paint.ClearScreen(cells);
    const PendingScroll scroll = full ? PendingScroll{} : Pending(con, shown);
    const bool can_scroll = caps.scroll_region && !caps.scroll_line.empty() && scroll.lines > 0;
    Painter scrolled = paint;
    paint.DrawChanges(cells);
    if (can_scroll) {
      scrolled.ScrollUp(scroll.top, scroll.bottom, scroll.lines, scroll.fill);
      scrolled.DrawChanges(cells);
      if (scrolled.Out().size() < paint.Out().size()) paint = scrolled;
    }
  }

  const bool visible = con.CursorVisible();
  if (visible) {
    const int column = std::clamp(con.ScreenCursorColumn(), 1, kColumns);
    const int row = std::clamp(con.ScreenCursorRow(), 1, kRows);
    paint.MoveTo(row - 1, column - 1);
    if (hidden || !shown.cursor_visible) paint.Raw(caps.show_cursor);
    shown.cursor_column = column;
    shown.cursor_row = row;
  } else if (!hidden && (full || shown.cursor_visible)) {
    paint.Raw(caps.hide_cursor);
  }
  paint.Save(shown);
  shown.cursor_visible = visible;
  shown.cells = cells;
  shown.known = true;
  shown.scroll_generation = con.Scrolls().generation;
  shown.scroll_lines = con.Scrolls().lines;
  return paint.Out();
}

std::string RenderTooSmall(int width, int height, const TerminalCaps& caps, ShownScreen& shown) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  // The longest that fits, so that how to leave always shows: the keys are ignored but ESC.
  const std::string messages[] = {
      "dralvo needs a terminal of at least 80x25; this one is " + size +
          ". Enlarge it (resize -s 25 80), or press ESC to quit.",
      "dralvo needs 80x25, this is " + size + ". ESC quits.",
      "ESC quits; needs 80x25.",
  };
  std::vector<std::string> lines;
  for (const std::string& message : messages) {
    lines = BrokenIntoLines(message, std::max(width, 1));
    if (static_cast<int>(lines.size()) <= height) break;
  }
  lines.resize(std::min(lines.size(), static_cast<std::size_t>(std::max(height, 1))));
  std::string out;
  if (shown.line_drawing) out += caps.exit_line_drawing;
  out += caps.sgr0 + caps.clear_all;
  for (std::size_t row = 0; row < lines.size(); ++row)
    out += caps.move(static_cast<int>(row), 0) + lines[row];
  out += caps.hide_cursor;
  shown = ShownScreen{};
  return out;
}

}  // namespace dralvo
