// The store's contents as text for people and spreadsheets: the minutes as CSV or JSON,
// the journal and the silences as lines. Every text that comes from the store is quoted
// through Printable.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "history/history_options.h"
#include "history/store.h"

namespace dralvo::history {

using Output = std::function<void(std::string_view)>;

// 2026-12-22T20:21:00+01:00: the local time, to the second, with its offset.
std::string LocalIsoSeconds(std::int64_t epoch_ms);

// The minutes of `slot` (every slot for none) from `from_ms` to `to_ms`, one line (CSV)
// or one object (JSON) a minute and slot: the local time, the channel, then each value's
// min, mean, max and count (its key with _min, _mean, _max, _count); a value missing that
// minute is empty (CSV) or left out (JSON). CSV starts with its header line; JSON is one
// array, an object a line. Throws StoreError. The number of minutes written.
std::uint64_t ExportMinutes(Store& store, std::optional<int> slot,
                            std::optional<std::int64_t> from_ms, std::optional<std::int64_t> to_ms,
                            Format format, const Output& out);

// The journal's events and the silences in time order, one line each:
//   2026-12-22 20:31:10  Room 3            temperature_high raised   value 31, limit 30
//   2026-12-22 20:40:00  Room 5            stale            until 2026-12-22 20:47:12
// Throws StoreError. The number of lines written.
std::uint64_t ListAlarms(Store& store, std::optional<std::int64_t> from_ms,
                         std::optional<std::int64_t> to_ms, const Output& out);

}  // namespace dralvo::history
