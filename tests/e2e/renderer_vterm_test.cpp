// The renderer's bytes fed straight to libvterm, with the terminfo strings of every terminal
// we support: after any sequence of console changes the emulator shows every cell as the
// console holds it (glyph, colours, attributes), and a frame, a log line and a quiet second
// cost little more than the cells that changed.
#include <gtest/gtest.h>
#include <vterm.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "devices/clock.h"
#include "devices/text_console.h"
#include "e2e/harness.h"
#include "protocol/frame.h"
#include "screens/channel_view.h"
#include "screens/clock_display.h"
#include "screens/cp437.h"
#include "screens/log_window.h"
#include "screens/main_screen.h"
#include "screens/meter_view.h"
#include "support/case_names.h"
#include "support/hex.h"
#include "terminal/renderer.h"
#include "terminal/terminfo_caps.h"

namespace dralvo {
namespace {

using testing::Escaped;

// How one cell shows: colours as palette indexes (-1 the terminal's default).
using Look = e2e::ScreenCell;

std::string Describe(const Look& l) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "\"%s\" fg %d bg %d%s%s%s", l.glyph.c_str(), l.fg, l.bg,
                l.bold ? " bold" : "", l.reverse ? " reverse" : "",
                l.underline ? " underline" : "");
  return buffer;
}

// A libvterm screen, fed directly.
class Vt {
 public:
  explicit Vt(bool utf8, int rows = kRows, int columns = kColumns)
      : rows_(rows), columns_(columns) {
    vt_ = vterm_new(rows, columns);
    vterm_set_utf8(vt_, utf8 ? 1 : 0);
    screen_ = vterm_obtain_screen(vt_);
    callbacks_.settermprop = &Vt::OnProp;
    vterm_screen_set_callbacks(screen_, &callbacks_, this);
    vterm_screen_reset(screen_, 1);
  }
  ~Vt() { vterm_free(vt_); }
  Vt(const Vt&) = delete;
  Vt& operator=(const Vt&) = delete;

  void Feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

  Look At(int column, int row) const { return e2e::ReadCell(screen_, column, row); }

  bool CursorVisible() const { return cursor_visible_; }
  VTermPos Cursor() const {
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos;
  }
  int Rows() const { return rows_; }
  int Columns() const { return columns_; }

 private:
  static int OnProp(VTermProp prop, VTermValue* value, void* user) {
    if (prop == VTERM_PROP_CURSORVISIBLE) static_cast<Vt*>(user)->cursor_visible_ = value->boolean;
    return 1;
  }

  int rows_, columns_;
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  VTermScreenCallbacks callbacks_{};
  bool cursor_visible_ = true;
};

// libvterm erases with the pen's colours, as a terminal with bce does. For one without, the
// erases the renderer sends (the clear, and the line feeds that scroll a region from its
// bottom row) are wrapped so that they fill with the terminal's own colours: DECSC, default
// colours, the erase, DECRC (which gives the pen back and leaves the cursor where the
// erase left it).
std::string AsTerminalSees(std::string_view out, const TerminalCaps& caps) {
  if (caps.erase_uses_pen) return std::string(out);
  static const std::regex erase(
      "\x1b\\[2?J|(\x1b\\[[0-9]+;[0-9]+r\x1b\\[[0-9]+;[0-9]+H)((?:\n|\x1b\\[S)+)");
  std::string result;
  auto begin = std::regex_iterator<std::string_view::const_iterator>(out.begin(), out.end(), erase);
  std::size_t done = 0;
  for (auto it = begin; it != decltype(begin)(); ++it) {
    const auto& m = *it;
    result.append(out.substr(done, static_cast<std::size_t>(m.position(0)) - done));
    if (m[1].matched) {
      result += m[1].str() +
                "\x1b"
                "7\x1b[39;49m" +
                m[2].str() +
                "\x1b"
                "8";
    } else {
      result +=
          "\x1b"
          "7\x1b[39;49m" +
          m[0].str() +
          "\x1b"
          "8";
    }
    done = static_cast<std::size_t>(m.position(0) + m.length(0));
  }
  result.append(out.substr(done));
  return result;
}

