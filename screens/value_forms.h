// How a value's health shows: a stale value's cells in the stale colour, an alarm's on the
// alarm background (yellow and blinking until it is acknowledged), each over the text
// already there, which stays as it is. Only the cells from the value's first to its last
// non-blank one take the form; the blanks behind keep the section's colours, so nothing
// shows beyond the text on a terminal without colours.
#pragma once

#include <cstdint>
#include <vector>

#include "devices/text_console.h"

namespace dralvo {

struct ValueLook {
  bool stale = false;
  std::uint32_t alarm_rows = 0;  // bit `row`: that row of the channel's column is an alarm
  std::uint32_t unacknowledged_rows = 0;  // ... an alarm nobody has acknowledged: more urgent
};

// Recolours every value cell of channel `n` (0-8) as `look` says; cells of rows that are
// neither stale nor alarms get the section's colours back.
void ShowChannelLook(TextConsole& con, int n, ValueLook look);
// The same for the meter's seven values, which have no alarms.
void ShowMeterLook(TextConsole& con, bool stale);

// One row of a value's cells, columns x1 to x2, as the forms above recolour it: every value
// cell of the screen is in exactly one, so a page that paints the screen can give a value
// the stale form itself (the bridge gone, nothing can come) as the monitor does.
struct ValueStretch {
  int slot = 0;  // a channel 0-8, or kMeterSlot
  int row = 0;
  int x1 = 0, x2 = 0;
};
std::vector<ValueStretch> ValueStretches();

}  // namespace dralvo
