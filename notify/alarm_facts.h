// What the alarm command (notify/alarm_command.h) is told of each farm event: the event's
// facts, each the value of one environment variable, and which alarm it is about, so that
// the commands of one alarm run one after another.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/farm_state.h"
#include "core/line_frame_source.h"

namespace dralvo::notify {

struct AlarmFacts {
  // raised, cleared, chattering, steady, acknowledged, shelved, unshelved, line_lost,
  // line_back, source_lost, source_back
  std::string event;
  std::string channel;  // 0 to 8; empty for the line's and the source's events
  std::string kind;     // the alarm's kind (AlarmKindName), or "line", "source"
  std::string value;    // the value that raised it, or the value now; empty for none
  std::string limit;    // the limit it crossed; empty for a flag's
  std::string time;     // ISO 8601, UTC: the frame's time, else when it happened
  std::string text;     // the journal's sentence (JournalWords): printable, UTF-8
  std::string key;      // the alarm it is about: "kind@channel", "line", "source"
  friend bool operator==(const AlarmFacts&, const AlarmFacts&) = default;
};

// The variables of `facts` with the topic prefix: DRALVO_EVENT, DRALVO_CHANNEL,
// DRALVO_KIND, DRALVO_VALUE, DRALVO_LIMIT, DRALVO_TIME, DRALVO_PREFIX, DRALVO_TEXT, each
// "NAME=value", in that order.
std::vector<std::string> FactsEnvironment(const AlarmFacts& facts, const std::string& prefix);

// Turns the farm state's events into facts: the events a person is told of, and the one
// that no event is, the frames back after a silence. A shelved alarm's events are not told
// until its shelving ends.
class FactsOfEvents {
 public:
  explicit FactsOfEvents(SourceClock& clock = SystemClock()) : clock_(clock) {}
  // The facts of one event, oldest first: none for an event not told to a person, two for
  // a value that jumped across its range (the opposite alarm cleared, then this one raised).
  std::vector<AlarmFacts> Of(const FarmEvent& event, const FarmState& state);
  // source_back once a frame came after the source fell silent.
  std::optional<AlarmFacts> AfterRound(const FarmState& state);

 private:
  AlarmFacts Facts(std::string event, const FarmEvent& e, std::int64_t time_ms);

  SourceClock& clock_;
  std::map<std::string, std::int64_t> shelved_;  // alarm key: until when (wall clock, ms)
  std::optional<std::uint64_t> silent_at_;       // the frame sequence number when it fell silent
};

}  // namespace dralvo::notify
