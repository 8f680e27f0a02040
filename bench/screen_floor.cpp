/*
 * Finds a short byte string that turns one 80x25 screen into another, by dynamic programming over
 * the cursor position and pen that each partial string leaves behind. FloorBytes takes cells,
 * cursor and pen from a Screen, runs Search on them, and may run it again from scratch screens
 * that were scrolled first, keeping the shortest result. Search builds its strings from the
 * capabilities LoadFloorCaps read, so that call comes first. FloorTracker feeds each result into
 * its own Screen, which makes the end of one step the start of the next.
 */
#include "bench/screen_floor.h"

#include "e2e/harness.h"

#include <term.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <tuple>

namespace dralvo::bench {

namespace {

// A reversed space shows as a block in the foreground colour, so it does not count as blank.
bool Blank(const Cell& c) { return c.glyph == " " && !c.reverse; }

std::string WithoutPadding(const char* s) {
  std::string out;
  if (s == nullptr) return out;
  for (const char* p = s; *p != 0; ++p) {
    // A delay such as $<5> is an instruction to tputs, not bytes for the terminal, so it must not
    // count towards the length. The inner loop stops on the '>' and the outer one steps past it;
    // without a '>' the output ends here.
    if (p[0] == '$' && p[1] == '<') {
      while (*p != 0 && *p != '>') ++p;
      if (*p == 0) break;
      continue;
    }
    out += *p;
  }
  return out;
}

// The pen a state writes with; col 80 stands for column 79 in the deferred-wrap state, -1
// for a position not known.
struct Pen {
  int fg = -1, bg = -1;
  bool bold = false, reverse = false;
  auto operator<=>(const Pen&) const = default;
};
Pen PenOf(const Cell& c) { return Pen{c.fg, c.bg, c.bold, c.reverse}; }

// What can follow depends on the state alone, so of several byte strings that end in equal states
// only the shortest has to be kept. The ordering lets it serve as a map key.
struct State {
  Pen pen;
  int row = -1, col = -1;
  auto operator<=>(const State&) const = default;
};

// Holds references to the capabilities and the target, so both must outlive it. Run keeps no
// results in the object and can be called again from another starting screen.
class Search {
 public:
  Search(const FloorCaps& caps, const Grid& to) : caps_(caps), to_(to) {}

  // Cheapest bytes from `start` over `from` to the target.
  std::string Run(const Grid& from, State start) {
    std::vector<int> changed;
    for (int i = 0; i < kScreenRows * kScreenColumns; ++i)
      if (!LooksSame(from[i], to_[i])) changed.push_back(i);
    // states[k]: the ways to have handled the first k changed cells, by where they leave
    // the terminal; each with the bytes that got there.
    std::vector<std::map<State, std::string>> states(changed.size() + 1);
    // Each step offers only to later entries of states, so states[k] is final by the time the loop
    // reaches it.
    states[0][start] = "";
    for (std::size_t k = 0; k < changed.size(); ++k) {
      for (const auto& [state, bytes] : states[k]) {
        const int cell = changed[k];
        const int row = cell / kScreenColumns, col = cell % kScreenColumns;
        // Write the cell, after a cursor motion or after rewriting the cells before it.
        std::vector<std::pair<std::string, Pen>> arrivals{{Move(state, row, col), state.pen}};
        // For a short gap, sending the glyphs again can cost less than a motion: two plain letters
        // take 2 bytes where a cursor sequence takes 3 or more.
        if (auto gap = RewriteGap(state, row, col)) arrivals.push_back(*gap);
        for (const auto& [path, pen] : arrivals) {
          for (const auto& [change, next_pen] : PenChanges(pen, to_[cell])) {
            // After a glyph in column 79 the new column is 80, the deferred-wrap state that Move
            // treats apart.
            Offer(states[k + 1], State{next_pen, row, col + 1},
                  bytes + path + change + to_[cell].glyph);
          }
        }
        // Erase a run of changed blanks of one background, where the terminal erases with it.
        if (caps_.ech.empty() || !Blank(to_[cell]) || (!caps_.bce && to_[cell].bg != -1)) continue;
        // The run needs neighbouring cell numbers, so one unchanged cell ends it, as does the end
        // of the row. Changed cells 165, 166 and 167 are row 2, columns 5 to 7, and can go in one
        // erase.
        std::size_t last = k;
        while (last + 1 < changed.size() && changed[last + 1] == changed[last] + 1 &&
               changed[last + 1] / kScreenColumns == row && Blank(to_[changed[last + 1]]) &&
               to_[changed[last + 1]].bg == to_[cell].bg)
          ++last;
        const std::string move = Move(state, row, col);
        // Each shorter length is offered too, since writing the last blanks may leave the cursor
        // in a better place for what follows. With k = 4 and end = 6, ech gets 3 and the result
        // goes to states[7].
        for (std::size_t end = k + 1; end <= last; ++end) {
          const Cell& blank = to_[cell];
          for (const auto& [change, next_pen] : PenChanges(state.pen, blank)) {
            // ech leaves the cursor where it is, so the state keeps col rather than moving past
            // the erased cells.
            Offer(states[end + 1], State{next_pen, row, col},
                  bytes + move + change + caps_.Param(caps_.ech, static_cast<int>(end - k + 1)));
          }
        }
      }
    }
    // With nothing changed, states.back() is states[0] and the answer is the empty string.
    const std::string* best = nullptr;
    for (const auto& [state, bytes] : states.back())
      if (best == nullptr || bytes.size() < best->size()) best = &bytes;
    return best == nullptr ? std::string() : *best;
  }

