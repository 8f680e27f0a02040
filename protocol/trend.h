// A channel's last day as a trend screen draws it and a broker topic carries it: every
// numeric value in five-minute steps (min, mean, max), and the spans without fresh values
// and with an alarm on. Plain data; the history (history/trend_query.h) fills it from a
// store, and gives its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dralvo {

inline constexpr std::int64_t kTrendStepMs = 5 * 60'000;
inline constexpr int kTrendPoints = 288;  // 24 h
inline constexpr std::int64_t kTrendSpanMs = kTrendStepMs * kTrendPoints;

// The steps a trend is made of: a day's (kTrendPoints of kTrendStepMs), which the trend
// screen draws and every day topic carries, or a week's 168 of an hour, for the page's
// longer chart.
struct TrendScale {
  std::int64_t step_ms = kTrendStepMs;
  int points = kTrendPoints;
  friend bool operator==(const TrendScale&, const TrendScale&) = default;
};
inline constexpr TrendScale kWeekScale{3'600'000, 168};

// One step's values; `count` 0: no frame gave one (the others are then 0).
struct TrendPoint {
  double min = 0, mean = 0, max = 0;
  std::int64_t count = 0;
  friend bool operator==(const TrendPoint&, const TrendPoint&) = default;
};

// One value's steps, oldest first: kTrendPoints of them.
struct TrendSeries {
  std::string key;  // the catalogue's JSON key: "temperature_c", ...
  std::vector<TrendPoint> points;
  friend bool operator==(const TrendSeries&, const TrendSeries&) = default;
};

// A span inside the trend's day; `to_ms` none while it is still on at the trend's end.
// `what`: for a silence its kind ("stale", "silent", "line"), for an alarm its name
// ("temperature_high", ...); outside text from the store.
struct TrendSpan {
  std::string what;
  std::int64_t from_ms = 0;
  std::optional<std::int64_t> to_ms;
  friend bool operator==(const TrendSpan&, const TrendSpan&) = default;
};

// The farm's limits of one value for the slot's phase now, both included: what a chart
// draws as its band.
struct TrendLimit {
  std::string key;  // the catalogue's JSON key
  int low = 0, high = 0;
  friend bool operator==(const TrendLimit&, const TrendLimit&) = default;
};

struct Trend {
  int slot = 0;              // 0-8 a channel, kMeterSlot the meter
  std::int64_t from_ms = 0;  // the first step's start; step i starts at from + i * step_ms
  TrendScale scale;          // a day's steps, unless made otherwise
  std::vector<TrendSeries> series;  // the slot's numeric values, in the catalogue's order
  std::vector<TrendSpan> stale;     // the slot's values stale, or the whole source
  std::vector<TrendSpan> alarms;    // the slot's alarms
  std::vector<TrendLimit> limits;   // the values that have limits in the phase, for a band
  std::int64_t to_ms() const { return from_ms + scale.step_ms * scale.points; }
  // The series of `key`, or null.
  const TrendSeries* Find(std::string_view key) const {
    for (const TrendSeries& s : series) {
      if (s.key == key) return &s;
    }
    return nullptr;
  }
  friend bool operator==(const Trend&, const Trend&) = default;
};

}  // namespace dralvo
