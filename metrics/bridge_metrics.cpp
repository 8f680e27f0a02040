/*
 * Keeps the latest state of the serial line, the channels, the meter and the farm, and turns it
 * into Prometheus series whenever a scrape asks. Observe, SetSerialUp and Update write into one
 * shared State under its mutex, and Build reads it under the same mutex, for both the HTTP
 * endpoint and Text. Values come from Observe but ages, alarms and stale flags from Update, so a
 * frame's values can show before its age does. What has not been heard mostly gives no series
 * rather than a zero, while counters start at 0.
 */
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
#include "protocol/catalogue.h"
#include "protocol/text.h"

namespace dralvo::metrics {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using Labels = std::vector<ClientMetric::Label>;

// The index of a field in the catalogue, where a channel keeps its byte.
std::size_t IndexOf(const Field& field) {
  // The field must be a reference to an element of Catalogue() itself: the subtraction has no
  // meaning for a copy, so loops that lead here take each Field by reference.
  return static_cast<std::size_t>(&field - Catalogue().data());
}

bool IsState(const Field& field) {
  return field.kind == FieldKind::kError || field.kind == FieldKind::kOutput;
}

// Each field of a channel keeps its last byte, by its index in the catalogue; a state byte
// that is no state keeps the one before, as the screen does.
struct ChannelState {
  // An empty entry means no usable byte has come yet, and Build then leaves the field's series
  // out.
  std::vector<std::optional<std::uint8_t>> bytes =
      std::vector<std::optional<std::uint8_t>>(Catalogue().size());
};

// The families of one scrape, built in order; a family is written only when it has series.
class Families {
 public:
  explicit Families(std::string prefix) : prefix_(std::move(prefix)) {}

  // A family's series stand together, in the order they were added, whichever came between.
  void Add(std::string_view name, std::string_view help, MetricType type, double value,
           Labels labels = {}) {
    // The name alone identifies a family, so the help and type of the first Add stand for all
    // later series of that name.
    auto family = std::find_if(families_.begin(), families_.end(),
                               [&](const MetricFamily& m) { return m.name == name; });
    if (family == families_.end()) {
      families_.push_back(MetricFamily{std::string(name), std::string(help), type, {}});
      // The push may have moved the vector's storage, so the iterator is taken anew.
      family = families_.end() - 1;
    }
    ClientMetric metric;
    metric.label.push_back({"prefix", prefix_});
    for (auto& label : labels) metric.label.push_back(std::move(label));
    if (type == MetricType::Counter) {
      metric.counter.value = value;
    } else {
      metric.gauge.value = value;
    }
    family->metric.push_back(std::move(metric));
  }
  void Gauge(std::string_view name, std::string_view help, double value, Labels labels = {}) {
    Add(name, help, MetricType::Gauge, value, std::move(labels));
  }
  void Counter(std::string_view name, std::string_view help, double value, Labels labels = {}) {
    Add(name, help, MetricType::Counter, value, std::move(labels));
  }
  // Moves the families out, so it is the last call on the object.
  std::vector<MetricFamily> Take() { return std::move(families_); }

