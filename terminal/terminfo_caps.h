// The terminal's capabilities as terminfo (ncurses' tinfo library) describes them, turned
// into ready-to-send strings. The one place that reads terminfo; where the terminal has no
// entry, a present-day ANSI terminal is assumed.
#pragma once

#include <string>

#include "terminal/renderer.h"

namespace dralvo {

// What the terminal layer needs of terminfo: the renderer's strings and what Terminal
// itself sends or decides by.
struct TerminfoCaps {
  bool loaded = false;  // false: no terminfo entry for TERM, ANSI defaults
  TerminalCaps caps;
  // smcup, rmcup: the terminal has an alternate screen when it has both.
  std::string enter_alternate, leave_alternate;
  // enacs: makes G1 the line-drawing set on terminals whose smacs shifts to G1; empty
  // where not needed or the terminal draws no lines.
  std::string enable_line_drawing;
  std::string bell_bytes;                            // bel
  bool auto_margins = false, deferred_wrap = false;  // am, xenl
  int entry_columns = 0, entry_lines = 0;            // cols, lines; 0 where not given
};

// Loads TERM's entry for the terminal on `output_fd` (setupterm) and reads it; NO_COLOR set
// and not empty asks for no colours.
TerminfoCaps LoadTerminfoCaps(int output_fd, GlyphMode glyphs);
// The same for the entry of `term` (nullptr: TERM's), colours off where `no_colour`.
TerminfoCaps LoadTerminfoCapsFor(const char* term, int output_fd, GlyphMode glyphs, bool no_colour);

}  // namespace dralvo
