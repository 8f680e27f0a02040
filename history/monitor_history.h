// The monitor's history on a serial line: its frames, its farm state's alarms and silences
// written to a store by a HistoryWriter, and a channel's day read back from the same store
// for the trend screen.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/farm_history.h"
#include "core/settings.h"
#include "history/history_writer.h"
#include "history/store.h"

namespace dralvo::history {

class MonitorHistory final : public FarmHistory {
 public:
  // `store` open for writing; it must outlive this.
  MonitorHistory(Store& store, const Settings& settings);
  // Writes what is still open (the last minute), as the monitor ends.
  ~MonitorHistory() override;

  void OnFrame(const Frame& frame) override;
  void OnEvent(const FarmEvent& event) override;
  void OnPass(const FarmState& state, std::int64_t now_ms) override;
  std::string TakeNote() override;
  std::optional<Trend> DayOf(int slot, std::int64_t now_ms, std::string& why) override;
  // As DayOf, in the steps of `scale`.
  std::optional<Trend> TrendOf(int slot, std::int64_t now_ms, TrendScale scale, std::string& why);
  // A silence the farm state does not tell (the bridge's serial line lost and back).
  void OnSilence(Silence silence) { writer_.OnSilence(std::move(silence)); }

 private:
  Store& store_;
  Settings settings_;
  HistoryWriter writer_;
  std::array<std::optional<std::int64_t>, kSlots> stale_since_{};
  std::optional<std::int64_t> silent_since_;
  std::int64_t last_now_ms_ = 0;
};

}  // namespace dralvo::history