// The terminals of the test matrix: terminfo entries, NO_COLOR, and the built-in ANSI caps.
struct Terminal {
  std::string name;
  std::string term;  // "" for AnsiCaps
  bool no_colour = false;
};

const Terminal kTerminals[] = {
    {"xterm-256color", "xterm-256color"},
    {"xterm", "xterm"},
    {"screen-256color", "screen-256color"},
    {"tmux-256color", "tmux-256color"},
    {"linux", "linux"},
    {"vt100", "vt100"},
    {"xterm-mono", "xterm-mono"},
    {"NO_COLOR xterm-256color", "xterm-256color", true},
    {"ANSI defaults", ""},
};

void PrintTo(const Terminal& t, std::ostream* out) { *out << t.name; }

TerminfoCaps Load(const Terminal& t, GlyphMode glyphs) {
  if (t.term.empty()) {
    TerminfoCaps ansi;
    ansi.caps = AnsiCaps(glyphs, true);
    return ansi;
  }
  TerminfoCaps caps = LoadTerminfoCapsFor(t.term.c_str(), -1, glyphs, t.no_colour);
  EXPECT_TRUE(caps.loaded) << "no terminfo entry for " << t.term;
  return caps;
}

// How the console's cell is to show on a terminal with `caps` (UTF-8 glyphs).
Look Expected(const TerminalCaps& caps, Cell cell) {
  Look look;
  look.glyph = std::string(Cp437ToUtf8(cell.ch));
  const int fg = cell.attr & 0x0F, bg = (cell.attr >> 4) & 0x07;
  if (caps.monochrome) {
    // libvterm keeps no faint: a dim cell shows only its other attributes.
    const MonoLook mono = MonochromeLookOn(caps, cell.attr);
    look.bold = mono.bold;
    look.reverse = mono.reverse;
    look.underline = mono.underline;
  } else if (caps.sixteen_colours) {
    look.fg = AnsiColour(fg);
    look.bg = AnsiColour(bg);
  } else {
    look.fg = AnsiColour(fg) & 0x07;
    look.bold = fg >= 8;
    look.bg = AnsiColour(bg);
  }
  return look;
}

// Equal as seen: a blank shows its background (and on sixteen colours the renderer keeps
// its foreground too), in monochrome its reverse and underline; never its bold.
bool SameLook(const TerminalCaps& caps, const Look& a, const Look& b) {
  if (caps.monochrome && (a.fg != -1 || a.bg != -1 || b.fg != -1 || b.bg != -1)) return false;
  if (a.glyph == " " && b.glyph == " ") {
    if (caps.monochrome) return a.reverse == b.reverse && a.underline == b.underline;
    return a.bg == b.bg && (!caps.sixteen_colours || a.fg == b.fg) && !a.reverse && !b.reverse &&
           !a.underline && !b.underline;
  }
  return a.glyph == b.glyph && a.fg == b.fg && a.bg == b.bg && a.bold == b.bold &&
         a.reverse == b.reverse && a.underline == b.underline;
}

// Every cell of the 80x25 area as `reference` says (or, without one, as the console's
// cells are to show), the cursor where the console has it; "" when so.
std::string Mismatch(const Vt& vt, const TextConsole& con, const TerminalCaps& caps,
                     const Vt* reference) {
  for (int row = 1; row <= kRows; ++row) {
    for (int column = 1; column <= kColumns; ++column) {
      const Look got = vt.At(column, row);
      const Look want =
          reference ? reference->At(column, row) : Expected(caps, con.At(column, row));
      if (!SameLook(caps, got, want)) {
        return "(" + std::to_string(column) + ", " + std::to_string(row) + ") shows " +
               Describe(got) + ", wanted " + Describe(want);
      }
    }
  }
  if (vt.CursorVisible() != con.CursorVisible()) return "cursor visibility";
  if (con.CursorVisible()) {
    const VTermPos pos = vt.Cursor();
    if (pos.col + 1 != con.ScreenCursorColumn() || pos.row + 1 != con.ScreenCursorRow())
      return "cursor at (" + std::to_string(pos.col + 1) + ", " + std::to_string(pos.row + 1) + ")";
  }
  return {};
}

