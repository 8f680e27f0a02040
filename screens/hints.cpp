/*
 * Turns a screen cell into a description and draws it in the status bar. HintFor looks the cell up
 * among the label regions and falls back to a default text, while ValueAt searches the value cells
 * and reports nothing when it misses. A value's text goes through TimedHint, which cuts it to fit,
 * before ShowHintText, which does no cutting itself.
 */
#include "screens/hints.h"

#include <span>

#include "screens/layout.h"
#include "screens/palette.h"
#include "screens/tables.h"

namespace dralvo {

namespace {

constexpr std::string_view kDefaultHint = "Hint: move mouse cursor over value";
constexpr std::size_t kHintWidth = layout::kHintLastColumn - layout::kHintFirstColumn + 1;

std::span<const std::string_view> Descriptions(layout::HintTable table) {
  switch (table) {
    case layout::HintTable::kExternal: return ExternalDescriptions;
    case layout::HintTable::kRoom: return RoomDescriptions;
    case layout::HintTable::kPower: break;
  }
  return PowerDescriptions;
}

bool Contains(const layout::Rect& c, int column, int row) {
  return column >= c.x1 && column <= c.x2 && row >= c.y1 && row <= c.y2;
}

std::optional<ValueUnder> In(const layout::ValueHintRegion& r, int column, int row) {
  if (!Contains(r.cells, column, row)) return std::nullopt;
  // The row's offset in the region picks the entry: in the override rows, row 14 with top row 13
  // and first entry 5 gives entry 6.
  const std::string_view text =
      Descriptions(r.table)[static_cast<std::size_t>(r.first_entry + row - r.cells.y1)];
  // Channel #0's region spans row 4, whose table entry is empty, so that row counts as no value.
  if (text.empty()) return std::nullopt;
  return ValueUnder{r.slot, text};
}

}  // namespace

std::string_view HintFor(int column, int row) {
  for (const layout::HintRegion& r : layout::kHintRegions) {
    const layout::Rect& c = r.cells;
    if (Contains(c, column, row))
      return Descriptions(r.table)[static_cast<std::size_t>(r.first_entry + row - c.y1)];
  }
  return kDefaultHint;
}

void ShowHint(TextConsole& con, int column, int row) { ShowHintText(con, HintFor(column, row)); }

std::optional<ValueUnder> ValueAt(int column, int row) {
  for (int n = 0; n < kChannels; ++n) {
    // Each channel has two separate blocks of value cells, and both report the same slot.
    for (const bool override_rows : {false, true}) {
      if (auto v = In(layout::ChannelValueHintRegion(n, override_rows), column, row)) return v;
    }
  }
  for (const layout::ValueHintRegion& r : layout::kMeterValueHintRegions) {
    if (auto v = In(r, column, row)) return v;
  }
  return std::nullopt;
}

std::string TimedHint(std::string_view description, std::string_view when) {
  const std::string tail = ", " + std::string(when);
  // The description gives way, not the time: of 50 columns, ", 14:02:11" takes 10 and leaves 40. A
  // tail wider than the hint leaves no room, and is itself cut.
  const std::size_t room = kHintWidth > tail.size() ? kHintWidth - tail.size() : 0;
  return std::string(description.substr(0, room)) + tail.substr(0, kHintWidth);
}

void ShowHintText(TextConsole& con, std::string_view text) {
  con.SetForeground(palette::kBarForeground);
  con.SetBackground(palette::kBarBackground);
  con.SetWindow(1, 1, kColumns, kRows);
  // Clearing from the first hint column removes a longer earlier text and spares the legends to
  // its left. A text of 50 characters starts exactly here; a longer one would start further left,
  // over them.
  con.MoveCursor(layout::kHintFirstColumn, layout::kStatusBarRow);
  con.ClearToLineEnd();
  // Right-aligned to column 79; column 80 stays blank. An empty text writes nothing,
  // and the cursor move to column 80 still happens.
  con.MoveCursor(layout::kHintLastColumn + 1 - static_cast<int>(text.size()), layout::kStatusBarRow);
  con.WriteText(text);
}

}  // namespace dralvo
