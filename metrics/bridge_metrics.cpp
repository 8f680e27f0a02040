#include "metrics/bridge_metrics.h"

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/posix.h"
#include "protocol/text.h"

namespace dralvo::metrics {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using Labels = std::vector<ClientMetric::Label>;

// A meter frame's values stay as decoded; the channels' fields each keep their last
// known byte.
struct ChannelState {
  std::int64_t time_ms = 0;
  ChannelFields fields;
};

void Keep(std::optional<std::uint8_t>& kept, const std::optional<std::uint8_t>& now,
          bool is_state) {
  // A state byte above 3 is none the screen shows: the one before stays.
  if (now && (!is_state || *now <= 3)) kept = now;
}

void Merge(ChannelFields& kept, const ChannelFields& now) {
  Keep(kept.temperature, now.temperature, false);
  Keep(kept.humidity, now.humidity, false);
  Keep(kept.operation_mode, now.operation_mode, false);
  Keep(kept.control_mode, now.control_mode, false);
  for (auto member :
       {&ChannelFields::breaker, &ChannelFields::low_pressure, &ChannelFields::high_pressure,
        &ChannelFields::tube1, &ChannelFields::tube2, &ChannelFields::tube3, &ChannelFields::lamp,
        &ChannelFields::ventilator, &ChannelFields::heater}) {
    Keep(kept.*member, now.*member, true);
  }
}

// The families of one scrape, built in order; a family is written only when it has series.
class Families {
 public:
  explicit Families(std::string prefix) : prefix_(std::move(prefix)) {}

  void Add(const std::string& name, std::string_view help, MetricType type, double value,
           Labels labels = {}) {
    if (families_.empty() || families_.back().name != name) {
      families_.push_back(MetricFamily{name, std::string(help), type, {}});
    }
    ClientMetric metric;
    metric.label.push_back({"prefix", prefix_});
    for (auto& label : labels) metric.label.push_back(std::move(label));
    if (type == MetricType::Counter) {
      metric.counter.value = value;
    } else {
      metric.gauge.value = value;
    }
    families_.back().metric.push_back(std::move(metric));
  }
  void Gauge(const std::string& name, std::string_view help, double value, Labels labels = {}) {
    Add(name, help, MetricType::Gauge, value, std::move(labels));
  }
  void Counter(const std::string& name, std::string_view help, double value, Labels labels = {}) {
    Add(name, help, MetricType::Counter, value, std::move(labels));
  }
  std::vector<MetricFamily> Take() { return std::move(families_); }

 private:
  std::string prefix_;
  std::vector<MetricFamily> families_;
};

}  // namespace

class BridgeMetrics::State : public prometheus::Collectable {
 public:
  State(std::string prefix, std::function<BrokerState()> broker)
      : prefix_(std::move(prefix)), broker_(std::move(broker)) {}

  void Observe(const Frame& frame) {
    std::lock_guard lock(mutex_);
    ++frames_[static_cast<int>(frame.kind)];
    last_frame_ms_ = frame.arrival_ms;
    if (frame.channel && frame.channel->channel < kChannels) {
      std::optional<ChannelState>& slot = channels_[frame.channel->channel];
      if (!slot) slot.emplace();
      slot->time_ms = frame.arrival_ms;
      slot->fields.channel = frame.channel->channel;
      Merge(slot->fields, *frame.channel);
    } else if (frame.power) {
      meter_ = *frame.power;
      meter_ms_ = frame.arrival_ms;
    }
  }

  void SetSerialUp(bool up) {
    std::lock_guard lock(mutex_);
    if (serial_up_ && !up) ++serial_losses_;
    serial_up_ = up;
  }

  void Update(const FarmState& state) {
    std::lock_guard lock(mutex_);
    farm_.alarms = state.Alarms();
    for (int slot = 0; slot < kSlots; ++slot) {
      farm_.heard[slot] = state.Heard(slot);
      farm_.stale[slot] = state.Stale(slot);
    }
    farm_.last_frame_ms = state.LastFrameMs();
  }

  std::vector<MetricFamily> Collect() const override { return Build(WallMs()); }

