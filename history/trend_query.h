// The store's side of the trend screen and of the retained day on the broker: a slot's last
// 24 hours in five-minute steps, with its silences and alarms, and the day's JSON form.
#pragma once

#include <cstdint>
#include <string>

#include "history/store.h"
#include "protocol/trend.h"

namespace dralvo::history {

// The `scale.points` steps that end with the step `now_ms` lies in (that step, still being
// made, included), for `slot`: by default the 24 hours in five-minute steps. Each of its
// numeric values (KeysOfSlot) step by step, a step's mean weighted by its minutes' counts;
// the silences of the slot and of the whole source, and the slot's alarms from raised to
// cleared, cut to the trend's time. An alarm raised before it and not cleared by its start
// is on from the start. Steps lie on bounds of the epoch. Throws StoreError.
Trend QueryTrend(Store& store, int slot, std::int64_t now_ms, TrendScale scale = {});

// `trend` as one JSON object, a few KB for a room:
//   {"slot":3,"from_ms":...,"step_ms":300000,"points":288,   (the trend's scale)
//    "series":{"temperature_c":{"min":[..],"mean":[..],"max":[..]},...},
//    "stale":[{"what":"stale","from_ms":...,"to_ms":...|null}],"alarms":[...]}
// A step without values is null in each of its arrays; min and max have the field's
// decimals, the mean one more. Outside text (the spans' names) is quoted with Printable.
std::string TrendJson(const Trend& trend);

}  // namespace dralvo::history
