// The bridge's history (--history DB): the monitor's history on its line (MonitorHistory:
// its frames, its farm state's alarms and silences written to a store), the line's own
// silences, and what the retained topics carry of it: each slot's last day (TrendJson) and
// the last events of the journal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "core/bridge_loop.h"
#include "core/settings.h"
#include "history/monitor_history.h"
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
  // Ends a lost line's silence; the monitor's history then writes the last minute.
  ~BridgeStoreHistory() override;

  void OnFrame(const Frame& frame) override { farm_.OnFrame(frame); }
  void OnEvent(const FarmEvent& event) override;
  void OnPass(const FarmState& state, std::int64_t now_ms) override;
  std::string TakeNote() override;
  std::optional<Trend> DayOf(int slot, std::int64_t now_ms, std::string& why) override {
    return farm_.DayOf(slot, now_ms, why);
  }
  std::string TrendPayload(int slot, std::int64_t now_ms, std::vector<TrendLimit> limits,
                           TrendScale scale) override;
  std::optional<std::string> TakeJournal() override;

 private:
  Store& store_;
  SourceClock& clock_;
  MonitorHistory farm_;
  std::optional<std::int64_t> line_lost_since_;
  std::int64_t last_now_ms_ = 0;
  std::deque<JournalEntry> journal_;
  bool journal_changed_ = true;  // the first round publishes what the store held
  bool read_failing_ = false;
  std::deque<std::string> notes_;
};

}  // namespace dralvo::history