  std::vector<MetricFamily> Build(std::int64_t now_ms) const {
    const BrokerState broker = broker_ ? broker_() : BrokerState{};
    std::lock_guard lock(mutex_);
    Families f(prefix_);
    const auto age = [&](std::int64_t ms) { return static_cast<double>(now_ms - ms) / 1000.0; };

    f.Gauge("dralvo_serial_up", "1 while the serial line is open, 0 while it is lost.",
            serial_up_ ? 1 : 0);
    f.Counter("dralvo_serial_losses_total", "Times the serial line was lost.",
              static_cast<double>(serial_losses_));
    f.Gauge("dralvo_broker_up", "1 while the bridge is connected to the MQTT broker.",
            broker.connected ? 1 : 0);
    const std::pair<FrameKind, const char*> kinds[] = {{FrameKind::ChannelFrame, "channel"},
                                                       {FrameKind::PowerFrame, "meter"},
                                                       {FrameKind::LogFrame, "log"}};
    for (const auto& [kind, name] : kinds) {
      f.Counter("dralvo_frames_total", "Frames read from the serial line, by kind.",
                static_cast<double>(frames_[static_cast<int>(kind)]), {{"kind", name}});
    }
    f.Counter("dralvo_frames_late_total",
              "Frames published after the broker came back, kept while it was away.",
              static_cast<double>(broker.frames_late));
    f.Counter("dralvo_frames_dropped_total",
              "Frames given up while the broker was away (only the newest are kept).",
              static_cast<double>(broker.frames_dropped));
    if (last_frame_ms_) {
      f.Gauge("dralvo_last_frame_age_seconds", "Seconds since the last frame of any kind.",
              age(*last_frame_ms_));
    }

    if (const auto& outside = channels_[0]) {
      const ChannelFields& c = outside->fields;
      f.Gauge("dralvo_outside_age_seconds", "Seconds since the external channel's last frame.",
              age(outside->time_ms));
      if (c.temperature) {
        f.Gauge("dralvo_outside_temperature_celsius", "The outside temperature.", *c.temperature);
      }
      const std::pair<const char*, const std::optional<std::uint8_t>*> errors[] = {
          {"dralvo_outside_breaker_error", &c.breaker},
          {"dralvo_water_pressure_low_error", &c.low_pressure},
          {"dralvo_water_pressure_high_error", &c.high_pressure}};
      for (const auto& [name, value] : errors) {
        if (*value) f.Gauge(name, "1 while the controller reports this error.", **value & 1);
      }
      const std::optional<std::uint8_t>* tubes[] = {&c.tube1, &c.tube2, &c.tube3};
      for (int i = 0; i < 3; ++i) {
        if (*tubes[i]) {
          f.Gauge("dralvo_water_tube_open", "1 while the water tube is open.", **tubes[i] & 1,
                  {{"tube", std::to_string(i + 1)}});
        }
      }
      for (int i = 0; i < 3; ++i) {
        if (!*tubes[i]) continue;
        for (std::string_view o : kOverrideWords) {
          f.Gauge("dralvo_water_tube_override",
                  "1 for the tube's override (none, off or on), 0 for the others.",
                  OverrideWord(**tubes[i]) == o,
                  {{"tube", std::to_string(i + 1)}, {"override", std::string(o)}});
        }
      }
    }

    // A family at a time over the rooms seen, so that each family's series stand together.
    std::vector<const ChannelState*> rooms;
    for (int room = 1; room <= kLastRoom; ++room) {
      if (channels_[room]) rooms.push_back(&*channels_[room]);
    }
    const auto room_label = [](const ChannelState* r) {
      return Labels{{"room", std::to_string(r->fields.channel)}};
    };
    const auto with = [&](const ChannelState* r, const char* name, std::string value) {
      Labels labels = room_label(r);
      labels.push_back({name, std::move(value)});
      return labels;
    };
    for (const ChannelState* r : rooms) {
      f.Gauge("dralvo_room_age_seconds", "Seconds since the room's last frame.", age(r->time_ms),
              room_label(r));
    }
    for (const ChannelState* r : rooms) {
      if (r->fields.temperature) {
        f.Gauge("dralvo_room_temperature_celsius", "The room's temperature.",
                *r->fields.temperature, room_label(r));
      }
    }
    for (const ChannelState* r : rooms) {
      if (r->fields.humidity) {
        f.Gauge("dralvo_room_humidity_ratio", "The room's relative humidity, 0 to 1.",
                *r->fields.humidity / 100.0, room_label(r));
      }
    }
    for (const ChannelState* r : rooms) {
      if (!r->fields.operation_mode) continue;
      const std::uint8_t m = *r->fields.operation_mode;
      for (std::string_view mode : kOperationModeWords) {
        const bool now = mode == OperationModeWord(m);
        f.Gauge("dralvo_room_operation_mode", "1 for the room's operation mode, 0 for the others.",
                now, with(r, "mode", std::string(mode)));
      }
    }
    for (const ChannelState* r : rooms) {
      if (!r->fields.control_mode) continue;
      const bool manual = *r->fields.control_mode != 0;
      f.Gauge("dralvo_room_control_mode", "1 for the room's control mode, 0 for the other.",
              !manual, with(r, "mode", std::string(ControlModeWord(0))));
      f.Gauge("dralvo_room_control_mode", "1 for the room's control mode, 0 for the other.", manual,
              with(r, "mode", std::string(ControlModeWord(1))));
    }
    for (const ChannelState* r : rooms) {
      if (r->fields.breaker) {
        f.Gauge("dralvo_room_breaker_error", "1 while the room's breaker error is reported.",
                *r->fields.breaker & 1, room_label(r));
      }
    }
    const std::pair<const char*, std::optional<std::uint8_t> ChannelFields::*> outputs[] = {
        {"lamp", &ChannelFields::lamp},
        {"ventilator", &ChannelFields::ventilator},
        {"heater", &ChannelFields::heater}};
    for (const ChannelState* r : rooms) {
      for (const auto& [name, member] : outputs) {
        if (const auto& v = r->fields.*member) {
          f.Gauge("dralvo_room_output_on", "1 while the room's output is on.", *v & 1,
                  with(r, "output", name));
        }
      }
    }
    for (const ChannelState* r : rooms) {
      for (const auto& [name, member] : outputs) {
        const auto& v = r->fields.*member;
        if (!v) continue;
        for (std::string_view o : kOverrideWords) {
          Labels labels = with(r, "output", name);
          labels.push_back({"override", std::string(o)});
          f.Gauge("dralvo_room_output_override",
                  "1 for the output's override (none, off or on), 0 for the others.",
                  OverrideWord(*v) == o, std::move(labels));
        }
      }
    }

    if (meter_ms_) {
      const PowerValues& p = meter_;
      f.Gauge("dralvo_meter_age_seconds", "Seconds since the meter's last frame.", age(*meter_ms_));
      f.Gauge("dralvo_meter_voltage_volts", "The RMS voltage.", p.voltage);
      f.Gauge("dralvo_meter_current_amperes", "The RMS current.", p.current);
      f.Gauge("dralvo_meter_power_factor_ratio", "The power factor (cos phi).", p.power_factor);
      f.Gauge("dralvo_meter_active_power_watts", "The active power.", p.active);
      f.Gauge("dralvo_meter_reactive_power_volt_amperes_reactive", "The reactive power.",
              p.reactive);
      f.Gauge("dralvo_meter_apparent_power_volt_amperes", "The apparent power.", p.apparent);
      // Base units: the meter's l/min as m^3/s.
      f.Gauge("dralvo_meter_water_flow_cubic_meters_per_second",
              "The water flow (the screen's l/min divided by 60000).", p.flow / 60000.0);
    }
    AddFarmState(f);
    return f.Take();
  }

