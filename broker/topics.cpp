/*
 * Builds the topic names under a prefix and turns frames into the two kinds of message sent there,
 * the text payload and the decoded JSON, and reads the text payload back. A slot number ties the
 * parts together: ValueSlot gives it for a frame, and the topic functions turn it into a name. On
 * the way back, SplitPayload cuts the text into views and DecodeFramePayload checks each piece
 * before a frame comes out. Nothing here keeps state, and malformed input gives an empty result
 * instead of an exception.
 */
#include "broker/topics.h"

#include <charconv>
#include <utility>

#include "broker/json_writer.h"
#include "protocol/catalogue.h"

namespace dralvo::broker {
namespace {

// A scaled value as the screen writes it, with its decimals: always a decimal point, so a
// value that happens to be whole keeps its type. Where the screen shows "-0.00" (a small
// negative), the JSON has 0.00: a signed zero is no value a consumer should see.
std::string Decimal(double value, int decimals) {
  std::string text = DecimalText(value, decimals);
  if (text == "NAN" || text.ends_with("INF")) return "null";  // no meter value scales to these
  // Only zeros, a point and the sign may follow for the sign to go: "-0.00" becomes "0.00", while
  // "-0.05" contains a 5 and keeps its sign.
  if (text.starts_with('-') && text.find_first_not_of("-0.") == std::string::npos) {
    text.erase(0, 1);
  }
  return text;
}

// A state by the flag rule: true or false, null for a byte that is no state (the screen
// then keeps what it showed).
void AddFlag(JsonObject& json, std::string_view name, std::uint8_t value) {
  if (const std::optional<bool> on = FlagState(value)) {
    json.Bool(name, *on);
  } else {
    json.Raw(name, "null");
  }
}

// A word read from a byte, and beside it the byte itself as its code.
void AddWord(JsonObject& json, std::string_view name, std::string_view word, std::uint8_t code) {
  json.Text(name, word);
  json.Int(std::string(name) + "_code", code);
}

// Writes one catalogue field, or nothing at all when the frame does not hold it: the key is then
// absent, which differs from the null that AddFlag writes for a byte that is no state.
void AddField(JsonObject& json, const Field& field, const Frame& frame) {
  // Reals go first because they are read through FieldValue; every other kind is a single byte.
  // The kReal case in the switch below is therefore not reached.
  if (field.kind == FieldKind::kReal) {
    if (const std::optional<double> value = FieldValue(frame, field)) {
      json.Raw(field.key, Decimal(*value, field.decimals));
    }
    return;
  }
  const std::optional<std::uint8_t> byte = FieldByte(frame, field);
  if (!byte) return;
  switch (field.kind) {
    case FieldKind::kNumber: json.Int(field.key, *byte); break;
    case FieldKind::kWord: AddWord(json, field.key, field.word(*byte), *byte); break;
    case FieldKind::kError: AddFlag(json, field.key, *byte); break;
    case FieldKind::kOutput:
      // A field that can be overridden: its state, and the override as the screen names it.
      AddFlag(json, field.key, *byte);
      // One output field gives three keys from the same byte: for a key "fan" they are "fan",
      // "fan_override" and "fan_override_code".
      AddWord(json, std::string(field.key) + "_override", OverrideWord(*byte), *byte);
      break;
    case FieldKind::kReal: break;
  }
}

}  // namespace

// Each name is built from the parameter, not from the member prefix: that member is declared last
// in the struct, so it is initialised last and could not be read here.
Topics::Topics(const std::string& prefix_text)
    : frame(prefix_text + "/frame"),
      log(prefix_text + "/log"),
      status(prefix_text + "/status"),
      meter(prefix_text + "/meter"),
      last_meter(prefix_text + "/last/meter"),
      last_all(prefix_text + "/last/#"),
      screen(prefix_text + "/screen"),
      screen_delta(prefix_text + "/screen/delta"),
      bridge(prefix_text + "/bridge"),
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

// Slot 3 gives PREFIX/history/3, without the "channel/" level that the other channel topics have.
std::string HistoryTopic(const Topics& topics, int slot) {
  return topics.prefix + "/history/" + (slot == kMeterSlot ? "meter" : std::to_string(slot));
}

std::string JournalTopic(const Topics& topics) { return topics.prefix + "/journal"; }

std::optional<int> SlotOfLastTopic(const Topics& topics, std::string_view topic) {
  if (topic == topics.last_meter) return kMeterSlot;
  const std::string head = topics.prefix + "/last/channel/";
  // Exactly one character may follow the head, so neither "/last/channel/" nor "/last/channel/12"
  // names a slot, and topic.back() below is sure to be that one character.
  if (topic.size() != head.size() + 1 || !topic.starts_with(head)) return std::nullopt;
  const char digit = topic.back();
  if (digit < '0' || digit >= '0' + kChannels) return std::nullopt;
  return digit - '0';
}

std::string EncodeFramePayload(std::string_view bytes, std::int64_t arrival_ms,
                               std::optional<std::uint64_t> sequence) {
  // The kind is worked out from the bytes, not passed in, so that DecodeFramePayload can work it
  // out again and compare.
  std::string payload(KindName(ClassifyFrame(bytes)));
  payload += ' ';
  payload += std::to_string(arrival_ms);
  payload += ' ';
  payload += EncodeHex(bytes, HexCase::kLower);
  if (sequence) {
    payload += ' ';
    payload += std::to_string(*sequence);
  }
  return payload;
}

namespace {

// A payload's fields; the sequence empty in the form without one.
struct PayloadFields {
  // Views into the payload given to SplitPayload, valid only as long as that text is.
  std::string_view kind, time, hex, sequence;
};

// Cuts at the first three spaces and checks the form only, not what the fields hold. A fourth
// space stays inside the sequence, where ParseSequence refuses it.
std::optional<PayloadFields> SplitPayload(std::string_view payload) {
  if (payload.size() > kMaxFramePayload) return std::nullopt;
  const std::size_t first = payload.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = payload.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  PayloadFields fields{payload.substr(0, first),
                       payload.substr(first + 1, second - first - 1),
                       payload.substr(second + 1),
                       {}};
  if (const std::size_t third = fields.hex.find(' '); third != std::string_view::npos) {
    fields.sequence = fields.hex.substr(third + 1);
    fields.hex = fields.hex.substr(0, third);
    // A trailing space with nothing after it is malformed. Refusing it here lets callers read an
    // empty sequence as the form without one.
    if (fields.sequence.empty()) return std::nullopt;
  }
  return fields;
}

// A decimal number of digits only, that fits.
std::optional<std::uint64_t> ParseSequence(std::string_view text) {
  std::uint64_t value = 0;
  // The test for empty must come first, as front() needs a character.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "12x" is caught by the end test, and
  // a number above 18446744073709551615 by the error code.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint64_t> FramePayloadSequence(std::string_view payload) {
  // The whole payload is decoded first, so a good sequence behind bad hex or a wrong kind is not
  // reported.
  if (!DecodeFramePayload(payload)) return std::nullopt;
  const std::optional<PayloadFields> fields = SplitPayload(payload);
  if (!fields || fields->sequence.empty()) return std::nullopt;
  return ParseSequence(fields->sequence);
}

std::optional<ReceivedFrame> DecodeFramePayload(std::string_view payload) {
  const std::optional<PayloadFields> fields = SplitPayload(payload);
  if (!fields) return std::nullopt;
  // Checked but not stored: the frame returned carries no sequence, and a reader that wants it
  // calls FramePayloadSequence.
  if (!fields->sequence.empty() && !ParseSequence(fields->sequence)) return std::nullopt;
  const std::string_view kind = fields->kind;
  const std::string_view time = fields->time;
  const std::string_view hex = fields->hex;

  ReceivedFrame frame;
  // from_chars would take a minus sign for this signed type, so a time before the epoch is turned
  // away here.
  if (time.empty() || time.front() == '-' || time.front() == '+') return std::nullopt;
  const auto [end, ec] = std::from_chars(time.data(), time.data() + time.size(), frame.arrival_ms);
  if (ec != std::errc() || end != time.data() + time.size()) return std::nullopt;
  std::optional<std::string> bytes = DecodeHex(hex);
  if (!bytes) return std::nullopt;
  // Cut before the kind is compared, so that the kind is judged on the bytes the frame will really
  // hold.
  if (bytes->size() > kFrameCapacity) bytes->resize(kFrameCapacity);
  frame.bytes = std::move(*bytes);
  if (kind != KindName(ClassifyFrame(frame.bytes))) return std::nullopt;
  return frame;
}

std::string DecodedJson(const Frame& frame, bool stale) {
  const std::optional<int> slot = ValueSlot(frame);
  // The empty string, not "{}", tells the caller that this frame has no decoded form.
  if (!slot) return {};
  JsonObject json;
  json.Int("schema", kJsonSchema);
  if (frame.channel) json.Int("channel", frame.channel->channel);
  json.Text("time", IsoTimeUtc(frame.arrival_ms));
  json.Int("time_ms", frame.arrival_ms);
  for (const Field& field : FieldsOf(GroupOfSlot(*slot))) AddField(json, field, frame);
  json.Bool("stale", stale);
  return json.Close();
}

}  // namespace dralvo::broker
