#include "notify/alarm_facts.h"

#include <algorithm>

#include "protocol/text.h"

namespace dralvo::notify {

namespace {

std::string AlarmKey(const Alarm& alarm) {
  return std::string(AlarmKindName(alarm.kind)) + "@" + std::to_string(alarm.channel);
}

bool Active(const FarmState& state, const Alarm& alarm) {
  return std::any_of(state.Alarms().begin(), state.Alarms().end(), [&](const Alarm& a) {
    return a.kind == alarm.kind && a.channel == alarm.channel;
  });
}

}  // namespace

std::vector<std::string> FactsEnvironment(const AlarmFacts& f, const std::string& prefix) {
  return {"DRALVO_EVENT=" + f.event, "DRALVO_CHANNEL=" + f.channel, "DRALVO_KIND=" + f.kind,
          "DRALVO_VALUE=" + f.value, "DRALVO_LIMIT=" + f.limit,     "DRALVO_TIME=" + f.time,
          "DRALVO_PREFIX=" + prefix, "DRALVO_TEXT=" + f.text};
}

AlarmFacts FactsOfEvents::Facts(std::string event, const FarmEvent& e, std::int64_t time_ms) {
  AlarmFacts f;
  f.event = std::move(event);
  // An event of the line carries no frame's time: it is dated when it is told.
  f.time = IsoTimeUtc(time_ms != 0 ? time_ms : clock_.WallNs() / 1000000);
  // The journal's words: outside bytes escaped there, degree signs in UTF-8.
  f.text = JournalWords(e, clock_);
  return f;
}

std::vector<AlarmFacts> FactsOfEvents::Of(const FarmEvent& e, const FarmState& state) {
  std::vector<AlarmFacts> out;
  const auto alarm = [&](std::string event, const Alarm& a, std::optional<int> value) {
    AlarmFacts f = Facts(std::move(event), e, e.time_ms);
    f.channel = std::to_string(a.channel);
    f.kind = std::string(AlarmKindName(a.kind));
    if (value) f.value = std::to_string(*value);
    if (a.limit) f.limit = std::to_string(*a.limit);
    f.key = AlarmKey(a);
    out.push_back(std::move(f));
  };
  const auto other = [&](std::string event, std::string what) {
    AlarmFacts f = Facts(std::move(event), e, e.time_ms);
    f.kind = what;
    f.key = std::move(what);
    out.push_back(std::move(f));
  };
  const auto told = [&](const Alarm& a) {
    const auto it = shelved_.find(AlarmKey(a));
    if (it == shelved_.end()) return true;
    if (it->second > clock_.WallNs() / 1000000) return false;
    shelved_.erase(it);  // its time came
    return true;
  };
  // Every kind by name: a new kind of event is a choice to make here, told or not.
  switch (e.kind) {
    case FarmEventKind::kAlarmRaised:
      if (e.ended) {
        FarmEvent ended = e;
        ended.kind = FarmEventKind::kAlarmCleared;
        ended.alarm = *e.ended;
        ended.ended.reset();
        ended.value = e.alarm.value;
        for (AlarmFacts& f : Of(ended, state)) out.push_back(std::move(f));
      }
      if (told(e.alarm)) alarm("raised", e.alarm, e.alarm.value);
      break;
    case FarmEventKind::kAlarmCleared:
    case FarmEventKind::kAlarmUnwatched:
      if (told(e.alarm)) alarm("cleared", e.alarm, e.value);
      break;
    case FarmEventKind::kChattering:
    case FarmEventKind::kSteady: {
      if (!told(e.alarm)) break;
      const bool active = Active(state, e.alarm);
      alarm(e.kind == FarmEventKind::kChattering ? "chattering" : "steady", e.alarm,
            active ? std::optional<int>(e.alarm.value) : std::nullopt);
      break;
    }
    // A shelved alarm is told once, as shelved, and nothing more until its shelving ends.
    case FarmEventKind::kAcknowledged:
      alarm("acknowledged", e.alarm,
            e.value != 0 ? std::optional<int>(e.alarm.value) : std::nullopt);
      break;
    case FarmEventKind::kShelved:
      shelved_[AlarmKey(e.alarm)] = e.until_ms;
      alarm("shelved", e.alarm, std::nullopt);
      break;
    case FarmEventKind::kUnshelved:
      shelved_.erase(AlarmKey(e.alarm));
      alarm("unshelved", e.alarm, std::nullopt);
      break;
    case FarmEventKind::kLine:
      // A lost line tried again with a new reason is still the one loss.
      if (!e.line || e.line->kind == SerialLineEvent::Kind::kStillLost) break;
      other(e.line->kind == SerialLineEvent::Kind::kBack ? "line_back" : "line_lost", "line");
      break;
    case FarmEventKind::kSourceSilent:
      silent_at_ = e.sequence;
      other("source_lost", "source");
      break;
    // A channel's own staleness, the frames' lateness and a source's notes are the journal's
    // and the screen's; a person is told of the farm's alarms and of the source as a whole.
    case FarmEventKind::kStale:
    case FarmEventKind::kFresh:
    case FarmEventKind::kLate:
    case FarmEventKind::kOnTime:
    case FarmEventKind::kAhead:
    case FarmEventKind::kSourceNote: break;
  }
  return out;
}

std::optional<AlarmFacts> FactsOfEvents::AfterRound(const FarmState& state) {
  if (!silent_at_ || state.Sequence() <= *silent_at_) return std::nullopt;
  silent_at_.reset();
  AlarmFacts f;
  f.event = "source_back";
  f.kind = "source";
  f.key = "source";
  f.time = IsoTimeUtc(state.LastFrameMs().value_or(clock_.WallNs() / 1000000));
  f.text = "Frames again";
  return f;
}

}  // namespace dralvo::notify
