// Presents the 80x25 cell buffer on a terminal: given what the terminal shows now (or that
// nothing is known of it) and the console, produces the bytes that bring the terminal to
// the console's state, sending only the cells that changed. Pure: no I/O, no terminfo; the
// terminal layer hands in the terminal's strings as TerminalCaps.
#pragma once

#include <array>
#include <functional>
#include <string>

#include "devices/text_console.h"

namespace dralvo {

// How glyphs reach the terminal: as UTF-8, or, where the terminal cannot take UTF-8, box
// parts through its line-drawing set and everything else as a printable ASCII stand-in.
enum class GlyphMode { Utf8, AsciiWithLineDrawing };

// What differs between terminals, as ready-to-send byte strings. AnsiCaps gives the ANSI
// defaults, which the terminal layer also falls back to for a missing capability.
struct TerminalCaps {
  GlyphMode glyphs = GlyphMode::Utf8;
  // True where the terminal has 16 colours: bright foregrounds are colours 8-15. With 8,
  // a bright foreground is the normal one in bold.
  bool sixteen_colours = true;
  std::array<std::string, 16> foreground;  // by ANSI colour number, 8-15 the bright ones
  std::array<std::string, 8> background;
  std::string sgr0, bold, clear_all, clear_to_eol, hide_cursor, show_cursor;
  std::string enter_line_drawing, exit_line_drawing;
  // VT100 line-drawing key ('q', 'x', ...) -> the byte the terminal wants in that set;
  // 0 where it has none (terminfo's acsc).
  std::array<char, 128> line_drawing{};
  // Cursor to a 0-based (row, column).
  std::function<std::string(int row, int column)> move;
  // Writing screen cell (80, 25) would scroll the terminal: it has automatic margins
  // without the deferred wrap, and that cell is its bottom-right one.
  bool last_cell_scrolls = false;
};

TerminalCaps AnsiCaps(GlyphMode glyphs, bool sixteen_colours);

// The ANSI colour number of a PC colour 0-15. The PC's colour bits are blue, green, red
// from the lowest; ANSI's are red, green, blue: the red and blue bits swap.
int AnsiColour(int pc_colour);

// What the terminal shows, as far as this program knows.
struct ShownScreen {
  bool known = false;  // false: nothing is known, the next render redraws everything
  ScreenBuffer cells{};
  bool cursor_visible = false;
  int cursor_column = 1, cursor_row = 1;  // screen cell, when visible
};

// True when RenderConsole would send anything.
bool NeedsRender(const TextConsole& con, const ShownScreen& shown);

// The bytes that bring the terminal from `shown` to the console's cells and cursor, drawn
// at the terminal's top-left; `shown` is updated to match. Every cell goes out as its
// glyph, never as its raw byte: no control byte comes from a cell.
std::string RenderConsole(const TextConsole& con, const TerminalCaps& caps, ShownScreen& shown);

// The message shown instead of the screen on a terminal smaller than 80x25. Leaves
// `shown` unknown, so that the screen is redrawn in full once the terminal is big enough.
std::string RenderTooSmall(int width, int height, const TerminalCaps& caps, ShownScreen& shown);

}  // namespace dralvo
