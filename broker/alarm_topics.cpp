#include "broker/alarm_topics.h"

#include "protocol/text.h"
#include "screens/cp437.h"

namespace dralvo::broker {

namespace {

// A note as a JSON string: Printable's ASCII with the degree sign in UTF-8, and JSON's own
// two escapes.
std::string JsonString(std::string_view screen_text) {
  std::string out = "\"";
  for (const char c : PrintableNote(screen_text)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string AlarmFields(const Alarm& a) {
  std::string json = "\"kind\":\"" + std::string(AlarmKindName(a.kind)) + "\"";
  json += ",\"channel\":" + std::to_string(a.channel);
  json += ",\"value\":" + std::to_string(a.value);
  json += ",\"limit\":" + (a.limit ? std::to_string(*a.limit) : std::string("null"));
  json += ",\"since\":\"" + IsoTimeUtc(a.since_ms) + "\"";
  json += ",\"since_ms\":" + std::to_string(a.since_ms);
  return json;
}

}  // namespace

std::string AlarmsTopic(const Topics& topics) { return topics.prefix + "/alarms"; }
std::string AlarmTopic(const Topics& topics) { return topics.prefix + "/alarm"; }

std::string AlarmsJson(const std::vector<Alarm>& alarms) {
  std::string json = "[";
  for (const Alarm& a : alarms) {
    if (json.size() > 1) json += ',';
    json += "{" + AlarmFields(a) + "}";
  }
  return json + "]";
}

std::string AlarmEventJson(const AlarmEvent& e) {
  std::string json = std::string("{\"event\":\"") + (e.raised ? "raised" : "cleared") + "\",";
  json += AlarmFields(e.alarm);
  json += ",\"now\":" + std::to_string(e.value);
  json += ",\"time\":\"" + IsoTimeUtc(e.time_ms) + "\"";
  json += ",\"time_ms\":" + std::to_string(e.time_ms);
  json += ",\"text\":" + JsonString(e.text);
  return json + "}";
}

std::string WithStale(std::string json, bool stale) {
  if (json.empty() || json.back() != '}') return json;
  json.pop_back();
  json += std::string(json.size() > 1 ? "," : "") + "\"stale\":" + (stale ? "true" : "false") + "}";
  return json;
}

}  // namespace dralvo::broker