 private:
  static void Offer(std::map<State, std::string>& into, const State& s, std::string bytes) {
    // try_emplace leaves its argument unmoved when the key is already there, so bytes can still be
    // compared and moved on the next line.
    auto [it, added] = into.try_emplace(s, std::move(bytes));
    if (!added && bytes.size() < it->second.size()) it->second = std::move(bytes);
  }

  static void Keep(std::string& best, const std::string& candidate, bool usable = true) {
    if (usable && candidate.size() < best.size()) best = candidate;
  }

  std::string Repeat(const std::string& s, int n) const {
    std::string out;
    // The 1000 characters stand for a prohibitive cost: any candidate that contains them loses to
    // a real motion on length in Keep. Or does the same for a capability the terminal lacks.
    if (s.empty() || n > 8) return std::string(1000, '?');  // not worth it
    for (int i = 0; i < n; ++i) out += s;
    return out;
  }
  std::string Or(const std::string& s) const { return s.empty() ? std::string(1000, '?') : s; }

  // The cheapest motion from the state's cursor to (row, col).
  std::string Move(const State& s, int row, int col) const {
    std::string best = caps_.Param(caps_.cup, row, col);
    if (row == 0 && col == 0) Keep(best, Or(caps_.home));
    // With no known column, relative motions have no starting point; cup and home need none.
    if (s.col < 0) return best;
    const bool pending = s.col >= kScreenColumns;  // only absolute columns from there
    // Clamping gives column 80 a real position to compare with, but pending still rules out the
    // empty motion and cuf or cub from here. That leaves hpa, or cr and a count from column 0.
    const int from_col = std::min(s.col, kScreenColumns - 1);
    if (s.row == row && from_col == col && !pending) return "";

    // A row part and a column part are chosen separately and joined in every pairing. Where cud1
    // is a line feed and cuf is ESC [ n C, going from row 3, column 10 to row 5, column 12 takes 2
    // + 4 bytes, against 7 for ESC [ 6 ; 13 H.
    std::vector<std::string> vertical;
    if (s.row == row) vertical.push_back("");
    else {
      vertical.push_back(Or(caps_.Param(caps_.vpa, row)));
      const int n = row - s.row;
      if (n > 0) {
        vertical.push_back(Or(caps_.Param(caps_.cud, n)));
        vertical.push_back(Repeat(caps_.cud1, n));
      } else {
        vertical.push_back(Or(caps_.Param(caps_.cuu, -n)));
        vertical.push_back(Repeat(caps_.cuu1, -n));
      }
    }
    std::vector<std::string> horizontal;
    if (from_col == col && !pending) horizontal.push_back("");
    horizontal.push_back(Or(caps_.Param(caps_.hpa, col)));
    if (!caps_.cr.empty()) {
      if (col == 0) horizontal.push_back(caps_.cr);
      else {
        // After cr the cursor is in column 0, so the count to move right is the target column
        // itself.
        horizontal.push_back(caps_.cr + Or(caps_.Param(caps_.cuf, col)));
        horizontal.push_back(caps_.cr + Repeat(caps_.cuf1, col));
      }
    }
    if (!pending && col > from_col) {
      horizontal.push_back(Or(caps_.Param(caps_.cuf, col - from_col)));
      horizontal.push_back(Repeat(caps_.cuf1, col - from_col));
    } else if (!pending && col < from_col) {
      horizontal.push_back(Or(caps_.Param(caps_.cub, from_col - col)));
      horizontal.push_back(Repeat(caps_.cub1, from_col - col));
    }
    for (const std::string& v : vertical)
      for (const std::string& h : horizontal) Keep(best, v + h);
    return best;
  }

