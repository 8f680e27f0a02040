#include "broker/alarm_topics.h"

#include "broker/json_writer.h"
#include "protocol/text.h"
#include "screens/cp437.h"

namespace dralvo::broker {

namespace {

JsonObject& AddAlarm(JsonObject& json, const Alarm& a) {
  json.Text("kind", AlarmKindName(a.kind))
      .Int("channel", a.channel)
      .Int("value", a.value)
      .Raw("limit", a.limit ? std::to_string(*a.limit) : std::string("null"))
      .Text("since", IsoTimeUtc(a.since_ms))
      .Int("since_ms", a.since_ms);
  return json;
}

}  // namespace

std::optional<AlarmEvent> AlarmEventOf(const FarmEvent& e) {
  AlarmEvent event{true, e.alarm, e.value, e.time_ms, LogWords(e)};
  switch (e.kind) {
    case FarmEventKind::kAlarmRaised: return event;
    case FarmEventKind::kAlarmCleared:
    case FarmEventKind::kAlarmUnwatched: event.raised = false; return event;
    case FarmEventKind::kChattering: event.word = "chattering"; return event;
    case FarmEventKind::kSteady:
      event.raised = e.value != 0;
      event.word = "steady";
      return event;
    default: return std::nullopt;
  }
}

std::string AlarmsTopic(const Topics& topics) { return topics.prefix + "/alarms"; }
std::string AlarmTopic(const Topics& topics) { return topics.prefix + "/alarm"; }

std::string AlarmsJson(const std::vector<Alarm>& alarms) {
  std::string json = "[";
  for (const Alarm& a : alarms) {
    if (json.size() > 1) json += ',';
    JsonObject object;
    json += AddAlarm(object, a).Close();
  }
  return json + "]";
}

std::string AlarmEventJson(const AlarmEvent& e) {
  JsonObject json;
  json.Text("event", e.word ? e.word : e.raised ? "raised" : "cleared");
  AddAlarm(json, e.alarm)
      .Int("now", e.value)
      .Text("time", IsoTimeUtc(e.time_ms))
      .Int("time_ms", e.time_ms)
      // The note is screen text: printable, its degree signs in UTF-8.
      .Text("text", PrintableNote(e.text));
  return json.Close();
}

}  // namespace dralvo::broker