 private:
  // What the farm state holds (Update), with mutex_ held: for each channel heard, each of
  // its alarms 0 or 1; each slot's stale flag; the last frame's time.
  void AddFarmState(Families& f) const {
    constexpr AlarmKind kExternal[] = {AlarmKind::kBreaker, AlarmKind::kLowPressure,
                                       AlarmKind::kHighPressure};
    constexpr AlarmKind kRoom[] = {AlarmKind::kBreaker, AlarmKind::kTemperatureHigh,
                                   AlarmKind::kTemperatureLow, AlarmKind::kHumidityHigh,
                                   AlarmKind::kHumidityLow};
    for (int channel = 0; channel < kChannels; ++channel) {
      if (!farm_.heard[channel]) continue;
      const auto add = [&](AlarmKind kind) {
        const bool active =
            std::any_of(farm_.alarms.begin(), farm_.alarms.end(),
                        [&](const Alarm& a) { return a.channel == channel && a.kind == kind; });
        f.Gauge("dralvo_alarm_active",
                "1 while the alarm of this kind is active on the channel (0 the external "
                "channel, 1-8 the rooms), 0 while it is not.",
                active,
                {{"channel", std::to_string(channel)}, {"kind", std::string(AlarmKindName(kind))}});
      };
      if (channel == 0) {
        for (const AlarmKind kind : kExternal) add(kind);
      } else {
        for (const AlarmKind kind : kRoom) add(kind);
      }
    }
    for (int slot = 0; slot < kSlots; ++slot) {
      if (!farm_.heard[slot]) continue;
      f.Gauge("dralvo_stale",
              "1 while the values are stale (no frame for longer than their limit, or none can "
              "come), 0 while current; slot 0-8 a channel, or meter.",
              farm_.stale[slot],
              {{"slot", slot == kMeterSlot ? std::string("meter") : std::to_string(slot)}});
    }
    if (farm_.last_frame_ms) {
      f.Gauge("dralvo_last_frame_timestamp_seconds",
              "The time of the last frame of any kind, in seconds since the epoch.",
              static_cast<double>(*farm_.last_frame_ms) / 1000.0);
    }
  }

