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

constexpr const char* kSilent = "silent";
constexpr const char* kStale = "stale";
constexpr const char* kLine = "line";

}  // namespace

std::string JournalJson(const std::deque<JournalEntry>& entries) {
  std::string out = "[";
  for (const JournalEntry& e : entries) {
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
      settings_(settings),
      clock_(clock),
      writer_(store, settings.history_days),
      last_now_ms_(clock.WallNs() / 1'000'000) {
  store_.ForEachJournal(std::nullopt, std::nullopt, [this](const JournalEntry& entry) {
    journal_.push_back(entry);
    if (journal_.size() > kJournalTopicEvents) journal_.pop_front();
    return true;
  });
}

BridgeStoreHistory::~BridgeStoreHistory() {
  // What was still on ends with the bridge: the next run does not know how long it lasted.
  for (int slot = 0; slot < kSlots; ++slot) {
    if (const auto& since = stale_since_[static_cast<std::size_t>(slot)]) {
      if (*since < last_now_ms_) writer_.OnSilence({slot, kStale, *since, last_now_ms_});
    }
  }
  if (silent_since_) writer_.OnSilence({kSourceSlot, kSilent, *silent_since_, last_now_ms_});
  if (line_lost_since_) writer_.OnSilence({kSourceSlot, kLine, *line_lost_since_, last_now_ms_});
  writer_.Flush(last_now_ms_);
}

void BridgeStoreHistory::OnFrame(const Frame& frame) {
  writer_.OnFrame(frame);
  // The whole source's silence ends with its next frame.
  if (silent_since_) {
    writer_.OnSilence({kSourceSlot, kSilent, *silent_since_, frame.arrival_ms});
    silent_since_.reset();
  }
}

void BridgeStoreHistory::Journal(const JournalEntry& entry) {
  writer_.OnJournal(entry);
  journal_.push_back(entry);
  if (journal_.size() > kJournalTopicEvents) journal_.pop_front();
  journal_changed_ = true;
}

void BridgeStoreHistory::OnEvent(const FarmEvent& event) {
  if (const std::optional<JournalEntry> entry = JournalEntryOf(event)) {
    Journal(*entry);
  } else if (event.kind == FarmEventKind::kSourceSilent && !silent_since_) {
    silent_since_ = event.time_ms;
    writer_.OnSilence({kSourceSlot, kSilent, event.time_ms, std::nullopt});
  } else if (event.kind == FarmEventKind::kLine && event.line) {
    const std::int64_t now_ms = clock_.WallNs() / 1'000'000;
    if (event.line->kind == SerialLineEvent::Kind::kLost && !line_lost_since_) {
      line_lost_since_ = now_ms;
      writer_.OnSilence({kSourceSlot, kLine, now_ms, std::nullopt});
    } else if (event.line->kind == SerialLineEvent::Kind::kBack && line_lost_since_) {
      writer_.OnSilence({kSourceSlot, kLine, *line_lost_since_, now_ms});
      line_lost_since_.reset();
    }
  }
}

void BridgeStoreHistory::OnRound(const FarmState& state, std::int64_t now_ms) {
  last_now_ms_ = now_ms;
  // A slot's values stale from when its last frame grew too old to the frame that made
  // them fresh, as the import keeps them.
  for (int slot = 0; slot < kSlots; ++slot) {
    std::optional<std::int64_t>& since = stale_since_[static_cast<std::size_t>(slot)];
    const bool stale = state.Heard(slot) && state.Stale(slot);
    if (stale && !since) {
      const std::int64_t limit =
          slot == kMeterSlot ? settings_.meter_stale_after_ms : settings_.stale_after_ms;
      since = state.Slot(slot).frame.arrival_ms + limit;
      writer_.OnSilence({slot, kStale, *since, std::nullopt});
    } else if (!stale && since) {
      writer_.OnSilence({slot, kStale, *since, state.Slot(slot).frame.arrival_ms});
      since.reset();
    }
  }
  writer_.Tick(now_ms);
  for (std::string note = writer_.TakeEvent(); !note.empty(); note = writer_.TakeEvent()) {
    notes_.push_back(std::move(note));
  }
}

std::string BridgeStoreHistory::TakeNote() {
  if (notes_.empty()) return {};
  std::string note = std::move(notes_.front());
  notes_.pop_front();
  return note;
}

std::string BridgeStoreHistory::DayPayload(int slot, std::int64_t now_ms) {
  try {
    std::string payload = TrendJson(QueryTrend(store_, slot, now_ms));
    if (read_failing_) {
      read_failing_ = false;
      notes_.push_back("reading the history from " + Printable(store_.path()) + " again");
    }
    return payload;
  } catch (const StoreError& e) {
    // Told once until a read works again; the next renewal tries again.
    if (!read_failing_) {
      read_failing_ = true;
      notes_.push_back("cannot read the history from " + Printable(e.path) + ": " + e.reason);
    }
  }
  return {};
}

std::optional<std::string> BridgeStoreHistory::TakeJournal() {
  if (!journal_changed_) return std::nullopt;
  journal_changed_ = false;
  return JournalJson(journal_);
}

}  // namespace dralvo::history
