#include "screens/log_window.h"

#include "screens/layout.h"
#include "screens/palette.h"

namespace dralvo {

namespace {
// NextLogRow once every row of the window holds a line.
constexpr int kLogFull = layout::kLogRows + 1;
}  // namespace

void AddLogLine(TextConsole& con, std::uint8_t& NextLogRow, std::string_view text) {
  if (text.empty()) return;
  con.SetForeground(palette::kLogForeground);
  con.SetBackground(palette::kLogBackground);
  const layout::Rect& w = layout::kLogWindow;
  con.SetWindow(w.x1, w.y1, w.x2, w.y2);
  if (NextLogRow == kLogFull) {
    // A line end on the bottom row scrolls the older lines up and blanks the bottom row.
    con.MoveCursor(1, layout::kLogRows);
    con.WriteLineEnd();
  }
  con.MoveCursor(layout::kLogTextColumn, NextLogRow == kLogFull ? layout::kLogRows : NextLogRow);
  con.WriteText(text);  // teletype output: wraps and scrolls inside the window
  if (NextLogRow < kLogFull) ++NextLogRow;
}

}  // namespace dralvo