// Console changes of every kind the screens make, and arbitrary ones: windows of any size
// that scroll, the log, the main and help screens, restores, cursor moves, random cells.
class Changes {
 public:
  explicit Changes(unsigned seed) : rng_(seed) {}

  std::string Apply(TextConsole& con) {
    switch (Pick(12)) {
      case 0:
        DrawScreen(con, 1);
        next_log_row_ = 1;
        return "main screen";
      case 1:
        saved_ = con.Cells();
        DrawScreen(con, 0);
        return "help screen";
      case 2:
        if (!saved_) return "nothing";
        con.SetCells(*saved_);
        return "restore";
      case 3:
      case 4:
      case 5: {
        const std::string text = Text(Pick(2) ? Pick(20) + 1 : Pick(160));
        AddLogLine(con, next_log_row_, text);
        return "log line of " + std::to_string(text.size());
      }
      case 6: {
        // A window that scrolls: full width or not, any height, teletype text with line ends.
        const int x1 = Pick(2) ? 1 : Pick(60) + 1,
                  x2 = Pick(2) ? kColumns : x1 + Pick(kColumns - x1 + 1);
        const int y1 = Pick(24) + 1, y2 = std::min(kRows, y1 + Pick(8));
        con.SetWindow(x1, y1, x2, y2);
        Colours(con);
        con.MoveCursor(1, y2 - y1 + 1);
        const int lines = Pick(4) + 1;
        for (int i = 0; i < lines; ++i) {
          con.WriteText(Text(Pick(30)));
          con.WriteLineEnd();
        }
        con.SetWindow(1, 1, kColumns, kRows);
        return "window scroll";
      }
      case 7: {
        con.SetWindow(1, 1, kColumns, kRows);
        Colours(con);
        con.MoveCursor(Pick(kColumns) + 1, Pick(kRows) + 1);
        con.WriteText(Text(Pick(12) + 1));
        return "text";
      }
      case 8: {
        const int n = Pick(20) + 1;
        for (int i = 0; i < n; ++i) {
          con.At(Pick(kColumns) + 1, Pick(kRows) + 1) =
              Cell{static_cast<std::uint8_t>(Pick(256)), static_cast<std::uint8_t>(Pick(128))};
        }
        return "cells";
      }
      case 9: {
        const int x1 = Pick(kColumns) + 1, y1 = Pick(kRows) + 1;
        con.SetWindow(x1, y1, std::min(kColumns, x1 + Pick(30)), std::min(kRows, y1 + Pick(6)));
        Colours(con);
        con.ClearWindow();
        con.SetWindow(1, 1, kColumns, kRows);
        return "clear window";
      }
      case 10:
        con.SetCursorVisible(Pick(2) == 0);
        con.MoveCursor(Pick(kColumns) + 1, Pick(kRows) + 1);
        return "cursor";
      default: {
        // The clock's digits, as a quiet second changes them.
        con.SetForeground(15);
        con.SetBackground(1);
        con.MoveCursor(71 + 3 * Pick(3), 1);
        con.WriteText(std::to_string(10 + Pick(50)));
        return "clock";
      }
    }
  }

 private:
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  void Colours(TextConsole& con) {
    // Mostly the screens' own pairs, sometimes any.
    static const int pairs[][2] = {{15, 1}, {7, 0}, {0, 7}, {4, 7}, {14, 1}, {15, 3}, {15, 0}};
    if (Pick(4) == 0) {
      con.SetForeground(Pick(16));
      con.SetBackground(Pick(8));
    } else {
      const auto& p = pairs[Pick(7)];
      con.SetForeground(p[0]);
      con.SetBackground(p[1]);
    }
  }
  std::string Text(int length) {
    std::string s;
    for (int i = 0; i < length; ++i) {
      // Mostly printable, with box parts, blanks and control bytes among them.
      const int kind = Pick(10);
      s += static_cast<char>(kind < 6 ? 0x20 + Pick(95) : kind < 8 ? 0xB3 + Pick(0x2A) : Pick(256));
    }
    return s;
  }

