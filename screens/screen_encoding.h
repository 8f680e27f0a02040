// The screen as text for a page that paints it (the bridge's screen topic, dralvo-bridge(1)):
// each row as its 80 glyphs in UTF-8, and its colours as runs, with where the page puts its
// own clock and the pointer's hints. The page lays nothing out itself: every position it
// needs comes with the screen.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devices/text_console.h"

namespace dralvo {

// A row's glyphs, one code point each (screens/cp437.h), so a page that counts code points
// counts cells.
std::string ScreenRowText(const ScreenBuffer& cells, int row);

// A row's attributes as runs from column 1: the attribute byte (background in bits 4-6,
// foreground in bits 0-3) and how many cells in a row have it. The counts add up to 80.
struct ColourRun {
  std::uint8_t attr = 0;
  int count = 0;
  friend bool operator==(const ColourRun&, const ColourRun&) = default;
};
std::vector<ColourRun> ScreenRowColours(const ScreenBuffer& cells, int row);

// The whole screen as one JSON object:
//   {"schema":1,"time":"...Z","time_ms":N,"columns":80,"rows":25,
//    "text":[25 strings],"colours":[25 arrays: attr,count,attr,count,...],
//    "clock":{"row":1,"columns":[71,74,77]},"hint":{"row":25,"from":30,"to":79},
//    "hints":[[from_column,to_column,row,"text"],...],
//    "values":[[from_column,to_column,row,slot,"description"],...],
//    "stale_form":{"foreground":15,"background":0,"alarm_foreground":12,"alarm_background":4}}
// "clock": the first cells of the hours', minutes' and seconds' digit pairs; "hint": the
// part of the status bar the hint is right-aligned in, and "hints" the hint for each stretch
// of a row a pointer can rest on. "values": every row of every value's cells, with the slot
// whose frame writes it (a channel, or 9 the meter) and its description, which the page's
// hint tells with the time of that slot's last frame as the monitor's does; and the
// foreground of the stale form, which the page gives those cells, from the first to the last
// non-blank one, while no value can come. `time_ms`: when the screen was drawn.
std::string ScreenJson(const ScreenBuffer& cells, std::int64_t time_ms);

// What "schema" holds; raised when a field changes its meaning or type, not when one is added.
inline constexpr int kScreenSchema = 1;

}  // namespace dralvo
