/*
 * Feeds a running monitor's frames, alarm events and silences to a HistoryWriter and reads trends
 * back from the same store. A silence is told twice, first without an end and then with one, under
 * the same slot, kind and start; the start is remembered here in between. OnPass must come
 * regularly, as it finds stale slots and drives the writer's commits.
 */
#include "history/monitor_history.h"

#include "history/alarm_replay.h"
#include "history/trend_query.h"
#include "protocol/text.h"

namespace dralvo::history {

MonitorHistory::MonitorHistory(Store& store, const Settings& settings)
    : store_(store), settings_(settings), writer_(store, settings.history_days) {}

// There is no clock here, so the time of the last OnPass serves for the prune. Flush also makes a
// last try while writes are failing.
MonitorHistory::~MonitorHistory() { writer_.Flush(last_now_ms_); }

void MonitorHistory::OnFrame(const Frame& frame) {
  writer_.OnFrame(frame);
  // The whole source's silence ends with its next frame.
  if (silent_since_) {
    writer_.OnSilence({kSourceSlot, "silent", *silent_since_, frame.arrival_ms});
    silent_since_.reset();
  }
}

void MonitorHistory::OnEvent(const FarmEvent& event) {
  if (const std::optional<JournalEntry> entry = JournalEntryOf(event)) {
    writer_.OnJournal(*entry);
  } else if (event.kind == FarmEventKind::kSourceSilent && !silent_since_) {
    // Kept until the next frame, so a repeated event does not open a second silence.
    silent_since_ = event.time_ms;
    writer_.OnSilence({kSourceSlot, "silent", event.time_ms, std::nullopt});
  }
}

void MonitorHistory::OnPass(const FarmState& state, std::int64_t now_ms) {
  last_now_ms_ = now_ms;
  // A slot's values stale from when its last frame grew too old to the frame that made
  // them fresh, as the import keeps them.
  for (int slot = 0; slot < kSlots; ++slot) {
    std::optional<std::int64_t>& since = stale_since_[static_cast<std::size_t>(slot)];
    const bool stale = state.Heard(slot) && state.Stale(slot);
    if (stale && !since) {
      const std::int64_t limit =
          slot == kMeterSlot ? settings_.meter_stale_after_ms : settings_.stale_after_ms;
      // The start is when the limit ran out, not when this pass noticed it: a last frame at
      // 1,000,000 ms with a limit of 90,000 gives 1,090,000.
      since = state.Slot(slot).frame.arrival_ms + limit;
      writer_.OnSilence({slot, "stale", *since, std::nullopt});
    } else if (!stale && since) {
      writer_.OnSilence({slot, "stale", *since, state.Slot(slot).frame.arrival_ms});
      since.reset();
    }
  }
  // Last, so that the silences found above go into this commit.
  writer_.Tick(now_ms);
}

std::string MonitorHistory::TakeNote() { return writer_.TakeEvent(); }

std::optional<Trend> MonitorHistory::DayOf(int slot, std::int64_t now_ms, std::string& why) {
  return TrendOf(slot, now_ms, {}, why);
}

std::optional<Trend> MonitorHistory::TrendOf(int slot, std::int64_t now_ms, TrendScale scale,
                                             std::string& why) {
  try {
    return QueryTrend(store_, slot, now_ms, scale);
  } catch (const StoreError& e) {
    why = "cannot read the history from " + Printable(e.path) + ": " + e.reason;
  }
  return std::nullopt;
}

}  // namespace dralvo::history