  std::mt19937 rng_;
  std::uint8_t next_log_row_ = 1;
  std::optional<ScreenBuffer> saved_;
};

// Renders random console changes and checks after each that the emulator shows every cell
// of the 80x25 area as the console holds it and nothing outside it. A terminal whose entry
// has no bce is checked twice: as its entry says (erases in the terminal's own colours), and
// as tmux and many terminals behave under such entries, filling with the pen's background all
// the same (libvterm fed the bytes as they are).
void RunRandomRenders(const Terminal& terminal, GlyphMode glyphs, unsigned seed, int steps,
                      int rows = kRows, int columns = kColumns) {
  const TerminfoCaps loaded = Load(terminal, glyphs);
  TerminalCaps caps = loaded.caps;
  caps.rows = rows;
  caps.columns = columns;
  const bool utf8 = glyphs == GlyphMode::Utf8;
  struct Seen {
    const char* how;
    bool as_entry_says;
    std::unique_ptr<Vt> vt;
  };
  std::vector<Seen> views;
  views.push_back({"as its entry says", true, std::make_unique<Vt>(utf8, rows, columns)});
  if (!caps.erase_uses_pen)
    views.push_back({"filling with the pen", false, std::make_unique<Vt>(utf8, rows, columns)});
  for (Seen& view : views) view.vt->Feed(loaded.enable_line_drawing);
  TextConsole con;
  con.SetCursorVisible(false);
  ShownScreen shown;
  Changes changes(seed);
  std::string history;
  for (int step = 0; step < steps; ++step) {
    const int n = 1 + step % 3;
    for (int i = 0; i < n; ++i) history += changes.Apply(con) + "; ";
    const std::string out = RenderConsole(con, caps, shown);
    for (Seen& view : views) {
      const Vt& vt = *view.vt;
      view.vt->Feed(view.as_entry_says ? AsTerminalSees(out, caps) : out);
      std::string wrong;
      if (utf8) {
        wrong = Mismatch(vt, con, caps, nullptr);
      } else {
        // Glyphs through the line-drawing set: the same as a full redraw on a fresh terminal.
        Vt reference(false, rows, columns);
        reference.Feed(loaded.enable_line_drawing);
        ShownScreen fresh;
        const std::string full = RenderConsole(con, caps, fresh);
        reference.Feed(view.as_entry_says ? AsTerminalSees(full, caps) : full);
        wrong = Mismatch(vt, con, caps, &reference);
      }
      for (int row = 1; row <= rows && wrong.empty(); ++row) {
        for (int column = 1; column <= columns && wrong.empty(); ++column) {
          if (row <= kRows && column <= kColumns) continue;
          const Look outside = vt.At(column, row);
          if (outside.glyph != " " || outside.bg != -1 || outside.reverse)
            wrong = "outside the 80x25 area, (" + std::to_string(column) + ", " +
                    std::to_string(row) + ") shows " + Describe(outside);
        }
      }
      ASSERT_EQ(wrong, "") << view.how << ", step " << step << " after "
                           << history.substr(history.size() > 300 ? history.size() - 300 : 0)
                           << "\nlast bytes: " << Escaped(out);
    }
    history += "| ";
  }
}

class RendererExactTest : public ::testing::TestWithParam<Terminal> {};

TEST_P(RendererExactTest, RandomChangesShowExactlyWithUtf8) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RunRandomRenders(GetParam(), GlyphMode::Utf8, seed, 300);
  }
}

TEST_P(RendererExactTest, RandomChangesShowExactlyThroughTheLineDrawingSet) {
  RunRandomRenders(GetParam(), GlyphMode::AsciiWithLineDrawing, 7, 200);
}

INSTANTIATE_TEST_SUITE_P(Terminals, RendererExactTest, ::testing::ValuesIn(kTerminals),
                         testing::NameOfCase());

