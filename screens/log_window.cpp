#include "screens/log_window.h"

#include "screens/layout.h"

namespace dralvo {

void AddLogLine(TextConsole& con, std::uint8_t& NextLogRow, std::string_view text) {
  if (text.empty()) return;
  con.SetForeground(7);
  con.SetBackground(0);
  const layout::Rect& w = layout::kLogWindow;
  con.SetWindow(w.x1, w.y1, w.x2, w.y2);
  if (NextLogRow == 5) {
    // A line end on the bottom row scrolls the older lines up and blanks row 4.
    con.MoveCursor(1, 4);
    con.WriteLineEnd();
  }
  con.MoveCursor(2, NextLogRow == 5 ? 4 : NextLogRow);
  con.WriteText(text);  // teletype output: wraps and scrolls inside the window
  if (NextLogRow < 5) ++NextLogRow;
}

}  // namespace dralvo
