/*
 * Turns a buffer of character cells into JSON that a page can paint from. ScreenJson goes through
 * the rows with ScreenRowText and ScreenRowColours, then adds the positions of the clock, the
 * hints and the values. The lists of hints and values do not depend on the cells: they are built
 * at the first call and kept for the life of the program, so a later change in what they are built
 * from would not show.
 */
#include "screens/screen_encoding.h"

#include <string_view>

#include "protocol/text.h"
#include "screens/cp437.h"
#include "screens/hints.h"
#include "screens/layout.h"
#include "screens/palette.h"
#include "screens/value_forms.h"

namespace dralvo {

namespace {

// Screen text (code page 437, as the tables hold it) as UTF-8.
std::string Utf8(std::string_view cp437) {
  std::string text;
  // Where char is signed, 0xF8 is -8; the cast makes it 248, the code to look up.
  for (const char c : cp437) text += Cp437ToUtf8(static_cast<std::uint8_t>(c));
  return text;
}

// The hint for every row of every region that has one: the same text the monitor shows
// with the pointer there.
std::string HintsJson() {
  std::string json = "[";
  for (const layout::HintRegion& region : layout::kHintRegions) {
    const layout::Rect& r = region.cells;
    for (int row = r.y1; row <= r.y2; ++row) {
      // The region's first column answers for the whole stretch, so a region must have one hint
      // per row from x1 to x2.
      const std::string_view hint = HintFor(r.x1, row);
      if (hint.empty()) continue;
      // More than the opening bracket means that an entry is there already; the row number would
      // not tell, as rows without a hint are skipped.
      if (json.size() > 1) json += ',';
      json += "[" + std::to_string(r.x1) + "," + std::to_string(r.x2) + "," + std::to_string(row) +
              "," + JsonString(Utf8(hint)) + "]";
    }
  }
  return json + "]";
}

// Every row of every value's cells with its slot and its description, for the page's timed
// hint and its stale form.
std::string ValuesJson() {
  std::string json = "[";
  for (const ValueStretch& s : ValueStretches()) {
    // A stretch where no value is found keeps its place in the list, with an empty description.
    const std::optional<ValueUnder> value = ValueAt(s.x1, s.row);
    if (json.size() > 1) json += ',';
    json += "[" + std::to_string(s.x1) + "," + std::to_string(s.x2) + "," + std::to_string(s.row) +
            "," + std::to_string(s.slot) + "," +
            JsonString(value ? Utf8(value->description) : std::string()) + "]";
  }
  return json + "]";
}

}  // namespace

std::string ScreenRowText(const ScreenBuffer& cells, int row) {
  std::string text;
  for (int column = 1; column <= kColumns; ++column) {
    // Rows and columns count from 1 and the buffer from 0, row after row: with 80 columns, row 2
    // column 1 is cell 80.
    text += Cp437ToUtf8(cells[static_cast<std::size_t>((row - 1) * kColumns + column - 1)].ch);
  }
  return text;
}

std::vector<ColourRun> ScreenRowColours(const ScreenBuffer& cells, int row) {
  std::vector<ColourRun> runs;
  for (int column = 1; column <= kColumns; ++column) {
    const std::uint8_t attr =
        cells[static_cast<std::size_t>((row - 1) * kColumns + column - 1)].attr;
    // The new run starts at 0 because the line below counts this cell too: attributes 7, 7, 4 give
    // {7,2} and {4,1}.
    if (runs.empty() || runs.back().attr != attr) runs.push_back({attr, 0});
    ++runs.back().count;
  }
  return runs;
}

std::string ScreenJson(const ScreenBuffer& cells, std::int64_t time_ms) {
  static const std::string hints = HintsJson();  // the same for every screen
  static const std::string values = ValuesJson();
  std::string text, colours;
  for (int row = 1; row <= kRows; ++row) {
    // The outer brackets of both lists open with row 1 and close in the return below.
    text += (row == 1 ? "[" : ",") + JsonString(ScreenRowText(cells, row));
    colours += row == 1 ? "[[" : ",[";
    bool first = true;
    for (const ColourRun& run : ScreenRowColours(cells, row)) {
      colours += (first ? "" : ",") + std::to_string(run.attr) + "," + std::to_string(run.count);
      first = false;
    }
    colours += "]";
  }
  std::string clock;
  for (const int column : layout::kClockColumns) {
    clock += (clock.empty() ? "" : ",") + std::to_string(column);
  }
  return "{\"schema\":" + std::to_string(kScreenSchema) +
         ",\"time\":" + JsonString(IsoTimeUtc(time_ms)) +
         ",\"time_ms\":" + std::to_string(time_ms) + ",\"columns\":" + std::to_string(kColumns) +
         ",\"rows\":" + std::to_string(kRows) + ",\"text\":" + text + "],\"colours\":" + colours +
         "],\"clock\":{\"row\":" + std::to_string(layout::kClockRow) + ",\"columns\":[" + clock +
         "]},\"hint\":{\"row\":" + std::to_string(layout::kStatusBarRow) +
         ",\"from\":" + std::to_string(layout::kHintFirstColumn) +
         ",\"to\":" + std::to_string(layout::kHintLastColumn) + "},\"hints\":" + hints +
         ",\"values\":" + values +
         ",\"stale_form\":{\"foreground\":" + std::to_string(palette::kStaleForeground) +
         ",\"background\":" + std::to_string(palette::kStaleBackground) +
         ",\"alarm_foreground\":" + std::to_string(palette::kStaleAlarmForeground) +
         ",\"alarm_background\":" + std::to_string(palette::kAlarmBackground) + "}}";
}

}  // namespace dralvo