// A terminal larger than the screen: the screen at its top-left, nothing drawn or scrolled
// beyond, the scroll region given back whole.
TEST(RendererExact, LargerTerminalKeepsEverythingOutsideTheScreen) {
  for (const char* term : {"xterm-256color", "tmux-256color"}) {
    SCOPED_TRACE(term);
    RunRandomRenders(Terminal{term, term}, GlyphMode::Utf8, 11, 200, 30, 100);
  }
}

// The full screen from nothing, on each terminal: every cell as the console holds it.
TEST(RendererExact, FullRedrawOfTheMainAndHelpScreens) {
  for (const Terminal& t : kTerminals) {
    SCOPED_TRACE(t.name);
    const TerminfoCaps loaded = Load(t, GlyphMode::Utf8);
    for (int mode : {1, 0}) {
      TextConsole con;
      DrawScreen(con, 1);
      if (mode == 0) DrawScreen(con, 0);
      con.SetCursorVisible(false);
      ShownScreen shown;
      Vt vt(true);
      vt.Feed(AsTerminalSees(RenderConsole(con, loaded.caps, shown), loaded.caps));
      EXPECT_EQ(Mismatch(vt, con, loaded.caps, nullptr), "") << "mode " << mode;
    }
  }
}

class FixedClock : public Clock {
 public:
  TimeOfDay now{12, 34, 56, 0};
  TimeOfDay ReadClock() override { return now; }
  void WaitMs(unsigned) override {}
  void WaitForInput(WakeOn) override {}
};

std::size_t GlyphBytes(const TerminalCaps& caps, std::uint8_t ch) {
  return caps.glyphs == GlyphMode::Utf8 ? Cp437ToUtf8(ch).size() : 1;
}

// The floor of a change: for every run of changed cells in a row one absolute move (the
// terminal's own cup) and the glyphs' bytes, colours free.
std::size_t Floor(const ScreenBuffer& before, const ScreenBuffer& after, const TerminalCaps& caps) {
  std::size_t bytes = 0;
  for (int row = 0; row < kRows; ++row) {
    bool in_run = false;
    for (int column = 0; column < kColumns; ++column) {
      const int i = row * kColumns + column;
      if (before[i] == after[i]) {
        in_run = false;
        continue;
      }
      if (!in_run) bytes += caps.move(row, column).size();
      in_run = true;
      bytes += GlyphBytes(caps, after[i].ch);
    }
  }
  return bytes;
}

// The floor of a log line: the floor of its changes, or where it is less, that of scrolling
// through the terminal's scroll region (setting it to rows 20-23, the line feed at its
// bottom, setting it back to all rows) and then of what still differs once the rows have
// moved up. The new row is blank in the log's colours where the terminal erases with the
// pen; elsewhere its erase shows the terminal's own colours and all of the row is written.
std::size_t LogLineFloor(const ScreenBuffer& before, const ScreenBuffer& after,
                         const TerminalCaps& caps) {
  const int top = 19, bottom = 22;
  ScreenBuffer moved = before;
  for (int row = top; row < bottom; ++row)
    std::copy_n(&before[(row + 1) * kColumns], kColumns, &moved[row * kColumns]);
  // A cell no console holds stands for the terminal's own colours.
  const Cell erased = caps.erase_uses_pen ? Cell{' ', MakeAttr(7, 0)} : Cell{0, 0xFF};
  std::fill_n(&moved[bottom * kColumns], kColumns, erased);
  const std::string all_rows = caps.reset_scroll_region.empty() ? caps.scroll_region(0, kRows - 1)
                                                                : caps.reset_scroll_region;
  const std::size_t scrolled = caps.scroll_region(top, bottom).size() +
                               caps.move(bottom, 0).size() + caps.scroll_line.size() +
                               all_rows.size() + Floor(moved, after, caps);
  return std::min(scrolled, Floor(before, after, caps));
}

