/*
 * Feeds the bridge's events and passes to the monitor's history and keeps what the bridge
 * publishes from it. The newest journal entries stay in memory, filled from the store at the start
 * and extended by OnEvent, and TakeJournal turns them into JSON when they have changed. The serial
 * line's lost and back events become silences here, since the farm state's journal has no entry
 * for them. Notes about failing reads queue up until TakeNote hands them out.
 */
#include "history/bridge_history.h"

#include <utility>

#include "history/alarm_replay.h"
#include "history/trend_query.h"
#include "protocol/text.h"

namespace dralvo::history {
namespace {

// Values and limits are whole numbers on the line; NAN and INF (a store's outside values)
// are null.
std::string OptionalNumber(const std::optional<double>& value) {
  if (!value) return "null";
  const std::string text = DecimalText(*value, 0);
  return text.find_first_of("NI") != std::string::npos ? "null" : text;
}

constexpr const char* kLine = "line";

}  // namespace

std::string JournalJson(const std::deque<JournalEntry>& entries) {
  std::string out = "[";
  for (const JournalEntry& e : entries) {
    // More than the opening bracket means an entry has already been written.
    if (out.size() > 1) out += ',';
    out += "{\"time\":" + JsonString(IsoTimeUtc(e.time_ms)) +
           ",\"time_ms\":" + std::to_string(e.time_ms) + ",\"channel\":" + std::to_string(e.slot) +
           ",\"event\":" + JsonString(JournalEventName(e.event)) +
           ",\"kind\":" + JsonString(Printable(e.alarm)) + ",\"value\":" + OptionalNumber(e.value) +
           ",\"limit\":" + OptionalNumber(e.limit);
    if (!e.by.empty()) out += ",\"by\":" + JsonString(Printable(e.by));
    if (e.until_ms) out += ",\"until_ms\":" + std::to_string(*e.until_ms);
    out += '}';
  }
  return out + "]";
}

BridgeStoreHistory::BridgeStoreHistory(Store& store, const Settings& settings, SourceClock& clock)
    : store_(store),
      clock_(clock),
      farm_(store, settings),
      last_now_ms_(clock.WallNs() / 1'000'000) {
  // The whole journal is read, but the oldest entry is dropped whenever the limit is passed: of
  // 250 entries, the last 100 read remain.
  store_.ForEachJournal(std::nullopt, std::nullopt, [this](const JournalEntry& entry) {
    journal_.push_back(entry);
    if (journal_.size() > kJournalTopicEvents) journal_.pop_front();
    return true;
  });
}

BridgeStoreHistory::~BridgeStoreHistory() {
  // The next run cannot know how long the line stayed lost: the silence ends with the bridge.
  if (line_lost_since_) farm_.OnSilence({kSourceSlot, kLine, *line_lost_since_, last_now_ms_});
}

void BridgeStoreHistory::OnEvent(const FarmEvent& event) {
  farm_.OnEvent(event);
  if (const std::optional<JournalEntry> entry = JournalEntryOf(event)) {
    journal_.push_back(*entry);
    if (journal_.size() > kJournalTopicEvents) journal_.pop_front();
    journal_changed_ = true;
  } else if (event.kind == FarmEventKind::kLine && event.line) {
    const std::int64_t now_ms = clock_.WallNs() / 1'000'000;
    // A second loss while the line is already lost is ignored, so the silence keeps its first
    // start.
    if (event.line->kind == SerialLineEvent::Kind::kLost && !line_lost_since_) {
      line_lost_since_ = now_ms;
      farm_.OnSilence({kSourceSlot, kLine, now_ms, std::nullopt});
    } else if (event.line->kind == SerialLineEvent::Kind::kBack && line_lost_since_) {
      // Carries the same start as the open silence reported at the loss, now with an end.
      farm_.OnSilence({kSourceSlot, kLine, *line_lost_since_, now_ms});
      line_lost_since_.reset();
    }
  }
}

void BridgeStoreHistory::OnPass(const FarmState& state, std::int64_t now_ms) {
  last_now_ms_ = now_ms;
  farm_.OnPass(state, now_ms);
}

std::string BridgeStoreHistory::TakeNote() {
  // Gives one note a call, the monitor's own before those queued here; an empty string means that
  // none is left.
  if (std::string note = farm_.TakeNote(); !note.empty()) return note;
  if (notes_.empty()) return {};
  std::string note = std::move(notes_.front());
  notes_.pop_front();
  return note;
}

std::string BridgeStoreHistory::TrendPayload(int slot, std::int64_t now_ms,
                                             std::vector<TrendLimit> limits, TrendScale scale) {
  std::string why;
  if (std::optional<Trend> trend = farm_.TrendOf(slot, now_ms, scale, why)) {
    trend->limits = std::move(limits);
    // The flag limits a run of failures to two notes: the reason at the first failed read, and
    // this one at the first that works.
    if (read_failing_) {
      read_failing_ = false;
      notes_.push_back("reading the history from " + Printable(store_.path()) + " again");
    }
    return TrendJson(*trend);
  }
  // Told once until a read works again; the next renewal tries again.
  if (!read_failing_) {
    read_failing_ = true;
    notes_.push_back(std::move(why));
  }
  return {};
}

std::optional<std::string> BridgeStoreHistory::TakeJournal() {
  if (!journal_changed_) return std::nullopt;
  // Several events between two calls therefore give one array, not one for each event.
  journal_changed_ = false;
  return JournalJson(journal_);
}

}  // namespace dralvo::history
