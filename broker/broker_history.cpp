#include "broker/broker_history.h"

#include <utility>

#include "protocol/trend_json.h"

namespace dralvo::broker {

void BrokerHistory::Offer(int slot, std::string_view payload) {
  if (slot < 0 || slot >= kSlots) return;
  Day day;
  if (!payload.empty()) {
    std::string why;
    day.trend = ParseTrendJson(payload, why);
    if (day.trend && day.trend->slot != slot) {
      day.trend.reset();
      why = "it names another channel";
    }
    // A day that cannot be read takes the place of the one before: the broker holds it as
    // the slot's day now, and an older day shown as the newest would hide the fault.
    if (!day.trend) day.why = std::string(kBadBridgeHistoryText) + why;
  }
  std::lock_guard lock(mutex_);
  days_[static_cast<std::size_t>(slot)] = std::move(day);
}

std::optional<Trend> BrokerHistory::DayOf(int slot, std::int64_t, std::string& why) {
  if (slot < 0 || slot >= kSlots) return std::nullopt;
  std::lock_guard lock(mutex_);
  const Day& day = days_[static_cast<std::size_t>(slot)];
  if (!day.trend) why = day.why;
  return day.trend;
}

}  // namespace dralvo::broker