  // Rewriting the unchanged cells between the cursor and (row, col) on the same row.
  std::optional<std::pair<std::string, Pen>> RewriteGap(const State& s, int row, int col) const {
    // The cursor must already be on the row and left of the target. The limit of 12 cells bounds
    // the work, and a pending wrap, column 80, fails the test s.col >= col.
    if (s.row != row || s.col < 0 || s.col >= col || col - s.col > 12) return std::nullopt;
    std::string bytes;
    Pen pen = s.pen;
    for (int c = s.col; c < col; ++c) {
      // Cells are handled in row-major order, so those before the target already look like to_,
      // whether unchanged, written or just erased. Writing them again from to_ leaves the picture
      // as it was.
      const Cell& cell = to_[row * kScreenColumns + c];
      const auto changes = PenChanges(pen, cell);
      // Takes the cheapest pen change cell by cell, which gives one string for the gap instead of
      // a further branch at each cell.
      const auto cheapest = std::min_element(changes.begin(), changes.end(), [](auto& a, auto& b) {
        return a.first.size() < b.first.size();
      });
      bytes += cheapest->first + cell.glyph;
      pen = cheapest->second;
    }
    return std::make_pair(bytes, pen);
  }

  // The ways to make the pen right for `cell`, each with the pen it leaves.
  std::vector<std::pair<std::string, Pen>> PenChanges(const Pen& from, const Cell& cell) const {
    const bool blank = Blank(cell);
    std::vector<std::pair<std::string, Pen>> out;
    // Only adds to the pen it starts with. If the cell needs bold or reverse off, or a default
    // colour the pen does not have, it returns without an offer and leaves the cell to a base that
    // has been reset. From bold red to plain green, the current pen and op both fail on bold, and
    // sgr0 followed by setaf is what remains.
    auto from_base = [&](Pen pen, std::string bytes) {
      if (!blank) {
        if (cell.bold != pen.bold) {
          if (!cell.bold || caps_.bold.empty()) return;
          bytes += caps_.bold;
          pen.bold = true;
        }
        if (cell.reverse != pen.reverse) {
          if (!cell.reverse || caps_.rev.empty()) return;
          bytes += caps_.rev;
          pen.reverse = true;
        }
        if (cell.fg != pen.fg) {
          if (cell.fg < 0 || caps_.setaf.empty()) return;
          bytes += caps_.Param(caps_.setaf, cell.fg);
          pen.fg = cell.fg;
        }
      } else if (pen.reverse) {
        // A blank must not be written reversed, but its bold and foreground do not show, so they
        // stay in the pen unchanged and may save bytes on a later cell.
        return;
      }
      if (cell.bg != pen.bg) {
        if (cell.bg < 0 || caps_.setab.empty()) return;
        bytes += caps_.Param(caps_.setab, cell.bg);
        pen.bg = cell.bg;
      }
      out.emplace_back(std::move(bytes), pen);
    };
    from_base(from, "");
    if (!caps_.sgr0.empty()) from_base(Pen{}, caps_.sgr0);
    // op resets both colours and keeps bold and reverse, which saves turning those on again when
    // the cell wants them.
    if (!caps_.op.empty()) from_base(Pen{-1, -1, from.bold, from.reverse}, caps_.op);
    return out;
  }

