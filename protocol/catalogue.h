// The catalogue of fields: every value a channel frame or a power frame holds, once, with
// everything each view needs of it: where it stands in the frame and how it reads, its key
// in the bridge's JSON, its label on the page's cards, its unit and decimals, its Home
// Assistant entity and its Prometheus series. DecodeFrame, the JSON writer, discovery, the
// metrics and the page (web/catalogue.js, made from this table at build) all read it; a row
// added here reaches every one of them. The screen's own texts (labels and hints in
// screens/tables.cpp) are the screen's, not these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/frame.h"

namespace dralvo {

// The flag rule: a flag's or an output's byte is 0 off, 1 on, 2 off and forced, 3 on and
// forced; the state is the low bit. Any other byte is no state (the screen keeps what it
// showed), and gives nothing.
std::optional<bool> FlagState(std::uint8_t value);

// The words the JSON and the metrics give a byte.
inline constexpr std::string_view kOperationModeWords[] = {"hyphae", "mushroom", "other"};
inline constexpr std::string_view kControlModeWords[] = {"auto", "manual"};
inline constexpr std::string_view kOverrideWords[] = {"none", "off", "on"};
std::string_view OperationModeWord(std::uint8_t code);  // 0 hyphae, 1 mushroom, else other
std::string_view ControlModeWord(std::uint8_t code);    // 0 auto, else manual
std::string_view OverrideWord(std::uint8_t code);       // 2 off, 3 on, else none

// The decimals "Consumption" shows: the power factor with 4, every other meter value with
// 2. The JSON and the page write each value with the same decimals, rounded the same way.
inline constexpr int kMeterDecimals = 2;
inline constexpr int kPowerFactorDecimals = 4;

// "External channel", "Room 3", "Meter": how every view names a slot (0-8 a channel,
// kMeterSlot the meter).
std::string ChannelName(int slot);

// Which frames hold a field.
enum class FieldGroup { kExternal, kRoom, kMeter };
FieldGroup GroupOfSlot(int slot);
std::string_view GroupName(FieldGroup group);  // "external", "room", "meter"

// How a field reads.
enum class FieldKind {
  kNumber,  // a channel byte, a whole number in its unit
  kError,   // a flag by the flag rule: an error while on
  kOutput,  // a state by the flag rule, and its override word from the same byte
  kWord,    // a byte named by one of `words`
  kReal,    // a meter value: two bytes, scaled, with `decimals`
};
std::string_view FieldKindName(FieldKind kind);  // "number", "error", "output", "word", "real"

// The field's entity in Home Assistant's MQTT discovery.
struct HomeAssistantEntity {
  std::string_view object;  // the object id; a room's has "roomN_" before it
  std::string_view component;
  std::string_view device_class = {};
  std::string_view state_class = {};
  std::string_view unit = {};  // unit_of_measurement, as Home Assistant spells it
};

// The field's series in Prometheus. Fields that share a family are told apart by `label`.
struct MetricSeries {
  std::string_view name;
  std::string_view help;
  double divisor = 1;  // the value divided by this: the metric's base unit
  std::string_view label = {}, label_value = {};
  std::string_view word_label = {};  // kWord: the label that names each word
  // kOutput: the family of its override, one series a word of kOverrideWords.
  std::string_view override_name = {}, override_help = {};
};

struct Field {
  FieldGroup group;
  FieldKind kind;
  std::string_view key;    // in the JSON of PREFIX/channel/N or PREFIX/meter
  std::string_view label;  // on the page's cards; Home Assistant's name after the channel's
  std::string_view unit;   // as the page shows it, UTF-8; empty for none
  std::size_t position;    // 1-based: the byte of a channel frame, the first of a meter's two
  int decimals = 0;
  // kWord: every word, and the one a byte reads as.
  std::span<const std::string_view> words = {};
  std::string_view (*word)(std::uint8_t code) = nullptr;
  // kReal: the raw value to its unit, then times `factor`.
  double (*scale)(std::int16_t raw) = nullptr;
  double factor = 1;
  // Where DecodeFrame keeps it in ChannelFields or PowerValues (null: nowhere; the views
  // read every field from the frame through FieldByte and FieldValue).
  std::optional<std::uint8_t> ChannelFields::*byte = nullptr;
  double PowerValues::*value = nullptr;
  HomeAssistantEntity home_assistant = {};
  MetricSeries metric = {};
  // The bridge's alarm kinds on this value ("breaker", "temperature_high", ...).
  std::span<const std::string_view> alarms = {};
};

// Every field: the external channel's, a room's, the meter's, each group in the screen's
// order.
std::span<const Field> Catalogue();
std::span<const Field> FieldsOf(FieldGroup group);

// A channel field's byte in `frame`: nothing when the frame holds no fields of the field's
// group or ends before its position.
std::optional<std::uint8_t> FieldByte(const Frame& frame, const Field& field);
// A meter field's value in its unit: nothing when `frame` holds no meter values.
std::optional<double> FieldValue(const Frame& frame, const Field& field);

// The frame's fields as DecodeFrame keeps them: a channel frame of at least 10 characters
// for channel 0 to 8, a power frame of at least 16.
ChannelFields DecodeChannelFields(std::string_view frame);
PowerValues DecodePowerValues(std::string_view frame);

}  // namespace dralvo
