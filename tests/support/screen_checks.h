// Shared test helpers: bytes as hex for failure messages, a console filled with a marker
// so that stray writes show, and a cell-by-cell comparison that names every differing cell.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "devices/text_console.h"

namespace dralvo::testing {

// "43 48 05": each byte as two upper-case hex digits, separated by blanks.
inline std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

inline constexpr Cell kMarker{'.', MakeAttr(2, 0)};

inline TextConsole MarkedConsole() {
  TextConsole con;
  ScreenBuffer cells;
  cells.fill(kMarker);
  con.SetCells(cells);
  return con;
}

inline Cell& CellAt(ScreenBuffer& cells, int column, int row) {
  return cells[(row - 1) * kColumns + column - 1];
}

// One failure for each cell of the console that differs from `want`.
inline void ExpectCells(const TextConsole& con, const ScreenBuffer& want, const std::string& context) {
  for (int row = 1; row <= kRows; ++row)
    for (int column = 1; column <= kColumns; ++column) {
      const Cell& got = con.At(column, row);
      const Cell& w = want[(row - 1) * kColumns + column - 1];
      if (got == w) continue;
      ADD_FAILURE() << context << "cell (" << column << ", " << row << ") holds '"
                    << static_cast<char>(got.ch) << "' attr " << int(got.attr) << ", want '"
                    << static_cast<char>(w.ch) << "' attr " << int(w.attr);
    }
}

}  // namespace dralvo::testing