  const FloorCaps& caps_;
  const Grid& to_;
};

State StartOf(const Screen& screen) {
  State s;
  s.pen = PenOf(screen.Pen());
  s.row = screen.CursorRow();
  s.col = screen.CursorColumn();
  // A cursor in column 79 is taken as pending even when it may not be, because the motions Move
  // allows from there are right in both cases.
  if (s.col >= kScreenColumns - 1) s.col = kScreenColumns;  // may be waiting to wrap
  return s;
}

}  // namespace

bool LooksSame(const Cell& a, const Cell& b) {
  if (a.glyph != b.glyph || a.bg != b.bg || a.reverse != b.reverse) return false;
  // Glyph and reverse are equal by now, so if a is blank then b is too.
  if (Blank(a)) return true;
  return a.fg == b.fg && a.bold == b.bold;
}

Screen::Screen() : vterm_(vterm_new(kScreenRows, kScreenColumns)) {
  vterm_set_utf8(vterm_, 1);
  screen_ = vterm_obtain_screen(vterm_);
  // Without this libvterm's screen layer keeps no separate alternate buffer, and a program's
  // switch to it and back would not restore the first picture.
  vterm_screen_enable_altscreen(screen_, 1);
  vterm_screen_reset(screen_, 1);
}

Screen::~Screen() { vterm_free(vterm_); }

void Screen::Feed(std::string_view chunk) {
  // The history keeps the bytes as they came, before any splitting, so that feeding it to a fresh
  // Screen goes through the same steps.
  history_ += chunk;
  // As the end-to-end harness does: libvterm 0.1.4 acts only on the first mode of
  // "CSI ? Pm h/l", so such a sequence goes in as one sequence a mode.
  std::string bytes = std::move(unfed_);
  bytes += chunk;
  // A moved-from string has no guaranteed content, so it is emptied before the loop may store a
  // new remainder.
  unfed_.clear();
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t esc = bytes.find('\x1b', i);
    if (esc == std::string::npos) {
      out.append(bytes, i, std::string::npos);
      break;
    }
    out.append(bytes, i, esc - i);
    std::size_t j = esc + 1;
    if (j < bytes.size() && bytes[j] == '[') ++j;
    if (j < bytes.size() && j == esc + 2 && bytes[j] == '?') ++j;
    // params equals esc + 3 only when ESC, '[' and '?' were all found, and the later tests use
    // that to recognise a private mode sequence.
    const std::size_t params = j;
    if (j == esc + 3) j = bytes.find_first_not_of("0123456789;", j);
    if (j == std::string::npos || j >= bytes.size()) {
      // The chunk ended inside what may be a mode sequence. The piece from ESC on waits for the
      // next Feed, since its modes can be split only once the final letter is known.
      unfed_ = bytes.substr(esc);
      break;
    }
    std::string_view modes(bytes.data() + params, j - params);
    const bool split = params == esc + 3 && (bytes[j] == 'h' || bytes[j] == 'l') &&
                       modes.find(';') != std::string_view::npos;
    if (!split) {
      // Only the ESC is copied here; the rest of the sequence follows as ordinary bytes on the
      // next pass.
      out += '\x1b';
      i = esc + 1;
      continue;
    }
    // ESC [ ? 1049 ; 25 h goes in as ESC [ ? 1049 h and then ESC [ ? 25 h. After the last mode
    // there is no semicolon to skip, and the min keeps remove_prefix within the view.
    while (!modes.empty()) {
      const std::size_t semicolon = std::min(modes.find(';'), modes.size());
      out += "\x1b[?";
      out += modes.substr(0, semicolon);
      out += bytes[j];
      modes.remove_prefix(std::min(semicolon + 1, modes.size()));
    }
    i = j + 1;
  }
  vterm_input_write(vterm_, out.data(), out.size());
}

