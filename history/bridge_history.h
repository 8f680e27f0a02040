// The bridge's history (--history DB): its frames, its farm state's alarms and silences
// written to a store by a HistoryWriter, and read back as the retained topics carry them:
// each slot's last day (TrendJson) and the last events of the journal.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "core/bridge_loop.h"
#include "core/settings.h"
#include "history/history_writer.h"
#include "history/store.h"

namespace dralvo::history {

// The events the journal topic carries: the newest this many.
inline constexpr std::size_t kJournalTopicEvents = 100;

// The journal topic's JSON: an array, oldest first, each event as {"time" (ISO 8601, UTC),
// "time_ms", "channel", "event" ("raised", "cleared", ...), "kind" (the alarm: "breaker",
// "temperature_high", ...), "value", "limit"} and, where the event has them, "by" and
// "until_ms"; a value or limit it lacks is null. Outside text quoted with Printable.
std::string JournalJson(const std::deque<JournalEntry>& entries);

class BridgeStoreHistory final : public BridgeHistory {
 public:
  // `store` open for writing; it must outlive this. The journal topic starts with the
  // store's last kJournalTopicEvents events (throws StoreError when they cannot be read).
  // `clock`: the wall clock of the line's own events, which carry no time.
  BridgeStoreHistory(Store& store, const Settings& settings, SourceClock& clock = SystemClock());
  // Ends the silences still on and writes what is still open (the last minute).
  ~BridgeStoreHistory() override;

  void OnFrame(const Frame& frame) override;
  void OnEvent(const FarmEvent& event) override;
  void OnRound(const FarmState& state, std::int64_t now_ms) override;
  std::string TakeNote() override;
  std::string DayPayload(int slot, std::int64_t now_ms) override;
  std::optional<std::string> TakeJournal() override;

  const HistoryWriter& writer() const { return writer_; }

 private:
  void Journal(const JournalEntry& entry);

  Store& store_;
  Settings settings_;
  SourceClock& clock_;
  HistoryWriter writer_;
  std::array<std::optional<std::int64_t>, kSlots> stale_since_{};
  std::optional<std::int64_t> silent_since_;  // the whole source's
  std::optional<std::int64_t> line_lost_since_;
  std::int64_t last_now_ms_ = 0;
  std::deque<JournalEntry> journal_;
  bool journal_changed_ = true;  // the first round publishes what the store held
  bool read_failing_ = false;
  std::deque<std::string> notes_;
};

}  // namespace dralvo::history
