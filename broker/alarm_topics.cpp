/*
 * Turns the farm state's alarms into JSON for the broker, and JSON from the broker back into
 * requests and news. Outgoing, AlarmEventOf picks the farm events that concern alarms and
 * AlarmEventJson writes them one at a time, while AlarmsJson writes the whole list; both get their
 * common fields from AddAlarm. Incoming requests must match their form exactly and end as an
 * AlarmRequest that is either complete or a refusal. The AlarmNews readers are more lenient: they
 * take the fields they need from a bridge's list or event and pass over the rest. Nothing is kept
 * between calls.
 */
#include "broker/alarm_topics.h"

#include <cmath>

#include "broker/flat_json.h"
#include "broker/json_writer.h"
#include "protocol/text.h"
#include "screens/cp437.h"

namespace dralvo::broker {

namespace {

// The longest list of alarms a monitor reads: every kind on every channel.
constexpr std::size_t kMaxListed = kChannels * kAlarmKinds;
// Allows 1024 bytes for each alarm of a full list. AlarmNewsOfEvent uses the same bound for its
// single event.
constexpr std::size_t kMaxListBytes = kMaxListed * 1024;

// Writes into the caller's object and returns that same object, so a caller can chain its own
// fields after these. The limit goes through Raw because it is either a bare number or null, never
// a quoted string.
JsonObject& AddAlarm(JsonObject& json, const Alarm& a) {
  json.Text("kind", AlarmKindName(a.kind))
      .Int("channel", a.channel)
      .Int("value", a.value)
      .Raw("limit", a.limit ? std::to_string(*a.limit) : std::string("null"))
      .Text("since", IsoTimeUtc(a.since_ms))
      .Int("since_ms", a.since_ms);
  return json;
}

// The result is finished JSON, meant for Raw. The flag decides, not the text: the time of an alarm
// nobody acknowledged still formats to some text, yet has to come out as null.
std::string TextOrNull(const std::string& text, bool there) {
  return there ? JsonString(text) : std::string("null");
}

// `by` as it may stand in a message: 1 to kMaxByBytes bytes, no control character.
bool GoodName(const std::string& by) {
  if (by.empty() || by.size() > FarmState::kMaxByBytes) return false;
  for (const char c : by) {
    // Where char is signed, a UTF-8 byte from 0x80 up would be negative and fail the test for
    // control characters. The cast lets names with accented letters through.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

// The request's own keys and no other.
bool OnlyKeys(const FlatObject& object, std::initializer_list<std::string_view> keys) {
  // With the count equal and each of the distinct keys found, there is no room for an extra
  // member. An ack that also carries "hours" has four members against three keys and fails here.
  if (object.members.size() != keys.size()) return false;
  for (const std::string_view key : keys)
    if (!object.Find(key)) return false;
  return true;
}

AlarmRequest Refused(std::string_view what, std::string_view want) {
  AlarmRequest request;
  // The text is built from the topic's word and the expected form alone; the payload is not
  // quoted.
  request.refused = "refused a message on " + std::string(what) + ": not " + std::string(want);
  return request;
}

// The channel, kind and by of either request; false when one is missing or wrong.
bool AlarmOf(const FlatObject& object, AlarmRequest& request) {
  // Each lookup leaves an empty optional when its field is missing or wrong, so one test below
  // covers them all. The request is filled only after that test, and a false return leaves it as
  // it was.
  const std::optional<long long> channel = object.Whole("channel", 0, kChannels - 1);
  const std::optional<std::string> kind_name = object.String("kind");
  const std::optional<AlarmKind> kind =
      kind_name ? AlarmKindOfName(*kind_name) : std::optional<AlarmKind>();
  std::optional<std::string> by = object.String("by");
  if (!channel || !kind || !by || !GoodName(*by)) return false;
  request.channel = static_cast<int>(*channel);
  request.kind = *kind;
  request.by = std::move(*by);
  return true;
}

}  // namespace

std::optional<AlarmEvent> AlarmEventOf(const FarmEvent& e) {
  // Begins as a raised alarm without a word, name or end time; each case below changes only what
  // differs.
  AlarmEvent event{true, e.alarm, e.value, e.time_ms, LogWords(e), nullptr, {}, std::nullopt};
  switch (e.kind) {
    case FarmEventKind::kAlarmRaised: return event;
    case FarmEventKind::kAlarmCleared:
    // An alarm that is no longer watched goes out as "cleared" as well, since it gets no word of
    // its own.
    case FarmEventKind::kAlarmUnwatched: event.raised = false; return event;
    case FarmEventKind::kChattering: event.word = "chattering"; return event;
    case FarmEventKind::kSteady:
      // Here a value other than 0 sets raised. AlarmEventJson prefers the word, so this flag does
      // not show in its JSON.
      event.raised = e.value != 0;
      event.word = "steady";
      return event;
    case FarmEventKind::kAcknowledged:
      event.raised = e.value != 0;
      event.word = "acknowledged";
      event.by = e.by;
      return event;
    case FarmEventKind::kShelved:
      event.word = "shelved";
      event.by = e.by;
      event.until_ms = e.until_ms;
      return event;
    case FarmEventKind::kUnshelved: event.word = "unshelved"; return event;
    default: return std::nullopt;
  }
}

std::string AlarmsTopic(const Topics& topics) { return topics.prefix + "/alarms"; }
std::string AlarmTopic(const Topics& topics) { return topics.prefix + "/alarm"; }
std::string AckTopic(const Topics& topics) { return topics.prefix + "/ack"; }
std::string ShelveTopic(const Topics& topics) { return topics.prefix + "/shelve"; }

std::string AlarmsJson(const std::vector<AlarmEntry>& alarms) {
  std::string json = "[";
  for (const AlarmEntry& entry : alarms) {
    // Only the opening bracket is there before the first entry, so a size above 1 means an entry
    // came before and needs a comma.
    if (json.size() > 1) json += ',';
    JsonObject object;
    // An empty name is what marks an alarm as unacknowledged; the time beside it is not consulted.
    // The shelf is read only behind `shelved`, because it may be absent.
    const bool acked = !entry.acknowledged_by.empty();
    const bool shelved = entry.shelf.has_value();
    AddAlarm(object, entry.alarm)
        .Text("state", AlarmStateName(entry.state))
        .Raw("acknowledged_by", TextOrNull(entry.acknowledged_by, acked))
        .Raw("acknowledged_at", TextOrNull(IsoTimeUtc(entry.acknowledged_ms), acked))
        .Raw("acknowledged_at_ms", acked ? std::to_string(entry.acknowledged_ms) : "null")
        .Raw("shelved_until", shelved ? JsonString(IsoTimeUtc(entry.shelf->until_ms)) : "null")
        .Raw("shelved_until_ms", shelved ? std::to_string(entry.shelf->until_ms) : "null")
        .Raw("shelved_by", shelved ? JsonString(entry.shelf->by) : "null");
    json += object.Close();
  }
  return json + "]";
}

std::string AlarmEventJson(const AlarmEvent& e) {
  JsonObject json;
  // The word wins over `raised`, which is asked only when there is no word.
  json.Text("event", e.word ? e.word : e.raised ? "raised" : "cleared");
  AddAlarm(json, e.alarm)
      .Int("now", e.value)
      .Text("time", IsoTimeUtc(e.time_ms))
      .Int("time_ms", e.time_ms)
      // The note is screen text: printable, its degree signs in UTF-8.
      .Text("text", PrintableNote(e.text));
  // Unlike in the list, these keys are left out when they do not apply, not written as null.
  if (!e.by.empty()) json.Text("by", e.by);
  if (e.until_ms) json.Text("until", IsoTimeUtc(*e.until_ms)).Int("until_ms", *e.until_ms);
  return json.Close();
}

AlarmRequest ParseAckRequest(std::string_view payload) {
  constexpr std::string_view kWant = R"({"channel": 0-8, "kind": KIND, "by": NAME})";
  const std::optional<FlatObject> object = ParseFlatObject(payload, kMaxRequestBytes);
  AlarmRequest request;
  // The order matters: the object may be read only once parsing succeeded. A refusal is a new
  // request, so nothing half filled gets out.
  if (!object || !OnlyKeys(*object, {"channel", "kind", "by"}) || !AlarmOf(*object, request))
    return Refused("ack", kWant);
  request.what = AlarmRequest::What::kAcknowledge;
  return request;
}

AlarmRequest ParseShelveRequest(std::string_view payload) {
  constexpr std::string_view kWant =
      R"({"channel": 0-8, "kind": KIND, "hours": 0-168, "by": NAME})";
  const std::optional<FlatObject> object = ParseFlatObject(payload, kMaxRequestBytes);
  AlarmRequest request;
  if (!object || !OnlyKeys(*object, {"channel", "kind", "hours", "by"}) ||
      !AlarmOf(*object, request))
    return Refused("shelve", kWant);
  const FlatValue* hours = object->Find("hours");
  // OnlyKeys has found "hours", so the pointer is not null. The number is read directly, not with
  // Whole, because fractions are allowed.
  if (hours->type != FlatValue::Type::kNumber || hours->number < 0 ||
      hours->number > kMaxShelveHours)
    return Refused("shelve", kWant);
  request.what = AlarmRequest::What::kShelve;
  // 1.5 hours become 5400000 ms. The range was checked first, so the product is at most 604800000.
  request.for_ms = std::llround(hours->number * 3600.0 * 1000.0);
  return request;
}

// Writes exactly the three keys ParseAckRequest asks for; one more key here and the bridge would
// refuse the message.
std::string AckJson(AlarmKind kind, int channel, std::string_view by) {
  JsonObject json;
  return json.Int("channel", channel).Text("kind", AlarmKindName(kind)).Text("by", by).Close();
}

namespace {

// A listed alarm's or an event's kind and channel; false when either is wrong.
bool KindAndChannel(const FlatObject& object, AlarmNews& news) {
  const std::optional<std::string> kind = object.String("kind");
  const std::optional<long long> channel = object.Whole("channel", 0, kChannels - 1);
  // The name is checked against the known kinds but kept as text.
  if (!kind || !AlarmKindOfName(*kind) || !channel) return false;
  news.kind = *kind;
  news.channel = static_cast<int>(*channel);
  return true;
}

constexpr long long kMaxMs = 1ll << 52;  // whole numbers a double holds exactly

}  // namespace

std::optional<std::vector<AlarmNews>> AlarmNewsOfList(std::string_view payload) {
  const std::optional<std::vector<FlatObject>> list =
      ParseFlatArray(payload, kMaxListBytes, kMaxListed);
  // A payload that is no list gives nullopt, while [] gives an empty vector; a caller can tell the
  // two apart.
  if (!list) return std::nullopt;
  std::vector<AlarmNews> out;
  for (const FlatObject& entry : *list) {
    AlarmNews news;
    // One bad entry is skipped and the others still count.
    if (!KindAndChannel(entry, news)) continue;
    const std::optional<std::string> by = entry.String("acknowledged_by");
    const std::optional<long long> at = entry.Whole("acknowledged_at_ms", 0, kMaxMs);
    const std::optional<long long> since = entry.Whole("since_ms", 0, kMaxMs);
    // Works on a copy, because `news` is used again below for the shelving. An alarm both
    // acknowledged and shelved thus gives two news, the acknowledgement first.
    if (by && at && since && GoodName(*by)) {
      AlarmNews acked = news;
      acked.what = AlarmNews::What::kAcknowledged;
      acked.by = *by;
      acked.time_ms = *at;
      acked.since_ms = *since;
      out.push_back(std::move(acked));
    }
    const std::optional<std::string> shelved_by = entry.String("shelved_by");
    const std::optional<long long> until = entry.Whole("shelved_until_ms", 0, kMaxMs);
    if (shelved_by && until && GoodName(*shelved_by)) {
      news.what = AlarmNews::What::kShelved;
      news.by = *shelved_by;
      news.until_ms = *until;
    } else {
      // Without a complete shelving the entry still reports kUnshelved, so a monitor that reads
      // the list also learns that a shelving has ended.
      news.what = AlarmNews::What::kUnshelved;
    }
    out.push_back(std::move(news));
  }
  return out;
}

std::optional<AlarmNews> AlarmNewsOfEvent(std::string_view payload) {
  const std::optional<FlatObject> event = ParseFlatObject(payload, kMaxListBytes);
  if (!event) return std::nullopt;
  const std::optional<std::string> word = event->String("event");
  AlarmNews news;
  if (!word || !KindAndChannel(*event, news)) return std::nullopt;
  // Read before the word is examined because two branches need it; "unshelved" does without.
  const std::optional<std::string> by = event->String("by");
  if (*word == "acknowledged") {
    // An event has the acknowledgement's time in "time_ms", where the list has it in
    // "acknowledged_at_ms"; both end in news.time_ms.
    const std::optional<long long> at = event->Whole("time_ms", 0, kMaxMs);
    const std::optional<long long> since = event->Whole("since_ms", 0, kMaxMs);
    if (!by || !GoodName(*by) || !at || !since) return std::nullopt;
    news.what = AlarmNews::What::kAcknowledged;
    news.by = *by;
    news.time_ms = *at;
    news.since_ms = *since;
    return news;
  }
  if (*word == "shelved") {
    const std::optional<long long> until = event->Whole("until_ms", 0, kMaxMs);
    if (!by || !GoodName(*by) || !until) return std::nullopt;
    news.what = AlarmNews::What::kShelved;
    news.by = *by;
    news.until_ms = *until;
    return news;
  }
  if (*word == "unshelved") {
    news.what = AlarmNews::What::kUnshelved;
    return news;
  }
  // "raised", "cleared", "chattering" and "steady" end here: they tell nothing of an
  // acknowledgement or a shelving.
  return std::nullopt;
}

}  // namespace dralvo::broker
