// The floor of a screen update: the fewest bytes that bring a terminal from what it shows
// to a target screen, written with the terminal's own terminfo strings (cursor motions,
// colours, erase, scroll region) for exactly the cells that differ. A FloorTracker follows
// a program's screen sample by sample with such a minimal stream of its own, feeds that
// stream to libvterm and checks that it leaves the same screen: the floor is a byte string
// that is shown to work, not an estimate.
#pragma once

#include <vterm.h>

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace dralvo::bench {

inline constexpr int kScreenRows = 25, kScreenColumns = 80;

// One cell as a viewer sees it. Colours: palette index, -1 the terminal's default.
struct Cell {
  std::string glyph = " ";  // UTF-8; a never-written cell is a blank
  int fg = -1, bg = -1;
  bool bold = false, reverse = false;
};
// Equal on the screen: a blank's foreground and bold do not show.
bool LooksSame(const Cell& a, const Cell& b);

using Grid = std::array<Cell, kScreenRows * kScreenColumns>;

// An 80x25 libvterm screen fed with bytes, remembering what it was fed so it can be copied.
class Screen {
 public:
  Screen();
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  void Feed(std::string_view bytes);
  Grid Cells() const;
  int CursorRow() const;     // 0-based
  int CursorColumn() const;  // 0-based
  Cell Pen() const;          // the attributes the next glyph gets (glyph unused)
  const std::string& History() const { return history_; }

 private:
  VTerm* vterm_;
  VTermScreen* screen_;
  std::string history_;
  std::string unfed_;
};

// The terminal's strings, from terminfo for one TERM; empty where it has none.
struct FloorCaps {
  std::string cup, hpa, vpa, cuf, cub, cud, cuu, cuf1, cub1, cud1, cuu1, cr, home;
  std::string ech, csr, indn, ind, sgr0, bold, rev, op, setaf, setab;
  bool bce = false;
  std::string Param(const std::string& cap, int a, int b = 0) const;  // "" when absent
};
// Throws std::runtime_error when TERM has no terminfo entry.
FloorCaps LoadFloorCaps(const std::string& term);

// The cheapest bytes from the screen `from` shows (its cells, cursor and pen) to `to`,
// cells written in row-major order. `scroll_rows` (0-based, inclusive), when first <= last,
// also tries scrolling those rows up one line with the scroll region first.
std::string FloorBytes(const Screen& from, const Grid& to, const FloorCaps& caps,
                       int scroll_first = 1, int scroll_last = 0);

class FloorTracker {
 public:
  // Starts from what the program has sent so far.
  FloorTracker(const FloorCaps& caps, std::string_view program_output);
  // Brings the floor stream to `target`; returns its bytes (counted or not by the caller).
  std::size_t Step(const Grid& target, int scroll_first = 1, int scroll_last = 0);
  int Checked() const { return checked_; }
  int Mismatched() const { return mismatched_; }

 private:
  const FloorCaps& caps_;
  Screen screen_;
  int checked_ = 0, mismatched_ = 0;
};

}  // namespace dralvo::bench