  struct Farm {
    std::vector<Alarm> alarms;
    std::array<bool, kSlots> heard{};
    std::array<bool, kSlots> stale{};
    std::optional<std::int64_t> last_frame_ms;
  };
  Farm farm_;

  std::string prefix_;
  std::function<BrokerState()> broker_;
  mutable std::mutex mutex_;
  std::uint64_t frames_[3] = {};
  std::optional<std::int64_t> last_frame_ms_;
  std::array<std::optional<ChannelState>, kChannels> channels_;
  PowerValues meter_;
  std::optional<std::int64_t> meter_ms_;
  bool serial_up_ = true;
  std::uint64_t serial_losses_ = 0;
};

namespace {

// HOST:PORT with an IPv4 address or a bracketed IPv6 one, as the server takes it.
bool ValidAddress(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return false;
  const std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535) {
    return false;
  }
  if (host.front() == '[')
    return host.back() == ']' && host.size() > 2 &&
           host.find_first_not_of("[]0123456789abcdefABCDEF:.") == std::string::npos;
  return host.find_first_not_of("0123456789.") == std::string::npos &&
         std::count(host.begin(), host.end(), '.') == 3;
}

}  // namespace

BridgeMetrics::BridgeMetrics(const std::string& address, std::string prefix,
                             std::function<BrokerState()> broker)
    : state_(std::make_shared<State>(std::move(prefix), std::move(broker))) {
  if (!ValidAddress(address)) {
    throw MetricsError("cannot serve metrics on '" + Printable(address) +
                       "': give HOST:PORT with an IP address, such as 127.0.0.1:9464 or "
                       "[::1]:9464");
  }
  try {
    // One thread: a scrape is small, and Prometheus asks seldom.
    exposer_ = std::make_unique<prometheus::Exposer>(address, 1);
  } catch (const std::exception&) {
    throw MetricsError("cannot serve metrics on " + address +
                       ": the address is in use or not this machine's");
  }
  exposer_->RegisterCollectable(state_);
}

BridgeMetrics::~BridgeMetrics() = default;

void BridgeMetrics::Observe(const Frame& frame) { state_->Observe(frame); }

void BridgeMetrics::SetSerialUp(bool up) { state_->SetSerialUp(up); }

void BridgeMetrics::Update(const FarmState& state) { state_->Update(state); }

int BridgeMetrics::port() const {
  const std::vector<int> ports = exposer_->GetListeningPorts();
  return ports.empty() ? 0 : ports.front();
}

std::string BridgeMetrics::Text(std::int64_t now_ms) const {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, state_->Build(now_ms));
  return out.str();
}

}  // namespace dralvo::metrics
