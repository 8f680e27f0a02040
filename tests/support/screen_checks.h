// Shared test helpers for screens: a console filled with a marker so that stray writes
// show, and a cell-by-cell comparison that names every differing cell.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "devices/text_console.h"
#include "support/hex.h"

namespace dralvo::testing {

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

struct Window {
  int left, top, right, bottom;
};
inline constexpr Window kFullScreen{1, 1, kColumns, kRows};

struct Position {
  int column, row;
};

// What a drawing leaves set for the next one: the colours, the window and, where given,
// the cursor in screen cells.
inline void ExpectConsoleLeftAs(const TextConsole& con, int foreground, int background,
                                Window window = kFullScreen,
                                std::optional<Position> cursor = std::nullopt) {
  EXPECT_EQ(con.Foreground(), foreground) << "foreground";
  EXPECT_EQ(con.Background(), background) << "background";
  EXPECT_EQ(con.WindowLeft(), window.left) << "window";
  EXPECT_EQ(con.WindowTop(), window.top) << "window";
  EXPECT_EQ(con.WindowRight(), window.right) << "window";
  EXPECT_EQ(con.WindowBottom(), window.bottom) << "window";
  if (cursor) {
    EXPECT_EQ(con.ScreenCursorColumn(), cursor->column) << "cursor";
    EXPECT_EQ(con.ScreenCursorRow(), cursor->row) << "cursor";
  }
}

}  // namespace dralvo::testing
