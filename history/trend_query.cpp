/*
 * Folds a slot's stored minutes into the fixed steps of a trend, adds its silences and alarms as
 * spans, and writes the result as JSON. QueryTrend settles the time window first, because minutes,
 * silences and alarms are all cut to the same bounds. Minutes gather as weighted sums that become
 * means only after the last row. A point's count tells TrendJson whether its numbers exist, so a
 * count of zero must keep meaning no data.
 */
#include "history/trend_query.h"

#include <algorithm>
#include <map>
#include <utility>

#include "history/history_fields.h"
#include "history/history_writer.h"
#include "protocol/text.h"

namespace dralvo::history {
namespace {

// A span cut to [from, to); nothing when it lies outside.
std::optional<TrendSpan> Cut(std::string what, std::int64_t from_ms,
                             std::optional<std::int64_t> to_ms, std::int64_t day_from,
                             std::int64_t day_to) {
  // The window is half-open: with 100 to 200, a span that starts at 200 and one that ended at 100
  // both give nothing.
  if (from_ms >= day_to || (to_ms && *to_ms <= day_from)) return std::nullopt;
  TrendSpan span{std::move(what), std::max(from_ms, day_from), to_ms};
  if (span.to_ms && *span.to_ms > day_to) span.to_ms = day_to;
  return span;
}

std::string SpansJson(const std::vector<TrendSpan>& spans) {
  std::string out = "[";
  for (const TrendSpan& span : spans) {
    if (out.size() > 1) out += ',';
    out += "{\"what\":" + JsonString(Printable(span.what)) +
           ",\"from_ms\":" + std::to_string(span.from_ms) +
           ",\"to_ms\":" + (span.to_ms ? std::to_string(*span.to_ms) : "null") + "}";
  }
  return out + "]";
}

// A number as JSON has it: "NAN" and "INF" (a store's outside values) become null.
std::string JsonNumber(double value, int decimals) {
  std::string text = DecimalText(value, decimals);
  if (text.find_first_of("NI") != std::string::npos) return "null";
  return text;
}

}  // namespace

Trend QueryTrend(Store& store, int slot, std::int64_t now_ms, TrendScale scale) {
  Trend trend;
  trend.slot = slot;
  trend.scale = scale;
  const std::int64_t step = scale.step_ms;
  const auto points = static_cast<std::size_t>(scale.points);
  // Steps on bounds of the epoch, so two queries in one step agree.
  const std::int64_t step_start = now_ms - ((now_ms % step) + step) % step;
  // With 300000 ms steps and now_ms at 1000000 the step starts at 900000, so the window ends at
  // 1200000, after now. The second modulo serves times before the epoch: -1 gives a start of
  // -300000, not 0.
  const std::int64_t to_ms = step_start + step;
  trend.from_ms = to_ms - step * scale.points;

  std::map<std::string, std::size_t, std::less<>> index;
  for (const std::string_view key : KeysOfSlot(slot)) {
    index.emplace(std::string(key), trend.series.size());
    trend.series.push_back({std::string(key), std::vector<TrendPoint>(points)});
  }
  // The sums of the means, weighted, until the end.
  std::vector<std::vector<double>> sums(trend.series.size(), std::vector<double>(points));
  store.ForEachMinute(slot, trend.from_ms, to_ms, [&](const MinuteRow& row) {
    const auto it = index.find(row.key);
    if (it == index.end() || row.count <= 0) return true;  // a key this version does not plot
    // In 300000 ms steps, a minute that begins 420000 ms after from_ms lands in point 1. Division
    // rounds toward zero, so the lower bound given to ForEachMinute is what keeps a minute just
    // before from_ms out of point 0.
    const std::int64_t i = (row.minute * kMinuteMs - trend.from_ms) / step;
    if (i < 0 || i >= scale.points) return true;
    TrendPoint& p = trend.series[it->second].points[static_cast<std::size_t>(i)];
    // The first row sets both bounds, so the point's initial min and max never take part in a
    // comparison.
    if (p.count == 0) {
      p.min = row.min;
      p.max = row.max;
    } else {
      p.min = std::min(p.min, row.min);
      p.max = std::max(p.max, row.max);
    }
    p.count += row.count;
    // Means of 20 over 60 frames and 26 over 30 give (1200 + 780) / 90 = 22, where a plain average
    // would say 23.
    sums[it->second][static_cast<std::size_t>(i)] += row.mean * static_cast<double>(row.count);
    return true;
  });
  for (std::size_t s = 0; s < trend.series.size(); ++s) {
    for (std::size_t i = 0; i < points; ++i) {
      TrendPoint& p = trend.series[s].points[i];
      if (p.count > 0) p.mean = sums[s][i] / static_cast<double>(p.count);
    }
  }

  store.ForEachSilence(trend.from_ms, to_ms, [&](const Silence& silence) {
    if (silence.slot != slot && silence.slot != kSourceSlot) return true;
    if (auto span = Cut(silence.kind, silence.from_ms, silence.to_ms, trend.from_ms, to_ms)) {
      trend.stale.push_back(std::move(*span));
    }
    return true;
  });

  // Each alarm from its raising to its clearing; the journal is read from its start, so an
  // alarm raised days ago and still on is on the whole day.
  std::map<std::string, std::int64_t, std::less<>> raised;
  const auto end_alarm = [&](const std::string& alarm, std::optional<std::int64_t> at) {
    const auto it = raised.find(alarm);
    if (it == raised.end()) return;
    if (auto span = Cut(alarm, it->second, at, trend.from_ms, to_ms)) {
      trend.alarms.push_back(std::move(*span));
    }
    // The erase must stay last: the loop that closes the remaining alarms passes the map's own key
    // by reference, and it is destroyed here.
    raised.erase(it);
  };
  store.ForEachJournal(std::nullopt, to_ms, [&](const JournalEntry& e) {
    // ForEachJournal takes no slot, so other slots' events are dropped here. Chattering,
    // acknowledging and shelving neither start nor end a span.
    if (e.slot != slot) return true;
    if (e.event == JournalEvent::kRaised) {
      raised.try_emplace(e.alarm, e.time_ms);  // raised again while on: the first counts
    } else if (e.event == JournalEvent::kCleared) {
      end_alarm(e.alarm, e.time_ms);
    }
    return true;
  });
  while (!raised.empty()) end_alarm(raised.begin()->first, std::nullopt);
  // Spans were added in the order they ended, with the still open ones after them by name, so they
  // need sorting by start.
  std::sort(trend.alarms.begin(), trend.alarms.end(),
            [](const TrendSpan& a, const TrendSpan& b) { return a.from_ms < b.from_ms; });
  return trend;
}

std::string TrendJson(const Trend& trend) {
  std::string out = "{\"slot\":" + std::to_string(trend.slot) +
                    ",\"from_ms\":" + std::to_string(trend.from_ms) +
                    ",\"step_ms\":" + std::to_string(trend.scale.step_ms) +
                    ",\"points\":" + std::to_string(trend.scale.points) + ",\"series\":{";
  bool first_series = true;
  for (const TrendSeries& s : trend.series) {
    if (!first_series) out += ',';
    first_series = false;
    const int decimals = FieldDecimals(s.key);
    const auto array = [&](double TrendPoint::*value, int places) {
      std::string a = "[";
      for (std::size_t i = 0; i < s.points.size(); ++i) {
        if (i > 0) a += ',';
        const TrendPoint& p = s.points[i];
        a += p.count > 0 ? JsonNumber(p.*value, places) : "null";
      }
      return a + "]";
    };
    out += JsonString(Printable(s.key)) + ":{\"min\":" + array(&TrendPoint::min, decimals) +
           ",\"mean\":" + array(&TrendPoint::mean, decimals + 1) +
           ",\"max\":" + array(&TrendPoint::max, decimals) + "}";
  }
  out += "},\"stale\":" + SpansJson(trend.stale) + ",\"alarms\":" + SpansJson(trend.alarms) +
         ",\"limits\":{";
  for (std::size_t i = 0; i < trend.limits.size(); ++i) {
    const TrendLimit& l = trend.limits[i];
    out += (i > 0 ? "," : "") + JsonString(Printable(l.key)) +
           ":{\"low\":" + std::to_string(l.low) + ",\"high\":" + std::to_string(l.high) + "}";
  }
  return out + "}}";
}

}  // namespace dralvo::history
