#include "terminal/terminfo_caps.h"

#include <term.h>  // alone: curses.h would bring curses screen handling and its macros

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace dralvo {

namespace {

// Removes terminfo padding ("$<5>", "$<100/>"): delays that no terminal we meet needs.
std::string WithoutPadding(const char* s) {
  std::string out;
  for (const char* p = s; *p != 0; ++p) {
    if (p[0] == '$' && p[1] == '<') {
      const char* end = std::strchr(p, '>');
      if (end != nullptr) {
        p = end;
        continue;
      }
    }
    out += *p;
  }
  return out;
}

// A terminfo string capability, or "" when the terminal lacks it.
std::string Cap(bool loaded, const char* name) {
  if (!loaded) return {};
  const char* s = tigetstr(name);
  if (s == nullptr || s == reinterpret_cast<const char*>(-1)) return {};
  return WithoutPadding(s);
}

// A capability with one or two numeric parameters as a function; none for "". The values
// a screen of 80x25 asks for are worked out once here: tiparm is slow, and the renderer
// weighs several motions for every jump.
std::function<std::string(int)> OneParameter(const std::string& s) {
  if (s.empty()) return {};
  auto table = std::make_shared<std::vector<std::string>>();
  for (int n = 0; n <= kColumns; ++n) table->push_back(WithoutPadding(tiparm(s.c_str(), n)));
  return [s, table](int n) {
    if (n >= 0 && n < static_cast<int>(table->size())) return (*table)[static_cast<std::size_t>(n)];
    return WithoutPadding(tiparm(s.c_str(), n));
  };
}

std::function<std::string(int, int)> TwoParameters(const std::string& s) {
  if (s.empty()) return {};
  auto table = std::make_shared<std::vector<std::string>>();
  for (int a = 0; a < kRows; ++a)
    for (int b = 0; b < kColumns; ++b) table->push_back(WithoutPadding(tiparm(s.c_str(), a, b)));
  return [s, table](int a, int b) {
    if (a >= 0 && a < kRows && b >= 0 && b < kColumns)
      return (*table)[static_cast<std::size_t>(a * kColumns + b)];
    return WithoutPadding(tiparm(s.c_str(), a, b));
  };
}

}  // namespace

TerminfoCaps LoadTerminfoCaps(int output_fd, GlyphMode glyphs) {
  const char* no_colour = std::getenv("NO_COLOR");
  return LoadTerminfoCapsFor(nullptr, output_fd, glyphs, no_colour != nullptr && *no_colour != 0);
}

TerminfoCaps LoadTerminfoCapsFor(const char* term, int output_fd, GlyphMode glyphs,
                                 bool no_colour) {
  TerminfoCaps t;
  // An entry loaded before (a Start after a Stop) is freed, not left behind.
  if (cur_term != nullptr) del_curterm(cur_term);
  int error = 0;
  t.loaded = setupterm(term, output_fd, &error) == 0;
  const bool loaded = t.loaded;
  auto cap = [loaded](const char* name) { return Cap(loaded, name); };
  auto cap_or = [&cap](const char* name, const std::string& fallback) {
    std::string s = cap(name);
    return s.empty() ? fallback : s;
  };

  const int colours = loaded ? tigetnum("colors") : 16;
  TerminalCaps& caps = t.caps;
  caps = AnsiCaps(glyphs, !loaded || colours >= 16);

  const std::string setaf = cap("setaf"), setab = cap("setab");
  // Fewer than eight colours, or none this program can set: attributes stand in for them.
  caps.monochrome = no_colour || (loaded && (colours < 8 || setaf.empty() || setab.empty()));
  for (int i = 0; i < 16; ++i) {
    if (!setaf.empty() && (i < 8 || caps.sixteen_colours)) {
      caps.foreground[i] = WithoutPadding(tiparm(setaf.c_str(), i));
    }
    if (!setab.empty() && i < 8) caps.background[i] = WithoutPadding(tiparm(setab.c_str(), i));
  }
  caps.sgr0 = cap_or("sgr0", caps.sgr0);
  caps.bold = cap_or("bold", caps.bold);
  if (loaded) {
    // Where a terminal has no reverse video its standout mode is the nearest.
    caps.reverse = cap("rev").empty() ? cap("smso") : cap("rev");
    caps.underline = cap("smul");
    caps.dim = cap("dim");
    caps.blink = cap("blink");
    // Some rmul strings switch every attribute off (vt100's "\E[m"): those are no help.
    caps.exit_underline = cap("rmul");
    if (caps.exit_underline == caps.sgr0 || caps.exit_underline == "\x1b[m" ||
        caps.exit_underline == "\x1b[0m")
      caps.exit_underline.clear();
  }
  caps.clear_all = cap_or("clear", caps.clear_all);
  caps.clear_to_eol = cap_or("el", caps.clear_to_eol);
  caps.hide_cursor = cap_or("civis", caps.hide_cursor);
  caps.show_cursor = cap_or("cnorm", caps.show_cursor);

  if (loaded) {
    // Only what the terminal's acsc lists is drawn from its line-drawing set.
    const std::string smacs = cap("smacs"), rmacs = cap("rmacs"), acsc = cap("acsc");
    caps.line_drawing.fill(0);
    if (!smacs.empty() && !rmacs.empty()) {
      caps.enter_line_drawing = smacs;
      caps.exit_line_drawing = rmacs;
      for (std::size_t i = 0; i + 1 < acsc.size(); i += 2) {
        const auto key = static_cast<unsigned char>(acsc[i]);
        if (key < 128) caps.line_drawing[key] = acsc[i + 1];
      }
    } else {
      caps.enter_line_drawing.clear();
      caps.exit_line_drawing.clear();
    }
    const std::string cup = cap("cup");
    if (!cup.empty()) caps.move = TwoParameters(cup);
    // Only the motions the entry lists: output processing is off, so "\n" in cud1 or ind
    // is a line feed alone.
    caps.line_start = cap("cr");
    caps.left1 = cap("cub1");
    caps.right1 = cap("cuf1");
    caps.up1 = cap("cuu1");
    caps.down1 = cap("cud1");
    caps.left = OneParameter(cap("cub"));
    caps.right = OneParameter(cap("cuf"));
    caps.up = OneParameter(cap("cuu"));
    caps.down = OneParameter(cap("cud"));
    caps.to_column = OneParameter(cap("hpa"));
    caps.to_row = OneParameter(cap("vpa"));
    caps.scroll_region = TwoParameters(cap("csr"));
    caps.scroll_line = cap("ind");
    if (caps.scroll_region && caps.scroll_region(0, 1) == "\x1b[1;2r")
      caps.reset_scroll_region = "\x1b[r";
    caps.erase_uses_pen = tigetflag("bce") > 0;
    t.auto_margins = tigetflag("am") > 0;
    t.deferred_wrap = tigetflag("xenl") > 0;
    caps.right_edge_keeps_row = !t.auto_margins || t.deferred_wrap;
    t.entry_columns = std::max(0, tigetnum("cols"));
    t.entry_lines = std::max(0, tigetnum("lines"));
  } else {
    t.auto_margins = t.deferred_wrap = true;
  }
  t.bell_bytes = cap_or("bel", "\a");

  if (loaded) {
    t.enter_alternate = cap("smcup");
    t.leave_alternate = cap("rmcup");
  } else {
    t.enter_alternate = "\x1b[?1049h";
    t.leave_alternate = "\x1b[?1049l";
  }
  // Terminals whose smacs shifts to G1 (screen, tmux, the linux console) need enacs to
  // make G1 the line-drawing set first; without it their boxes come out as "lqqk".
  if (!caps.enter_line_drawing.empty()) t.enable_line_drawing = cap("enacs");
  return t;
}

}  // namespace dralvo
