// What the bridge publishes of the farm state (core/farm_state.h), beside the frame topics:
//
//   PREFIX/alarms   the list of alarms, JSON, retained: [{"kind":"breaker","channel":3,...}]
//   PREFIX/alarm    each alarm raised, cleared, acknowledged, shelved..., JSON, not retained
//   PREFIX/ack      taken: {"channel": 5, "kind": "breaker", "by": "NAME"}
//   PREFIX/shelve   taken: {"channel": 5, "kind": "breaker", "hours": 2, "by": "NAME"}
//
// (the "stale" flag in the JSON of PREFIX/channel/N and PREFIX/meter is DecodedJson's).
// Documented for users in dralvo-bridge(1).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/topics.h"
#include "core/bridge_loop.h"
#include "core/farm_state.h"
#include "devices/frame_source.h"

namespace dralvo::broker {

// An alarm raised or cleared (or chattering, or steady again), as the broker's event says it.
struct AlarmEvent {
  bool raised = true;
  Alarm alarm;
  int value = 0;             // the value now (what cleared it, for a clearing)
  std::int64_t time_ms = 0;  // the frame's time
  std::string text;          // the note, as the log window shows it
  // "chattering", "steady", "acknowledged", "shelved", "unshelved"; none: "raised" or
  // "cleared" by `raised`.
  const char* word = nullptr;
  std::string by = {};                                  // acknowledged, shelved: who
  std::optional<std::int64_t> until_ms = std::nullopt;  // shelved: until when
};
// The broker's event for a farm state's alarm event; none for another event.
std::optional<AlarmEvent> AlarmEventOf(const FarmEvent& event);

std::string AlarmsTopic(const Topics& topics);  // PREFIX/alarms
std::string AlarmTopic(const Topics& topics);   // PREFIX/alarm
std::string AckTopic(const Topics& topics);     // PREFIX/ack
std::string ShelveTopic(const Topics& topics);  // PREFIX/shelve

// [] when there is none; each alarm as {"kind","channel","value","limit","since","since_ms",
// "state","acknowledged_by","acknowledged_at","acknowledged_at_ms","shelved_until",
// "shelved_until_ms","shelved_by"}: limit null for a flag; state "active_unacknowledged",
// "active_acknowledged" or "cleared_unacknowledged"; the acknowledgement's and the
// shelving's fields null when there is none.
std::string AlarmsJson(const std::vector<AlarmEntry>& alarms);
// {"event":"raised"|"cleared"|"chattering"|"steady"|"acknowledged"|"shelved"|"unshelved",
// the alarm's fields, "now" (the value now), "time", "time_ms", "text" (the log window's
// note, in UTF-8)}; "by" with acknowledged and shelved, "until" and "until_ms" with shelved.
std::string AlarmEventJson(const AlarmEvent& event);

// Requests are small: a longer message is refused unread.
inline constexpr std::size_t kMaxRequestBytes = 512;
// The longest shelving a request may ask for, in hours (a week).
inline constexpr double kMaxShelveHours = 7 * 24;
// A message of PREFIX/ack or PREFIX/shelve as a request, or a refusal that says what is wrong
// (AlarmRequest::refused). Strict: exactly the request's keys, channel a whole number 0-8,
// kind one of PREFIX/alarms', by 1 to FarmState::kMaxByBytes bytes without control
// characters, hours from 0 (the shelving ends) to kMaxShelveHours.
AlarmRequest ParseAckRequest(std::string_view payload);
AlarmRequest ParseShelveRequest(std::string_view payload);
// The acknowledgement a monitor publishes on PREFIX/ack.
std::string AckJson(AlarmKind kind, int channel, std::string_view by);

// What a bridge's PREFIX/alarms, or an event of its PREFIX/alarm, tells a monitor of its
// acknowledgements and shelvings; nothing for a message that is no such list or event.
std::optional<std::vector<AlarmNews>> AlarmNewsOfList(std::string_view payload);
std::optional<AlarmNews> AlarmNewsOfEvent(std::string_view payload);

}  // namespace dralvo::broker