 private:
  std::string prefix_;
  std::vector<MetricFamily> families_;
};

// A channel field's series from its kept byte: a number in its base unit, a state 0 or 1
// by the flag rule, a word or an override as 1 for the one that holds and 0 for the others.
void AddField(Families& f, const Field& field, std::uint8_t byte, const Labels& slot_labels) {
  const MetricSeries& m = field.metric;
  Labels labels = slot_labels;
  if (!m.label.empty()) labels.push_back({std::string(m.label), std::string(m.label_value)});
  const auto with = [&](std::string_view name, std::string_view value) {
    Labels more = labels;
    more.push_back({std::string(name), std::string(value)});
    return more;
  };
  switch (field.kind) {
    case FieldKind::kNumber: f.Gauge(m.name, m.help, byte / m.divisor, labels); break;
    case FieldKind::kWord:
      for (const std::string_view word : field.words) {
        // Each word gets its own series, and the comparison becomes its value of 1 or 0. A byte
        // whose word is not in the list leaves them all at 0.
        f.Gauge(m.name, m.help, field.word(byte) == word, with(m.word_label, word));
      }
      break;
    case FieldKind::kError:
    case FieldKind::kOutput:
      // Observe keeps only state bytes that FlagState can read, so the fallback to false is not
      // reached through Build.
      f.Gauge(m.name, m.help, FlagState(byte).value_or(false) ? 1 : 0, labels);
      if (field.kind == FieldKind::kOutput) {
        for (const std::string_view word : kOverrideWords) {
          f.Gauge(m.override_name, m.override_help, OverrideWord(byte) == word,
                  with("override", word));
        }
      }
      break;
    // A real number does not fit the one byte kept per field, so nothing is written here; Build
    // reads the meter's values from its whole frame with FieldValue.
    case FieldKind::kReal: break;
  }
}

// The frames the broker answered with a refusal (an account that may not write the prefix).
void AddRefusals(Families& f, const BrokerState& broker) {
  f.Counter("dralvo_frames_refused_total",
            "Frames the broker refused to take (its reason is in the bridge's journal).",
            static_cast<double>(broker.frames_refused));
}

// The alarm command's counters, when the bridge has one.
void AddAlarmCommands(Families& f, const BrokerState& broker) {
  // Without a command the three families are absent altogether, which differs from a command that
  // has run 0 times.
  if (!broker.alarm_command) return;
  f.Counter("dralvo_alarm_commands_total", "Times the --on-alarm command was started.",
            static_cast<double>(broker.alarm_commands));
  f.Counter("dralvo_alarm_command_failures_total",
            "--on-alarm commands that could not start, exited with another status than 0, "
            "or were ended after their timeout (the first of a run is in the journal).",
            static_cast<double>(broker.alarm_commands_failed));
  f.Counter("dralvo_alarm_events_dropped_total",
            "Events for the --on-alarm command dropped because its queue was full.",
            static_cast<double>(broker.alarm_events_dropped));
}

}  // namespace

// Shared between the threads that feed it and the server's thread that collects from it. The
// exposer holds registered collectables only weakly, so BridgeMetrics must keep its own shared
// pointer for as long as scrapes should find any series.
class BridgeMetrics::State : public prometheus::Collectable {
 public:
  State(std::string prefix, std::function<BrokerState()> broker)
      : prefix_(std::move(prefix)), broker_(std::move(broker)) {}

  void Observe(const Frame& frame) {
    std::lock_guard lock(mutex_);
    // Counted before the branches, so log frames count too although nothing else of them is kept.
    // The kind is the index, so its values must stay within the three counters.
    ++frames_[static_cast<int>(frame.kind)];
    if (frame.channel) {
      // The channel number is used directly as an index and must lie below kChannels. The first
      // frame creates the channel's state, and from then on Build writes its series.
      std::optional<ChannelState>& slot = channels_[frame.channel->channel];
      if (!slot) slot.emplace();
      for (const Field& field : FieldsOf(GroupOfSlot(frame.channel->channel))) {
        const std::optional<std::uint8_t> byte = FieldByte(frame, field);
        // Bytes are merged one by one: a field the frame does not carry, or a state byte FlagState
        // cannot read, leaves the earlier byte standing.
        if (byte && (!IsState(field) || FlagState(*byte))) slot->bytes[IndexOf(field)] = byte;
      }
    } else if (frame.power) {
      // Unlike a channel's bytes, the meter's frame is replaced whole, so a value missing from the
      // new frame also leaves the scrape.
      meter_ = frame;
    }
  }

  void SetSerialUp(bool up) {
    std::lock_guard lock(mutex_);
    // Only the change from up to down counts: down, down, up, down makes two losses. The line is
    // taken as up at the start, so a first report of down is already a loss.
    if (serial_up_ && !up) ++serial_losses_;
    serial_up_ = up;
  }

  // Copies what a scrape needs while the mutex is held, so the scrape never touches the FarmState
  // and sees the alarms, flags and times of one moment.
  void Update(const FarmState& state) {
    std::lock_guard lock(mutex_);
    farm_.alarms = state.Alarms();
    for (int slot = 0; slot < kSlots; ++slot) {
      farm_.heard[slot] = state.Heard(slot);
      farm_.stale[slot] = state.Stale(slot);
    }
    farm_.last_frame_ms = state.LastFrameMs();
    for (int slot = 0; slot < kSlots; ++slot) farm_.born_ns[slot] = state.BornNs(slot);
    farm_.newest_born_ns = state.NewestBornNs();
  }