Grid Screen::Cells() const {
  Grid grid;
  for (int row = 0; row < kScreenRows; ++row) {
    for (int col = 0; col < kScreenColumns; ++col) {
      // ReadCell takes the column first and counts both from 1, while the grid counts from 0.
      const e2e::ScreenCell v = e2e::ReadCell(screen_, col + 1, row + 1);
      Cell& c = grid[row * kScreenColumns + col];
      c.glyph = v.glyph.empty() ? " " : v.glyph;  // a wide glyph's right half: a blank here
      c.fg = v.fg;
      c.bg = v.bg;
      c.bold = v.bold;
      c.reverse = v.reverse;
    }
  }
  return grid;
}

int Screen::CursorRow() const {
  VTermPos pos{};
  vterm_state_get_cursorpos(vterm_obtain_state(vterm_), &pos);
  return pos.row;
}

int Screen::CursorColumn() const {
  VTermPos pos{};
  vterm_state_get_cursorpos(vterm_obtain_state(vterm_), &pos);
  return pos.col;
}

Cell Screen::Pen() const {
  VTermState* state = vterm_obtain_state(vterm_);
  Cell pen;
  // VTermValue is a union, so each attribute has to be taken out before the next call overwrites
  // it.
  VTermValue value{};
  vterm_state_get_penattr(state, VTERM_ATTR_FOREGROUND, &value);
  pen.fg = e2e::PaletteIndex(value.color, true);
  vterm_state_get_penattr(state, VTERM_ATTR_BACKGROUND, &value);
  pen.bg = e2e::PaletteIndex(value.color, false);
  vterm_state_get_penattr(state, VTERM_ATTR_BOLD, &value);
  pen.bold = value.boolean != 0;
  vterm_state_get_penattr(state, VTERM_ATTR_REVERSE, &value);
  pen.reverse = value.boolean != 0;
  return pen;
}

std::string FloorCaps::Param(const std::string& cap, int a, int b) const {
  if (cap.empty()) return "";
  // tiparm returns a buffer that its next call may reuse; WithoutPadding copies the result into a
  // string first. Positions are passed 0-based, and the capability itself adds 1 where the
  // terminal counts from 1.
  return WithoutPadding(tiparm(cap.c_str(), a, b));
}

FloorCaps LoadFloorCaps(const std::string& term) {
  int error = 0;
  // Giving setupterm somewhere to store the error makes it return on failure; with a null pointer
  // it would print a message and end the process.
  if (setupterm(term.c_str(), -1, &error) != 0)
    throw std::runtime_error("no terminfo entry for " + term);
  auto cap = [](const char* name) {
    char* s = tigetstr(name);
    // tigetstr returns null for a string the terminal lacks and (char*)-1 for a name that is not a
    // string capability. Both become the empty string.
    return s == nullptr || s == reinterpret_cast<char*>(-1) ? std::string() : WithoutPadding(s);
  };
  FloorCaps c;
  c.cup = cap("cup");
  c.hpa = cap("hpa");
  c.vpa = cap("vpa");
  c.cuf = cap("cuf");
  c.cub = cap("cub");
  c.cud = cap("cud");
  c.cuu = cap("cuu");
  c.cuf1 = cap("cuf1");
  c.cub1 = cap("cub1");
  c.cud1 = cap("cud1");
  c.cuu1 = cap("cuu1");
  c.cr = cap("cr");
  c.home = cap("home");
  c.ech = cap("ech");
  c.csr = cap("csr");
  c.indn = cap("indn");
  c.ind = cap("ind");
  c.sgr0 = cap("sgr0");
  c.bold = cap("bold");
  c.rev = cap("rev");
  c.op = cap("op");
  c.setaf = cap("setaf");
  c.setab = cap("setab");
  // tigetflag gives -1 for a name that is not a flag, which a plain test for non-zero would take
  // as true.
  c.bce = tigetflag("bce") > 0;
  return c;
}

