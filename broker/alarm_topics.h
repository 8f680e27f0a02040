// What the bridge publishes of the watch (core/value_watch.h), beside the frame topics:
//
//   PREFIX/alarms   the active alarms, JSON, retained: [{"kind":"breaker","channel":3,...}]
//   PREFIX/alarm    each alarm raised or cleared, JSON, not retained
//
// (the "stale" flag in the JSON of PREFIX/channel/N and PREFIX/meter is DecodedJson's).
// Documented for users in dralvo-bridge(1).
#pragma once

#include <string>
#include <vector>

#include "broker/topics.h"
#include "core/value_watch.h"

namespace dralvo::broker {

std::string AlarmsTopic(const Topics& topics);  // PREFIX/alarms
std::string AlarmTopic(const Topics& topics);   // PREFIX/alarm

// [] when there is none; each alarm as {"kind","channel","value","limit","since","since_ms"},
// limit null for a flag.
std::string AlarmsJson(const std::vector<Alarm>& alarms);
// {"event":"raised"|"cleared", the alarm's fields, "now" (the value now), "time", "time_ms",
// "text" (the log window's note, in UTF-8)}.
std::string AlarmEventJson(const AlarmEvent& event);

}  // namespace dralvo::broker