  // Ages count on the monotonic clock, the farm state's: a step of the wall clock is no age.
  std::vector<MetricFamily> Collect() const override {
    return Build(static_cast<std::int64_t>(MonotonicNs()));
  }

  // Makes all families from the state at hand. now_ns must be on the same monotonic clock as the
  // farm's born_ns values, or the ages mean nothing.
  std::vector<MetricFamily> Build(std::int64_t now_ns) const {
    // The callback runs before the mutex is taken, so it may use locks of its own without a lock
    // order between the two. With no callback, a default BrokerState stands in.
    const BrokerState broker = broker_ ? broker_() : BrokerState{};
    std::lock_guard lock(mutex_);
    Families f(prefix_);
    // Nanoseconds to seconds: born at 2000000000 and now at 5500000000 gives 3.5.
    const auto age = [&](std::int64_t born_ns) {
      return static_cast<double>(now_ns - born_ns) / 1e9;
    };

    f.Gauge(kSerialUpSeries, "1 while the serial line is open, 0 while it is lost.",
            serial_up_ ? 1 : 0);
    f.Counter("dralvo_serial_losses_total", "Times the serial line was lost.",
              static_cast<double>(serial_losses_));
    f.Gauge(kBrokerUpSeries, "1 while the bridge is connected to the MQTT broker.",
            broker.connected ? 1 : 0);
    const std::pair<FrameKind, const char*> kinds[] = {{FrameKind::ChannelFrame, "channel"},
                                                       {FrameKind::PowerFrame, "meter"},
                                                       {FrameKind::LogFrame, "log"}};
    for (const auto& [kind, name] : kinds) {
      f.Counter(kFramesSeries, "Frames read from the serial line, by kind.",
                static_cast<double>(frames_[static_cast<int>(kind)]), {{"kind", name}});
    }
    f.Counter("dralvo_frames_late_total",
              "Frames published after the broker came back, kept while it was away.",
              static_cast<double>(broker.frames_late));
    f.Counter("dralvo_frames_dropped_total",
              "Frames given up while the broker was away (only the newest are kept).",
              static_cast<double>(broker.frames_dropped));
    AddRefusals(f, broker);
    // Before the first frame there is no age to tell, so the series is left out; a 0 would read as
    // a frame that has just come.
    if (farm_.newest_born_ns) {
      f.Gauge("dralvo_last_frame_age_seconds", "Seconds since the last frame of any kind.",
              age(*farm_.newest_born_ns));
    }

    AddAlarmCommands(f, broker);
    f.Gauge("dralvo_build_info", "The bridge's version, in its label; always 1.", 1,
            {{"version", DRALVO_VERSION}});

    for (int slot = 0; slot < kChannels; ++slot) {
      const std::optional<ChannelState>& channel = channels_[slot];
      if (!channel) continue;
      Labels labels;
      // Channel 0 is the external one and carries no room label; its age likewise has a family of
      // its own.
      if (slot != 0) labels.push_back({"room", std::to_string(slot)});
      if (const std::optional<std::int64_t> born = farm_.born_ns[slot]; born && slot == 0) {
        f.Gauge(kOutsideAgeSeries, "Seconds since the external channel's last frame.",
                age(*born));
      } else if (born) {
        f.Gauge(kRoomAgeSeries, "Seconds since the room's last frame.", age(*born),
                labels);
      }
      for (const Field& field : FieldsOf(GroupOfSlot(slot))) {
        if (const auto& byte = channel->bytes[IndexOf(field)]) AddField(f, field, *byte, labels);
      }
    }

    if (meter_) {
      // The frame comes from Observe and its birth from Update, so each is checked by itself.
      if (const std::optional<std::int64_t> born = farm_.born_ns[kMeterSlot]) {
        f.Gauge(kMeterAgeSeries, "Seconds since the meter's last frame.", age(*born));
      }
      for (const Field& field : FieldsOf(FieldGroup::kMeter)) {
        // A field this frame has no value for is skipped, with no series in its place.
        if (const std::optional<double> value = FieldValue(*meter_, field)) {
          f.Gauge(field.metric.name, field.metric.help, *value / field.metric.divisor);
        }
      }
    }
    AddFarmState(f);
    return f.Take();
  }