std::string FloorBytes(const Screen& from, const Grid& to, const FloorCaps& caps,
                       int scroll_first, int scroll_last) {
  Search search(caps, to);
  std::string best = search.Run(from.Cells(), StartOf(from));
  // The default range, 1 to 0, ends here with the unscrolled result.
  if (scroll_first > scroll_last || caps.csr.empty()) return best;
  // Scrolling first: the scroll region set, the lines moved up one, the region given back;
  // with the pen as it is, or with the background the new bottom line wants.
  const std::string region = caps.Param(caps.csr, scroll_first, scroll_last);
  std::string whole = caps.Param(caps.csr, 0, kScreenRows - 1);
  // Where csr is the ANSI sequence, its form without parameters gives back every row.
  if (caps.csr.rfind("\x1b[", 0) == 0 && whole.size() > 3) whole = "\x1b[r";
  std::vector<std::string> scrolls;
  if (!caps.indn.empty()) scrolls.push_back(caps.Param(caps.indn, 1));
  // ind scrolls only from the bottom line of the region, so the cursor is put there first; indn
  // works from where the cursor stands.
  if (!caps.ind.empty()) scrolls.push_back(caps.Param(caps.cup, scroll_last, 0) + caps.ind);
  std::vector<std::string> pens{""};
  // The cell in column 40 speaks for the whole row. A poor guess costs bytes, not correctness,
  // since the search repairs whatever differs.
  const int bottom_bg = to[scroll_last * kScreenColumns + kScreenColumns / 2].bg;
  if (bottom_bg >= 0 && !caps.setab.empty()) pens.push_back(caps.Param(caps.setab, bottom_bg));
  for (const std::string& scroll : scrolls) {
    for (const std::string& pen : pens) {
      const std::string prefix = pen + region + scroll + whole;
      // A Screen cannot be copied, so each candidate replays the whole history and then the
      // prefix. Cells, cursor and pen after the scroll thus come from libvterm and not from a
      // separate model of it.
      Screen scratch;
      scratch.Feed(from.History());
      scratch.Feed(prefix);
      const std::string rest = search.Run(scratch.Cells(), StartOf(scratch));
      if (prefix.size() + rest.size() < best.size()) best = prefix + rest;
    }
  }
  return best;
}

// Keeps a reference to caps, which must outlive the tracker.
FloorTracker::FloorTracker(const FloorCaps& caps, std::string_view program_output) : caps_(caps) {
  screen_.Feed(program_output);
}

std::size_t FloorTracker::Step(const Grid& target, int scroll_first, int scroll_last) {
  const std::string bytes = FloorBytes(screen_, target, caps_, scroll_first, scroll_last);
  screen_.Feed(bytes);
  const Grid shown = screen_.Cells();
  ++checked_;
  for (int i = 0; i < kScreenRows * kScreenColumns; ++i) {
    if (LooksSame(shown[i], target[i])) continue;
    // A step adds at most one mismatch, however many cells differ, because the loop stops at the
    // first. Only the tracker's first mismatch is printed.
    if (mismatched_++ == 0) {
      std::cerr << "bench: the floor stream leaves cell (" << i % kScreenColumns + 1 << ", "
                << i / kScreenColumns + 1 << ") as \"" << shown[i].glyph << "\" " << shown[i].fg
                << "/" << shown[i].bg << ", not \"" << target[i].glyph << "\" " << target[i].fg
                << "/" << target[i].bg << "\n";
    }
    break;
  }
  return bytes.size();
}

}  // namespace dralvo::bench
