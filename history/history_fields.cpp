#include "history/history_fields.h"

#include "screens/meter_view.h"

namespace dralvo::history {
namespace {

constexpr std::string_view kTemperature = "temperature_c";
constexpr std::string_view kHumidity = "humidity_pct";
constexpr std::string_view kPowerFactor = "power_factor";
constexpr std::string_view kMeterKeys[] = {
    "voltage_v",          "current_a",         "power_factor", "active_power_w",
    "reactive_power_var", "apparent_power_va", "flow_l_min"};

}  // namespace

std::vector<FieldValue> NumericValues(const Frame& frame) {
  std::vector<FieldValue> values;
  if (frame.channel) {
    if (frame.channel->temperature)
      values.push_back({kTemperature, static_cast<double>(*frame.channel->temperature)});
    if (frame.channel->humidity)
      values.push_back({kHumidity, static_cast<double>(*frame.channel->humidity)});
  } else if (frame.power) {
    const PowerValues& p = *frame.power;
    const double meter[] = {p.voltage,  p.current,  p.power_factor, p.active,
                            p.reactive, p.apparent, p.flow};
    for (std::size_t i = 0; i < std::size(kMeterKeys); ++i) {
      values.push_back({kMeterKeys[i], meter[i]});
    }
  }
  return values;
}

const std::vector<std::string_view>& HistoryKeys() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> all = {kTemperature, kHumidity};
    all.insert(all.end(), std::begin(kMeterKeys), std::end(kMeterKeys));
    return all;
  }();
  return keys;
}

int FieldDecimals(std::string_view key) {
  if (key == kTemperature || key == kHumidity) return 0;
  if (key == kPowerFactor) return kPowerFactorDecimals;
  return kMeterDecimals;
}

std::vector<std::string_view> KeysOfSlot(std::optional<int> slot) {
  std::vector<std::string_view> keys;
  for (const std::string_view key : HistoryKeys()) {
    const bool channel_key = key == kTemperature || key == kHumidity;
    if (slot && (*slot == kMeterSlot) == channel_key) continue;
    if (slot && *slot == 0 && key == kHumidity) continue;  // the external channel has none
    keys.push_back(key);
  }
  return keys;
}

}  // namespace dralvo::history
