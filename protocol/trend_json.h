// A channel's day read back from its JSON form, as the bridge keeps it on the broker
// (history/trend_query.h writes it). Outside input: only exactly that form is taken, and
// anything else is refused whole, with a short reason.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/trend.h"

namespace dralvo {

inline constexpr std::size_t kMaxTrendJsonBytes = 256 * 1024;
inline constexpr std::size_t kMaxTrendSeries = 32;
inline constexpr std::size_t kMaxTrendSpans = 1000;  // each of the stale and alarm lists
inline constexpr std::size_t kMaxTrendText = 64;     // a key's or a span's name

// `json` as a Trend; none, with why in `why`, for anything but exactly the writer's form:
// {"slot","from_ms","step_ms":300000,"points":288,"series":{KEY:{"min","mean","max"}},
// "stale":[SPAN],"alarms":[SPAN],"limits":{KEY:{"low","high"}}}, each key once and no
// other, SPAN {"what","from_ms","to_ms"} with to_ms a whole number or null, every array
// kTrendPoints finite numbers or nulls, the texts printable ASCII of at most kMaxTrendText
// bytes, at most kMaxTrendJsonBytes in all. A step is a value (count 1) when its min, mean
// and max are all numbers, else none. The slot is 0-8 or kMeterSlot.
std::optional<Trend> ParseTrendJson(std::string_view json, std::string& why);

}  // namespace dralvo