 private:
  // What the farm state holds (Update), with mutex_ held: for each channel heard, each of
  // its alarms 0 or 1; each slot's stale flag; the last frame's time.
  void AddFarmState(Families& f) const {
    // These lists decide which alarm series exist. Each listed kind is written even when inactive,
    // so a cleared alarm falls to 0 and does not vanish; a kind left out of its list is never
    // reported.
    constexpr AlarmKind kExternal[] = {AlarmKind::kBreaker, AlarmKind::kLowPressure,
                                       AlarmKind::kHighPressure};
    constexpr AlarmKind kRoom[] = {AlarmKind::kBreaker, AlarmKind::kTemperatureHigh,
                                   AlarmKind::kTemperatureLow, AlarmKind::kHumidityHigh,
                                   AlarmKind::kHumidityLow};
    for (int channel = 0; channel < kChannels; ++channel) {
      if (!farm_.heard[channel]) continue;
      const auto add = [&](AlarmKind kind) {
        // With only a breaker alarm on channel 3, room 3 gets 1 for the breaker and 0 for its four
        // other kinds.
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
    // This is a wall clock time in milliseconds, so 1500 becomes 1.5; the ages in Build use the
    // monotonic births instead.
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
    std::array<std::optional<std::int64_t>, kSlots> born_ns{};  // monotonic
    std::optional<std::int64_t> newest_born_ns;
  };
  Farm farm_;

  std::string prefix_;
  std::function<BrokerState()> broker_;
  // Guards the members that change after construction. It is mutable because Build is const and
  // still has to lock it.
  mutable std::mutex mutex_;
  std::uint64_t frames_[3] = {};
  std::array<std::optional<ChannelState>, kChannels> channels_;
  std::optional<Frame> meter_;
  bool serial_up_ = true;
  std::uint64_t serial_losses_ = 0;
};

namespace {

// HOST:PORT with an IPv4 address or a bracketed IPv6 one, as the server takes it.
bool ValidAddress(const std::string& address) {
  // The last colon splits host from port, since a bracketed IPv6 host has colons of its own:
  // [::1]:9464 gives [::1] and 9464.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return false;
  const std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  // The order matters: length and digits are checked first, so std::stoi gets at most 99999 and
  // cannot throw. Port 0 passes.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535) {
    return false;
  }
  if (host.front() == '[')
    return host.back() == ']' && host.size() > 2 &&
           host.find_first_not_of("[]0123456789abcdefABCDEF:.") == std::string::npos;
  // Only digits and exactly three dots pass, so a host name such as localhost is refused. The size
  // of each number is not looked at here.
  return host.find_first_not_of("0123456789.") == std::string::npos &&
         std::count(host.begin(), host.end(), '.') == 3;
}

}  // namespace

BridgeMetrics::BridgeMetrics(const std::string& address, std::string prefix,
                             std::function<BrokerState()> broker)
    : state_(std::make_shared<State>(std::move(prefix), std::move(broker))) {
  // Checked before the server is started, so a malformed address gets a message about its form.
  // The text is still arbitrary at this point and goes through Printable; the later message can
  // use it as it is, because only digits, hex letters, dots, colons and brackets have passed.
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
  // The exposer must exist before this call; scrapes find the bridge's series only once it is
  // done.
  exposer_->RegisterCollectable(state_);
}

BridgeMetrics::~BridgeMetrics() = default;

void BridgeMetrics::Observe(const Frame& frame) { state_->Observe(frame); }

void BridgeMetrics::SetSerialUp(bool up) { state_->SetSerialUp(up); }

void BridgeMetrics::Update(const FarmState& state) { state_->Update(state); }

// Asks the server for the port it listens on, which tells the real one when the address gave port
// 0. Returns 0 when it listens on none.
int BridgeMetrics::port() const {
  const std::vector<int> ports = exposer_->GetListeningPorts();
  return ports.empty() ? 0 : ports.front();
}

// Gives the same series as a scrape, without HTTP and with the time chosen by the caller, so ages
// can be made repeatable.
std::string BridgeMetrics::Text(std::int64_t now_ns) const {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, state_->Build(now_ns));
  return out.str();
}

}  // namespace dralvo::metrics
