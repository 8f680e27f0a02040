// The farm's past for a monitor on a broker: the bridge keeps the store (dralvo-bridge
// --history) and publishes each slot's last day, retained, on PREFIX/history/N; this keeps
// the newest of each and gives it to the trend screen. It keeps nothing of its own.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/farm_history.h"
#include "protocol/frame.h"
#include "protocol/trend.h"

namespace dralvo::broker {

// What the trend screen says while no day has come for its slot.
inline constexpr std::string_view kNoBridgeHistoryText =
    "No history from the bridge yet (it keeps one with --history).";
// ... and when the day the broker holds could not be read.
inline constexpr std::string_view kBadBridgeHistoryText = "Unreadable history from the bridge: ";

// Offer is called on the broker's network thread, DayOf on the monitor's: both take the
// one mutex.
class BrokerHistory final : public FarmHistory {
 public:
  // A message of PREFIX/history/N (a channel, or kMeterSlot for the meter's topic). Outside
  // input: the slot's day when it is the trend JSON of that slot (protocol/trend_json.h);
  // otherwise the slot has none, and DayOf says why. An empty payload (the topic cleared)
  // leaves it with none, as before any came.
  void Offer(int slot, std::string_view payload);

  void OnFrame(const Frame&) override {}
  void OnEvent(const FarmEvent&) override {}
  void OnPass(const FarmState&, std::int64_t) override {}
  std::string TakeNote() override { return {}; }
  // The slot's newest day as the bridge published it; `now_ms` is not used (the bridge
  // renews it every five minutes, and the screen names the time it goes to).
  std::optional<Trend> DayOf(int slot, std::int64_t now_ms, std::string& why) override;

 private:
  struct Day {
    std::optional<Trend> trend;
    std::string why = std::string(kNoBridgeHistoryText);
  };
  std::mutex mutex_;
  std::array<Day, kSlots> days_;
};

}  // namespace dralvo::broker
