// The trend screen: a channel's last 24 hours over the whole screen, opened by a click on
// its number. Its temperature and humidity (the slot's numbers in the catalogue) plotted
// across the columns, the mean over the min-to-max band, the farm's limits for the room's
// phase as lines, the alarms and the silences marked under the plots, the hours on an
// axis, each value's minimum and maximum named, and "ESC Close" on the bar.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/text_console.h"
#include "protocol/trend.h"

namespace dralvo {

// A value's limits: the lowest and the highest that are right.
struct TrendLimits {
  std::string_view key;  // the catalogue's key of the value: "temperature_c", ...
  int low = 0, high = 255;
};

struct TrendView {
  int slot = 0;
  // The day to draw; none: `absent` stands in its place (a monitor with no store).
  const Trend* trend = nullptr;
  std::string_view absent = {};
  std::vector<TrendLimits> limits = {};  // drawn as lines on the panel of their value
  std::string_view phase = {};           // the limits' operation mode ("mushroom"); empty for none
};

// The whole screen, over whatever it showed; leaves the full-screen window in the trend's
// colours. The times are local.
void DrawTrendScreen(TextConsole& con, const TrendView& view);

}  // namespace dralvo
