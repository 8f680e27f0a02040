// Presents the 80x25 cell buffer on a terminal: given what the terminal shows now (or that
// nothing is known of it) and the console, produces the bytes that bring the terminal to
// the console's state, sending only the cells that changed, with the terminal's pen,
// character set and cursor kept from one render to the next and the cheapest motion the
// terminal has. Pure: no I/O, no terminfo; the terminal layer hands in the terminal's
// strings as TerminalCaps.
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
// defaults (escape sequences only), which the terminal layer takes where there is no
// terminfo entry, and for the basic strings (colours, sgr0, clear, cup) an entry lacks. An
// empty string, or an empty function, is a capability the terminal lacks.
struct TerminalCaps {
  GlyphMode glyphs = GlyphMode::Utf8;
  // True where the terminal has 16 colours: bright foregrounds are colours 8-15. With 8,
  // a bright foreground is the normal one in bold.
  bool sixteen_colours = true;
  // No colours at all (fewer than 8, or NO_COLOR): attributes as MonochromeLook says.
  bool monochrome = false;
  std::array<std::string, 16> foreground;  // by ANSI colour number, 8-15 the bright ones
  std::array<std::string, 8> background;
  std::string sgr0, bold, reverse, underline, exit_underline;
  std::string dim;  // half-bright; where it is missing, a monochrome dim is underlined
  // The PC attribute's blink bit (kBlinkBit); where it is missing, nothing blinks.
  std::string blink;
  std::string clear_all, clear_to_eol, hide_cursor, show_cursor;
  std::string enter_line_drawing, exit_line_drawing;
  // VT100 line-drawing key ('q', 'x', ...) -> the byte the terminal wants in that set;
  // 0 where it has none (terminfo's acsc).
  std::array<char, 128> line_drawing{};
  // Cursor to a 0-based (row, column).
  std::function<std::string(int row, int column)> move;
  // Cheaper motions where the terminal has them: one step (cr, cub1, cuf1, cuu1, cud1),
  // n steps (cub, cuf, cuu, cud), and to a 0-based column or row (hpa, vpa). None of them
  // is used where it could scroll: the renderer never moves above row 1 or below row 25.
  std::string line_start, left1, right1, up1, down1;
  std::function<std::string(int n)> left, right, up, down;
  std::function<std::string(int column)> to_column;
  std::function<std::string(int row)> to_row;
  // Scrolling: the scroll region (csr, 0-based rows, inclusive) and the line feed that
  // scrolls it from its bottom row (ind). The cursor is nowhere known after csr.
  std::function<std::string(int top, int bottom)> scroll_region;
  std::string scroll_line;
  // The scroll region back to all rows whatever their number ("ESC [ r" where csr is the
  // usual ESC [ top ; bottom r); empty where csr has another form.
  std::string reset_scroll_region;
  // The terminal's size: rows for setting the scroll region back to all of them; on a
  // terminal larger than the screen, erasing with the pen would colour what lies outside.
  int rows = kRows, columns = kColumns;
  // Erasing and scrolling fill with the current background (bce); without it they fill
  // with the terminal's own default colours.
  bool erase_uses_pen = true;
  // After a glyph in column 80 the cursor is still on that row (deferred wrap, or no
  // automatic margins), though its column is not known.
  bool right_edge_keeps_row = true;
  // Writing screen cell (80, 25) would scroll the terminal: it has automatic margins
  // without the deferred wrap, and that cell is its bottom-right one.
  bool last_cell_scrolls = false;
};

// A monochrome terminal shows a PC attribute as a PC's monochrome display would: a light
// background (green, cyan, brown, light grey) in reverse video, a bright foreground (9-15)
// in bold. What that display told apart by its underline is underlined: a blue foreground
// on black, as on the MDA, and any coloured foreground (1-6) on a light background, so that
// the status bar's red key names stand out from its black text. The value forms must show
// too: the alarm's red background in reverse, the stale value's pairs (white or light red
// on black, used for nothing else) dim.
//   status bar, hints  black on grey     -> reverse
//   key names          red on grey       -> reverse, underline
//   help box           white on cyan     -> reverse, bold
//   box, labels, values, clock  white or yellow on blue -> bold
//   log                grey on black     -> plain
//   alarm              white on red      -> reverse, bold
//   stale value        white on black    -> dim (underline where the terminal has no dim)
//   stale alarm        light red on black -> reverse, dim (or underline)
//   alarm nobody has acknowledged  yellow on red, blinking -> reverse, bold, underline, blink
struct MonoLook {
  bool bold = false, reverse = false, underline = false, dim = false, blink = false;
  friend bool operator==(const MonoLook&, const MonoLook&) = default;
};
MonoLook MonochromeLook(std::uint8_t attr);

TerminalCaps AnsiCaps(GlyphMode glyphs, bool sixteen_colours);

// The look on a terminal with `caps`: MonochromeLook, dim underlined where it has no dim.
MonoLook MonochromeLookOn(const TerminalCaps& caps, std::uint8_t attr);

// The ANSI colour number of a PC colour 0-15. The PC's colour bits are blue, green, red
// from the lowest; ANSI's are red, green, blue: the red and blue bits swap.
int AnsiColour(int pc_colour);

// What the terminal shows, as far as this program knows. Whatever else writes to the
// terminal between renders, other than a bell, must make it unknown again.
struct ShownScreen {
  bool known = false;  // false: nothing is known, the next render redraws everything
  ScreenBuffer cells{};
  bool cursor_visible = false;
  int cursor_column = 1, cursor_row = 1;  // screen cell, when visible
  // The terminal's state as the last render left it, kept for the next one: its pen
  // (a PC attribute; -1 unknown), its character set, and where its cursor is (0-based;
  // -1 unknown).
  int pen = -1;
  bool line_drawing = false;
  int row = -1, column = -1;
  // How much of the console's scroll record is shown.
  unsigned scroll_generation = 0, scroll_lines = 0;
};

// False when RenderConsole would send nothing (true may still send nothing, where what
// changed does not show, such as a blank's foreground on eight colours). Cheap: one compare.
bool NeedsRender(const TextConsole& con, const ShownScreen& shown);

// The bytes that bring the terminal from `shown` to the console's cells and cursor, drawn
// at the terminal's top-left; `shown` is updated to match. Every cell goes out as its
// glyph, never as its raw byte: no control byte comes from a cell. Cells that look the
// same on this terminal (two blanks of one background) are not sent again; where the
// console scrolled a window since the last render and the terminal can scroll a region,
// the rows are scrolled whenever that costs fewer bytes than redrawing them.
std::string RenderConsole(const TextConsole& con, const TerminalCaps& caps, ShownScreen& shown);

// The message shown instead of the screen on a terminal smaller than 80x25: the size needed,
// how to enlarge it and that ESC quits, or a shorter form where that does not fit, broken
// between words. Leaves `shown` unknown, so that the screen is redrawn in full once the
// terminal is big enough.
std::string RenderTooSmall(int width, int height, const TerminalCaps& caps, ShownScreen& shown);

}  // namespace dralvo
