// What the bridge publishes of the farm state (core/farm_state.h), beside the frame topics:
//
//   PREFIX/alarms   the active alarms, JSON, retained: [{"kind":"breaker","channel":3,...}]
//   PREFIX/alarm    each alarm raised or cleared, JSON, not retained
//
// (the "stale" flag in the JSON of PREFIX/channel/N and PREFIX/meter is DecodedJson's).
// Documented for users in dralvo-bridge(1).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "broker/topics.h"
#include "core/farm_state.h"

namespace dralvo::broker {

// An alarm raised or cleared (or chattering, or steady again), as the broker's event says it.
struct AlarmEvent {
  bool raised = true;
  Alarm alarm;
  int value = 0;             // the value now (what cleared it, for a clearing)
  std::int64_t time_ms = 0;  // the frame's time
  std::string text;          // the note, as the log window shows it
  // "chattering" or "steady"; none: "raised" or "cleared" by `raised`.
  const char* word = nullptr;
};
// The broker's event for a farm state's alarm event; none for another event.
std::optional<AlarmEvent> AlarmEventOf(const FarmEvent& event);

std::string AlarmsTopic(const Topics& topics);  // PREFIX/alarms
std::string AlarmTopic(const Topics& topics);   // PREFIX/alarm

// [] when there is none; each alarm as {"kind","channel","value","limit","since","since_ms"},
// limit null for a flag.
std::string AlarmsJson(const std::vector<Alarm>& alarms);
// {"event":"raised"|"cleared"|"chattering"|"steady", the alarm's fields, "now" (the value now),
// "time", "time_ms", "text" (the log window's note, in UTF-8)}.
std::string AlarmEventJson(const AlarmEvent& event);

}  // namespace dralvo::broker
