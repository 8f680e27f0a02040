#include "screens/hints.h"

#include <span>

#include "screens/layout.h"
#include "screens/palette.h"
#include "screens/tables.h"

namespace dralvo {

namespace {

constexpr std::string_view kDefaultHint = "Hint: move mouse cursor over value";

std::span<const std::string_view> Descriptions(layout::HintTable table) {
  switch (table) {
    case layout::HintTable::kExternal: return ExternalDescriptions;
    case layout::HintTable::kRoom: return RoomDescriptions;
    case layout::HintTable::kPower: break;
  }
  return PowerDescriptions;
}

}  // namespace

std::string_view HintFor(int column, int row) {
  for (const layout::HintRegion& r : layout::kHintRegions) {
    const layout::Rect& c = r.cells;
    if (column >= c.x1 && column <= c.x2 && row >= c.y1 && row <= c.y2)
      return Descriptions(r.table)[static_cast<std::size_t>(r.first_entry + row - c.y1)];
  }
  return kDefaultHint;
}

void ShowHint(TextConsole& con, int column, int row) {
  const std::string_view text = HintFor(column, row);
  con.SetForeground(palette::kBarForeground);
  con.SetBackground(palette::kBarBackground);
  con.SetWindow(1, 1, kColumns, kRows);
  con.MoveCursor(layout::kHintFirstColumn, layout::kStatusBarRow);
  con.ClearToLineEnd();
  // Right-aligned to column 79; column 80 stays blank. An empty text writes nothing,
  // and the cursor move to column 80 still happens.
  con.MoveCursor(layout::kHintLastColumn + 1 - static_cast<int>(text.size()), layout::kStatusBarRow);
  con.WriteText(text);
}

}  // namespace dralvo
