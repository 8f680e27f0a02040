#include "broker/topics.h"

#include <charconv>
#include <utility>

namespace dralvo::broker {
namespace {

// Shortest text that reads back as the same double: the JSON equals the decoded value.
std::string Number(double value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

class JsonObject {
 public:
  void Add(std::string_view name, std::string_view raw_value) {
    text_ += text_.empty() ? "{" : ",";
    text_ += '"';
    text_ += name;
    text_ += "\":";
    text_ += raw_value;
  }
  void Add(std::string_view name, double value) { Add(name, std::string_view(Number(value))); }
  void AddInt(std::string_view name, long long value) { Add(name, std::to_string(value)); }
  void AddText(std::string_view name, std::string_view value) {
    Add(name, "\"" + std::string(value) + "\"");  // only our own fixed words
  }
  std::string Close() { return text_ + "}"; }

 private:
  std::string text_;
};

// A status field: 0 or 1 from its low bit for the four values the screen shows, null for
// the rest (the screen then keeps what it showed).
void AddFlag(JsonObject& json, std::string_view name, std::optional<std::uint8_t> value) {
  if (!value) return;
  if (*value <= 3) {
    json.AddInt(name, *value & 1);
  } else {
    json.Add(name, std::string_view("null"));
  }
}

// A field that can be overridden: its state, and the override as the screen names it.
void AddOutput(JsonObject& json, std::string_view name, std::optional<std::uint8_t> value) {
  if (!value) return;
  AddFlag(json, name, value);
  const std::string_view override = *value == 2 ? "off" : *value == 3 ? "on" : "none";
  json.AddText(std::string(name) + "_override", override);
}

void AddTime(JsonObject& json, std::int64_t ms) {
  json.AddText("time", IsoTimeUtc(ms));
  json.AddInt("time_ms", ms);
}

std::string ChannelJson(const ChannelFields& c, std::int64_t ms) {
  JsonObject json;
  json.AddInt("channel", c.channel);
  AddTime(json, ms);
  if (c.temperature) json.AddInt("temperature_c", *c.temperature);
  if (c.humidity) json.AddInt("humidity_pct", *c.humidity);
  if (c.operation_mode) {
    const std::uint8_t mode = *c.operation_mode;
    json.AddText("operation_mode", mode == 0 ? "hyphae" : mode == 1 ? "mushroom" : "other");
    json.AddInt("operation_mode_code", mode);
  }
  if (c.control_mode) json.AddText("control_mode", *c.control_mode == 0 ? "auto" : "manual");
  AddFlag(json, "breaker", c.breaker);
  AddFlag(json, "low_pressure", c.low_pressure);
  AddFlag(json, "high_pressure", c.high_pressure);
  AddOutput(json, "tube1", c.tube1);
  AddOutput(json, "tube2", c.tube2);
  AddOutput(json, "tube3", c.tube3);
  AddOutput(json, "lamp", c.lamp);
  AddOutput(json, "ventilator", c.ventilator);
  AddOutput(json, "heater", c.heater);
  return json.Close();
}

std::string MeterJson(const PowerValues& p, std::int64_t ms) {
  JsonObject json;
  AddTime(json, ms);
  json.Add("voltage_v", p.voltage);
  json.Add("current_a", p.current);
  json.Add("power_factor", p.power_factor);
  json.Add("active_power_w", p.active);
  json.Add("reactive_power_var", p.reactive);
  json.Add("apparent_power_va", p.apparent);
  json.Add("flow_l_min", p.flow);
  return json.Close();
}

}  // namespace

Topics::Topics(const std::string& prefix_text)
    : frame(prefix_text + "/frame"),
      log(prefix_text + "/log"),
      status(prefix_text + "/status"),
      meter(prefix_text + "/meter"),
      last_meter(prefix_text + "/last/meter"),
      last_all(prefix_text + "/last/#"),
      prefix(prefix_text) {}

std::string Topics::LastChannel(int n) const {
  return prefix + "/last/channel/" + std::to_string(n);
}

std::string Topics::Channel(int n) const { return prefix + "/channel/" + std::to_string(n); }

std::optional<int> RetainedSlot(const Frame& frame) { return ValueSlot(frame); }

std::string LastFrameTopic(const Topics& topics, int slot) {
  return slot == kMeterSlot ? topics.last_meter : topics.LastChannel(slot);
}

std::string DecodedTopic(const Topics& topics, int slot) {
  return slot == kMeterSlot ? topics.meter : topics.Channel(slot);
}

std::optional<int> SlotOfLastTopic(const Topics& topics, std::string_view topic) {
  if (topic == topics.last_meter) return kMeterSlot;
  const std::string head = topics.prefix + "/last/channel/";
  if (topic.size() != head.size() + 1 || !topic.starts_with(head)) return std::nullopt;
  const char digit = topic.back();
  if (digit < '0' || digit >= '0' + kChannels) return std::nullopt;
  return digit - '0';
}

std::string EncodeFramePayload(std::string_view bytes, std::int64_t arrival_ms) {
  std::string payload(KindName(ClassifyFrame(bytes)));
  payload += ' ';
  payload += std::to_string(arrival_ms);
  payload += ' ';
  payload += EncodeHex(bytes, HexCase::kLower);
  return payload;
}

std::optional<ReceivedFrame> DecodeFramePayload(std::string_view payload) {
  if (payload.size() > kMaxFramePayload) return std::nullopt;
  const std::size_t first = payload.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = payload.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view kind = payload.substr(0, first);
  const std::string_view time = payload.substr(first + 1, second - first - 1);
  const std::string_view hex = payload.substr(second + 1);

  ReceivedFrame frame;
  if (time.empty() || time.front() == '-' || time.front() == '+') return std::nullopt;
  const auto [end, ec] = std::from_chars(time.data(), time.data() + time.size(), frame.arrival_ms);
  if (ec != std::errc() || end != time.data() + time.size()) return std::nullopt;
  std::optional<std::string> bytes = DecodeHex(hex);
  if (!bytes) return std::nullopt;
  if (bytes->size() > kFrameCapacity) bytes->resize(kFrameCapacity);
  frame.bytes = std::move(*bytes);
  if (kind != KindName(ClassifyFrame(frame.bytes))) return std::nullopt;
  return frame;
}

std::string DecodedJson(const Frame& frame) {
  if (frame.channel) return ChannelJson(*frame.channel, frame.arrival_ms);
  if (frame.power) return MeterJson(*frame.power, frame.arrival_ms);
  return {};
}

}  // namespace dralvo::broker
