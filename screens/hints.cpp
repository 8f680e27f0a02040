#include "screens/hints.h"

#include <array>
#include <span>

#include "screens/layout.h"
#include "screens/tables.h"

namespace dralvo {

namespace {

// A rectangle of label cells (inclusive) and the description entry for each of its rows:
// entry = row - row_offset.
struct HintRegion {
  int x1, x2, y1, y2;
  std::span<const std::string_view> texts;
  int row_offset;
};

// Tested in order; they do not overlap. Each covers a label and its colon; region 1 also
// takes row 4 (no label there, empty description), region 6 is wider than "P:".
const std::array<HintRegion, 8> kHintRegions = {{
    {3, 5, 3, 10, ExternalDescriptions, 3},
    {19, 21, 3, 10, RoomDescriptions, 3},
    {3, 5, 13, 15, ExternalDescriptions, 8},
    {19, 21, 13, 15, RoomDescriptions, 8},
    {3, 7, 17, 18, PowerDescriptions, 17},
    {23, 28, 17, 18, PowerDescriptions, 15},
    {43, 44, 17, 18, PowerDescriptions, 13},
    {63, 65, 17, 17, PowerDescriptions, 11},
}};

constexpr std::string_view kDefaultHint = "Hint: move mouse cursor over value";

}  // namespace

std::string_view HintFor(int column, int row) {
  for (const HintRegion& r : kHintRegions)
    if (column >= r.x1 && column <= r.x2 && row >= r.y1 && row <= r.y2)
      return r.texts[static_cast<std::size_t>(row - r.row_offset)];
  return kDefaultHint;
}

void ShowHint(TextConsole& con, int column, int row) {
  const std::string_view text = HintFor(column, row);
  con.SetForeground(0);
  con.SetBackground(7);
  con.SetWindow(1, 1, kColumns, kRows);
  con.MoveCursor(layout::kHintFirstColumn, layout::kStatusBarRow);
  con.ClearToLineEnd();
  // Right-aligned to column 79; column 80 stays blank. An empty text writes nothing,
  // and the cursor move to column 80 still happens.
  con.MoveCursor(layout::kHintLastColumn + 1 - static_cast<int>(text.size()), layout::kStatusBarRow);
  con.WriteText(text);
}

}  // namespace dralvo