// What each kind of change costs on the colour terminals, against its floor. Frames alternate
// between two sets of values so that every field changes; the log is full, so every line
// scrolls it.
TEST(RendererBytes, FramesLogLinesAndQuietSecondsNearTheirFloor) {
  const std::string room[] = {std::string("CH\x03\x17\x55\x00\x01\x00\x00\x00\x01\x02\x03", 13),
                              std::string("CH\x03\x21\x48\x01\x00\x01\x01\x03\x00\x03\x02", 13)};
  const std::string power[] = {
      std::string("SP\x50\x00\x20\x00\x10\x00\x08\x00\x18\x00\x70\x00\x30\x00", 16),
      std::string("SP\x51\x11\x21\x22\x11\x33\x09\x44\x19\x55\x60\x66\x31\x77", 16)};
  const char* log_lines[] = {"ALARM room 3 humidity sensor", "controller restarted 12:00",
                             "W1 flow low", "status ok: all eight rooms reporting"};
  for (const char* term :
       {"xterm-256color", "xterm", "screen-256color", "tmux-256color", "linux"}) {
    SCOPED_TRACE(term);
    const TerminfoCaps loaded = Load(Terminal{term, term}, GlyphMode::Utf8);
    const TerminalCaps& caps = loaded.caps;
    TextConsole con;
    DrawScreen(con, 1);
    con.SetCursorVisible(false);
    FixedClock clock;
    std::optional<TimeOfDay> last_shown;
    std::uint8_t next_log_row = 1;
    UpdateClock(con, clock, last_shown);
    for (const char* line : log_lines) AddLogLine(con, next_log_row, line);
    ShowChannelFrame(con, *DecodeFrame(room[0], 0).channel);
    ShowPowerFrame(con, *DecodeFrame(power[0], 0).power);
    ShownScreen shown;
    Vt vt(true);
    vt.Feed(AsTerminalSees(RenderConsole(con, caps, shown), caps));

    double worst_frame = 0, worst_log = 0;
    std::size_t worst_second = 0;
    for (int round = 1; round <= 4; ++round) {
      auto render = [&](const char* what) {
        const ScreenBuffer before = shown.cells;
        const std::string out = RenderConsole(con, caps, shown);
        vt.Feed(AsTerminalSees(out, caps));
        EXPECT_EQ(Mismatch(vt, con, caps, nullptr), "") << what << ": " << Escaped(out);
        return std::make_pair(out, before);
      };
      ShowChannelFrame(con, *DecodeFrame(room[round % 2], 0).channel);
      const auto [room_out, before_room] = render("room frame");
      const std::size_t room_bytes = room_out.size();
      const std::size_t room_floor = Floor(before_room, con.Cells(), caps);
      ShowPowerFrame(con, *DecodeFrame(power[round % 2], 0).power);
      const auto [power_out, before_power] = render("power frame");
      const std::size_t power_bytes = power_out.size();
      const std::size_t power_floor = Floor(before_power, con.Cells(), caps);
      AddLogLine(con, next_log_row, log_lines[round % 4]);
      const auto [log_out, before_log] = render("log line");
      const std::size_t log_bytes = log_out.size();
      // Where the scrolled-in row takes the log's colours, the rows scroll on the terminal.
      if (caps.erase_uses_pen) {
        EXPECT_NE(log_out.find(caps.scroll_region(19, 22)), std::string::npos) << Escaped(log_out);
      }
      const std::size_t log_floor = LogLineFloor(before_log, con.Cells(), caps);
      ++clock.now.second;
      UpdateClock(con, clock, last_shown);
      const std::size_t second_bytes = render("quiet second").first.size();
      worst_frame = std::max({worst_frame, double(room_bytes) / double(room_floor),
                              double(power_bytes) / double(power_floor)});
      worst_log = std::max(worst_log, double(log_bytes) / double(log_floor));
      worst_second = std::max(worst_second, second_bytes);
      if (round == 4) {
        std::printf(
            "%-16s room %zu B (floor %zu), power %zu B (floor %zu), log line %zu B "
            "(floor %zu), second %zu B\n",
            term, room_bytes, room_floor, power_bytes, power_floor, log_bytes, log_floor,
            second_bytes);
      }
    }
    EXPECT_LE(worst_frame, 1.3) << "bytes of a frame over its floor";
    EXPECT_LE(worst_log, 1.5) << "bytes of a scrolling log line over its floor";
    EXPECT_LE(worst_second, 10u) << "bytes of a quiet second";
  }
}

}  // namespace
}  // namespace dralvo
