/*
 * Holds one constant table with a row for each value a channel or meter frame carries, and the
 * functions that read frames by it. A slot number picks a group, the group picks a run of adjacent
 * rows, and a row gives the position to read and how to read it. Two pairs of readers share the
 * same helpers: DecodeChannelFields and DecodePowerValues fill the structs while a frame is being
 * decoded, and FieldByte and FieldValue later read a single row from the kept bytes. The second
 * pair needs `channel` or `power` to be set already, so decoding comes first.
 */
#include "protocol/catalogue.h"

#include "protocol/scaling.h"

namespace dralvo {

namespace {

using G = FieldGroup;
using K = FieldKind;
using CF = ChannelFields;
using PV = PowerValues;

// The rows hold spans over these arrays, not copies, so the arrays must live as long as the table.
// This one serves both breaker rows, the external channel's and the room's.
constexpr std::string_view kBreakerAlarms[] = {"breaker"};
constexpr std::string_view kLowPressureAlarms[] = {"low_pressure"};
constexpr std::string_view kHighPressureAlarms[] = {"high_pressure"};
// Two kinds on one value: a row's `alarms` may name several, so code that walks it must not stop
// at the first.
constexpr std::string_view kTemperatureAlarms[] = {"temperature_high", "temperature_low"};
constexpr std::string_view kHumidityAlarms[] = {"humidity_high", "humidity_low"};

// The three tube rows form one Prometheus family, which has a single help text. Sharing the
// constants keeps name and help identical across the rows; only `label_value` ("1", "2", "3")
// tells the series apart.
constexpr std::string_view kTubeOpen = "dralvo_water_tube_open";
constexpr std::string_view kTubeOpenHelp = "1 while the water tube is open, else 0.";
// A second family taken from the same byte as the state: a tube byte of 3 is open here as well as
// overridden to "on", while 1 is open with override "none".
constexpr std::string_view kTubeOverride = "dralvo_water_tube_override";
constexpr std::string_view kTubeOverrideHelp =
    "1 for the tube's override (none, off or on), 0 for the others.";
// Shared by the lamp, ventilator and heater rows, which differ in the value of the "output" label.
constexpr std::string_view kOutputOn = "dralvo_room_output_on";
constexpr std::string_view kOutputOnHelp = "1 while the room's output is on, else 0.";
constexpr std::string_view kOutputOverride = "dralvo_room_output_override";
constexpr std::string_view kOutputOverrideHelp =
    "1 for the output's override (none, off or on), 0 for the others.";

// Each group in the order the screen shows it; `position` is where the frame has it.
constexpr Field kFields[] = {
    // The external channel (#0).
    {.group = G::kExternal,
     .kind = K::kNumber,
     .key = "temperature_c",
     .label = "Temperature",
     .unit = "°C",
     .position = 7,
     .byte = &CF::temperature,
     .home_assistant = {.object = "outside_temperature",
                        .component = "sensor",
                        .device_class = "temperature",
                        .state_class = "measurement",
                        .unit = "°C"},
     .metric = {.name = "dralvo_outside_temperature_celsius",
                .help = "The external channel's (outside) temperature."}},
    {.group = G::kExternal,
     .kind = K::kError,
     .key = "breaker",
     .label = "Breaker",
     .unit = "",
     .position = 4,
     .byte = &CF::breaker,
     .home_assistant = {.object = "outside_breaker",
                        .component = "binary_sensor",
                        .device_class = "problem"},
     .metric = {.name = "dralvo_outside_breaker_error",
                .help = "1 while the controller reports the external channel's overcurrent "
                        "breaker error, else 0."},
     .alarms = kBreakerAlarms},
    {.group = G::kExternal,
     .kind = K::kError,
     .key = "low_pressure",
     .label = "Low water pressure",
     .unit = "",
     .position = 5,
     .byte = &CF::low_pressure,
     .home_assistant = {.object = "low_pressure",
                        .component = "binary_sensor",
                        .device_class = "problem"},
     .metric = {.name = "dralvo_water_pressure_low_error",
                .help = "1 while the controller reports low water pressure, else 0."},
     .alarms = kLowPressureAlarms},
    {.group = G::kExternal,
     .kind = K::kError,
     .key = "high_pressure",
     .label = "High water pressure",
     .unit = "",
     .position = 6,
     .byte = &CF::high_pressure,
     .home_assistant = {.object = "high_pressure",
                        .component = "binary_sensor",
                        .device_class = "problem"},
     .metric = {.name = "dralvo_water_pressure_high_error",
                .help = "1 while the controller reports high water pressure, else 0."},
     .alarms = kHighPressureAlarms},
    {.group = G::kExternal,
     .kind = K::kOutput,
     .key = "tube1",
     .label = "Water tube 1",
     .unit = "",
     .position = 8,
     .byte = &CF::tube1,
     .home_assistant = {.object = "tube1", .component = "binary_sensor", .device_class = "opening"},
     .metric = {.name = kTubeOpen,
                .help = kTubeOpenHelp,
                .label = "tube",
                .label_value = "1",
                .override_name = kTubeOverride,
                .override_help = kTubeOverrideHelp}},
    {.group = G::kExternal,
     .kind = K::kOutput,
     .key = "tube2",
     .label = "Water tube 2",
     .unit = "",
     .position = 9,
     .byte = &CF::tube2,
     .home_assistant = {.object = "tube2", .component = "binary_sensor", .device_class = "opening"},
     .metric = {.name = kTubeOpen,
                .help = kTubeOpenHelp,
                .label = "tube",
                .label_value = "2",
                .override_name = kTubeOverride,
                .override_help = kTubeOverrideHelp}},
    {.group = G::kExternal,
     .kind = K::kOutput,
     .key = "tube3",
     .label = "Water tube 3",
     .unit = "",
     .position = 10,
     .byte = &CF::tube3,
     .home_assistant = {.object = "tube3", .component = "binary_sensor", .device_class = "opening"},
     .metric = {.name = kTubeOpen,
                .help = kTubeOpenHelp,
                .label = "tube",
                .label_value = "3",
                .override_name = kTubeOverride,
                .override_help = kTubeOverrideHelp}},

    // A room (#1-#8). Positions 6 and 10 carry nothing known.
    {.group = G::kRoom,
     .kind = K::kNumber,
     .key = "temperature_c",
     .label = "Temperature",
     .unit = "°C",
     .position = 4,
     .byte = &CF::temperature,
     .home_assistant = {.object = "temperature",
                        .component = "sensor",
                        .device_class = "temperature",
                        .state_class = "measurement",
                        .unit = "°C"},
     .metric = {.name = "dralvo_room_temperature_celsius", .help = "The room's temperature."},
     .alarms = kTemperatureAlarms},
    {.group = G::kRoom,
     .kind = K::kNumber,
     .key = "humidity_pct",
     .label = "Humidity",
     .unit = "%",
     .position = 5,
     .byte = &CF::humidity,
     .home_assistant = {.object = "humidity",
                        .component = "sensor",
                        .device_class = "humidity",
                        .state_class = "measurement",
                        .unit = "%"},
     .metric = {.name = "dralvo_room_humidity_ratio",
                .help = "The room's relative humidity, 0 to 1.",
                .divisor = 100},
     .alarms = kHumidityAlarms},
    {.group = G::kRoom,
     .kind = K::kWord,
     .key = "operation_mode",
     .label = "Operation mode",
     .unit = "",
     .position = 7,
     .words = kOperationModeWords,
     .word = OperationModeWord,
     .byte = &CF::operation_mode,
     .home_assistant = {.object = "operation_mode", .component = "sensor", .device_class = "enum"},
     .metric = {.name = "dralvo_room_operation_mode",
                .help = "1 for the room's operation mode, 0 for the others.",
                .word_label = "mode"}},
    {.group = G::kRoom,
     .kind = K::kWord,
     .key = "control_mode",
     .label = "Control mode",
     .unit = "",
     .position = 8,
     .words = kControlModeWords,
     .word = ControlModeWord,
     .byte = &CF::control_mode,
     .home_assistant = {.object = "control_mode", .component = "sensor", .device_class = "enum"},
     .metric = {.name = "dralvo_room_control_mode",
                .help = "1 for the room's control mode, 0 for the other.",
                .word_label = "mode"}},
    {.group = G::kRoom,
     .kind = K::kError,
     .key = "breaker",
     .label = "Breaker",
     .unit = "",
     .position = 9,
     .byte = &CF::breaker,
     .home_assistant = {.object = "breaker",
                        .component = "binary_sensor",
                        .device_class = "problem"},
     .metric = {.name = "dralvo_room_breaker_error",
                .help = "1 while the controller reports the room's overcurrent breaker "
                        "error, else 0."},
     .alarms = kBreakerAlarms},
    {.group = G::kRoom,
     .kind = K::kOutput,
     .key = "lamp",
     .label = "Lamp",
     .unit = "",
     .position = 11,
     .byte = &CF::lamp,
     .home_assistant = {.object = "lamp", .component = "binary_sensor"},
     .metric = {.name = kOutputOn,
                .help = kOutputOnHelp,
                .label = "output",
                .label_value = "lamp",
                .override_name = kOutputOverride,
                .override_help = kOutputOverrideHelp}},
    {.group = G::kRoom,
     .kind = K::kOutput,
     .key = "ventilator",
     .label = "Ventilator",
     .unit = "",
     .position = 12,
     .byte = &CF::ventilator,
     .home_assistant = {.object = "ventilator", .component = "binary_sensor"},
     .metric = {.name = kOutputOn,
                .help = kOutputOnHelp,
                .label = "output",
                .label_value = "ventilator",
                .override_name = kOutputOverride,
                .override_help = kOutputOverrideHelp}},
    {.group = G::kRoom,
     .kind = K::kOutput,
     .key = "heater",
     .label = "Heater",
     .unit = "",
     .position = 13,
     .byte = &CF::heater,
     .home_assistant = {.object = "heater", .component = "binary_sensor"},
     .metric = {.name = kOutputOn,
                .help = kOutputOnHelp,
                .label = "output",
                .label_value = "heater",
                .override_name = kOutputOverride,
                .override_help = kOutputOverrideHelp}},

    // The meter: "SP" and seven two-byte values, high byte first. The current and the
    // three powers are multiplied by CurrentScale after their scaling.
    {.group = G::kMeter,
     .kind = K::kReal,
     .key = "voltage_v",
     .label = "Voltage",
     .unit = "V",
     .position = 3,
     .decimals = kMeterDecimals,
     .scale = ScaleVoltage,
     .value = &PV::voltage,
     .home_assistant = {.object = "meter_voltage",
                        .component = "sensor",
                        .device_class = "voltage",
                        .state_class = "measurement",
                        .unit = "V"},
     .metric = {.name = "dralvo_meter_voltage_volts", .help = "The RMS voltage."}},
    {.group = G::kMeter,
     .kind = K::kReal,
     .key = "current_a",
     .label = "Current",
     .unit = "A",
     .position = 5,
     .decimals = kMeterDecimals,
     .scale = ScaleCurrent,
     .factor = CurrentScale,
     .value = &PV::current,
     .home_assistant = {.object = "meter_current",
                        .component = "sensor",
                        .device_class = "current",
                        .state_class = "measurement",
                        .unit = "A"},
     .metric = {.name = "dralvo_meter_current_amperes", .help = "The RMS current."}},
    {.group = G::kMeter,
     .kind = K::kReal,
     .key = "power_factor",
     .label = "Power factor",
     .unit = "",
     .position = 13,
     .decimals = kPowerFactorDecimals,
     .scale = ScalePowerFactor,
     .value = &PV::power_factor,
     .home_assistant = {.object = "meter_power_factor",
                        .component = "sensor",
                        .device_class = "power_factor",
                        .state_class = "measurement"},
     .metric = {.name = "dralvo_meter_power_factor_ratio", .help = "The power factor (cos phi)."}},
    {.group = G::kMeter,
     .kind = K::kReal,
     .key = "active_power_w",
     .label = "Active power",
     .unit = "W",
     .position = 7,
     .decimals = kMeterDecimals,
     .scale = ScalePower,
     .factor = CurrentScale,
     .value = &PV::active,
     .home_assistant = {.object = "meter_active_power",
                        .component = "sensor",
                        .device_class = "power",
                        .state_class = "measurement",
                        .unit = "W"},
     .metric = {.name = "dralvo_meter_active_power_watts", .help = "The active power."}},
    {.group = G::kMeter,
     .kind = K::kReal,
     .key = "reactive_power_var",
     .label = "Reactive power",
     .unit = "VAr",
     .position = 9,
     .decimals = kMeterDecimals,
     .scale = ScalePower,
     .factor = CurrentScale,
     .value = &PV::reactive,
     .home_assistant = {.object = "meter_reactive_power",
                        .component = "sensor",
                        .device_class = "reactive_power",
                        .state_class = "measurement",
                        .unit = "var"},
     .metric = {.name = "dralvo_meter_reactive_power_volt_amperes_reactive",
                .help = "The reactive power."}},
    {.group = G::kMeter,
     .kind = K::kReal,
     .key = "apparent_power_va",
     .label = "Apparent power",
     .unit = "VA",
     .position = 11,
     .decimals = kMeterDecimals,
     .scale = ScalePower,
     .factor = CurrentScale,
     .value = &PV::apparent,
     .home_assistant = {.object = "meter_apparent_power",
                        .component = "sensor",
                        .device_class = "apparent_power",
                        .state_class = "measurement",
                        .unit = "VA"},
     .metric = {.name = "dralvo_meter_apparent_power_volt_amperes", .help = "The apparent power."}},
    {.group = G::kMeter,
     .kind = K::kReal,
     .key = "flow_l_min",
     .label = "Water flow",
     .unit = "l/min",
     .position = 15,
     .decimals = kMeterDecimals,
     .scale = ScaleFlow,
     .value = &PV::flow,
     .home_assistant = {.object = "meter_water_flow",
                        .component = "sensor",
                        .device_class = "volume_flow_rate",
                        .state_class = "measurement",
                        .unit = "L/min"},
     // Base units: the meter's l/min as m^3/s.
     .metric = {.name = "dralvo_meter_water_flow_cubic_meters_per_second",
                .help = "The water flow (the screen's l/min divided by 60000).",
                .divisor = 60000}},
};

// The byte at 1-based `position`, when the frame reaches it.
std::optional<std::uint8_t> ByteAt(std::string_view frame, std::size_t position) {
  // Zero is tested first because `position` is unsigned: position - 1 would wrap round to a huge
  // index. In a room frame of 10 bytes, position 10 reads frame[9] and position 11, the lamp,
  // gives nothing.
  if (position == 0 || position > frame.size()) return std::nullopt;
  // Plain char may be signed, so without the cast a byte of 200 could come out as -56.
  return static_cast<std::uint8_t>(frame[position - 1]);
}

// The value at `position` (1-based) and the next one, high byte first, as a signed 16-bit
// number: 0xFF 0xFF is -1, 0x80 0x00 is -32768.
std::int16_t RawAt(std::string_view frame, std::size_t position) {
  // Nothing is checked here: the caller must make sure that `position` is at least 1 and that the
  // byte after it exists. FieldValue tests this itself; DecodePowerValues relies on the 16 bytes
  // DecodeFrame asks for, enough for the last value at positions 15 and 16.
  const auto high = static_cast<std::uint8_t>(frame[position - 1]);
  // No - 1 here: with 1-based positions, index `position` is already the following byte.
  const auto low = static_cast<std::uint8_t>(frame[position]);
  // Both halves must be unsigned before they are joined, or a low byte of 0x80 and up could be
  // sign-extended and overwrite the high one. 0x01 0x02 gives 1 * 256 + 2 = 258. The last cast
  // turns 32768 and up into negative numbers.
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(high << 8 | low));
}

// Calls `scale` without a null test, so every meter row must set it; `factor` may stay at its
// default of 1. For the current, bytes 0x40 0x00 are raw 16384, which ScaleCurrent makes about
// 4.08, and the factor of 10 gives about 40.8 A. The result is not rounded: `decimals` matters
// only when the value is written as text.
double RealAt(std::string_view frame, const Field& field) {
  return field.scale(RawAt(frame, field.position)) * field.factor;
}

}  // namespace

// The result has three outcomes, and a caller must keep "off" apart from "no state": testing the
// optional itself is true for an "off" as well, since it then holds false.
std::optional<bool> FlagState(std::uint8_t value) {
  // Without this limit the low bit alone would decide, and a byte of 5 would read as on.
  if (value > 3) return std::nullopt;
  // 2 is binary 10 and gives false, 3 is binary 11 and gives true; the upper bit, the forcing, is
  // left to OverrideWord.
  return (value & 1) != 0;
}

// Codes from 2 up share the last index, so a byte of 200 reads as "other" and the lookup stays
// inside the three words. A new word in the array needs this limit changed with it.
std::string_view OperationModeWord(std::uint8_t code) {
  return kOperationModeWords[code < 2 ? code : 2];
}

// Any nonzero byte takes index 1, so the two-word array is never overrun.
std::string_view ControlModeWord(std::uint8_t code) { return kControlModeWords[code == 0 ? 0 : 1]; }

// The index follows the order of kOverrideWords, not the code: 2 goes to 1 ("off") and 3 to 2
// ("on"). Every other byte gives "none", even one such as 7 for which FlagState has no state, so
// the word alone doesn't show that the byte was valid.
std::string_view OverrideWord(std::uint8_t code) {
  return kOverrideWords[code == 2 ? 1 : code == 3 ? 2 : 0];
}

// The range is not checked: any number other than 0 and kMeterSlot is named as a room, so 12 would
// give "Room 12". Callers pass a slot from 0 to kMeterSlot.
std::string ChannelName(int slot) {
  if (slot == 0) return "External channel";
  if (slot == kMeterSlot) return "Meter";
  return "Room " + std::to_string(slot);
}

// Everything that is neither 0 nor kMeterSlot counts as a room. kMeterSlot is 9, the number just
// after the last room, so a raw channel byte must be held to kLastRoom before it comes here, or 9
// would select the meter's rows.
FieldGroup GroupOfSlot(int slot) {
  return slot == 0 ? G::kExternal : slot == kMeterSlot ? G::kMeter : G::kRoom;
}

// The switch has no default, so a compiler that checks enum switches can point out a group added
// without a name. The last case leaves the switch instead of returning, which gives the function a
// result on every path.
std::string_view GroupName(FieldGroup group) {
  switch (group) {
    case G::kExternal: return "external";
    case G::kRoom: return "room";
    case G::kMeter: break;
  }
  return "meter";
}

// Built like GroupName: the last kind falls out to the final return, and a new kind needs its own
// case here or it would be called "real".
std::string_view FieldKindName(FieldKind kind) {
  switch (kind) {
    case K::kNumber: return "number";
    case K::kError: return "error";
    case K::kOutput: return "output";
    case K::kWord: return "word";
    case K::kReal: break;
  }
  return "real";
}

// The span views the constant table itself, so it and the fields in it stay valid for the whole
// run and may be kept.
std::span<const Field> Catalogue() { return kFields; }

// Finds the group as one unbroken run of rows. This holds only while the rows of a group stand
// together in kFields: a room row placed after the meter's would be left out without any error.
// With the present table the external channel gets rows 0 to 6, a room 7 to 14 and the meter 15 to
// 21.
std::span<const Field> FieldsOf(FieldGroup group) {
  const std::span<const Field> all = kFields;
  // For a group with no rows this runs to the end of the table, the second loop does not start,
  // and the result is an empty span.
  std::size_t first = 0;
  while (first < all.size() && all[first].group != group) ++first;
  std::size_t end = first;
  while (end < all.size() && all[end].group == group) ++end;
  // `end` is one past the last matching row, so the difference is the count: 15 - 7 = 8 for a
  // room.
  return all.subspan(first, end - first);
}

// The group must match because the same position means different things: the external channel's
// breaker is at position 4, where a room frame has its temperature. The test for `frame.channel`
// stands first since the later one dereferences it. An empty result therefore covers a wrong kind
// of frame, another group and a frame that is too short.
std::optional<std::uint8_t> FieldByte(const Frame& frame, const Field& field) {
  if (!frame.channel || field.group == G::kMeter ||
      GroupOfSlot(frame.channel->channel) != field.group) {
    return std::nullopt;
  }
  // Reads the kept bytes, not the ChannelFields member, so it also works for a row whose `byte` is
  // null.
  return ByteAt(frame.bytes, field.position);
}

// Both bytes have to be there, hence position + 1: the flow at position 15 needs a frame of 16
// bytes. The value is worked out again from the bytes through RealAt, the same route
// DecodePowerValues takes, so it equals the one kept in `frame.power`.
std::optional<double> FieldValue(const Frame& frame, const Field& field) {
  if (!frame.power || field.group != G::kMeter || field.position + 1 > frame.bytes.size()) {
    return std::nullopt;
  }
  return RealAt(frame.bytes, field);
}

// Fills only the members of the channel's own group; the others stay empty, so `humidity` is
// absent for the external channel and `tube1` for a room. `breaker` is shared by both groups, each
// reading it from its own position.
ChannelFields DecodeChannelFields(std::string_view frame) {
  ChannelFields f;
  // Dereferenced without a test: the frame must have at least 3 bytes, which DecodeFrame's minimum
  // of 10 covers. The byte also has to be 0 to 8, as it chooses the rows below.
  f.channel = *ByteAt(frame, 3);
  for (const Field& field : FieldsOf(GroupOfSlot(f.channel))) {
    // `byte` is a pointer to a member, so the row itself says which field of `f` is written.
    // ByteAt clears what lies past the end: a room frame of 11 bytes gets its lamp, while
    // ventilator and heater stay empty.
    if (field.byte) f.*field.byte = ByteAt(frame, field.position);
  }
  return f;
}

// Unlike the channel fields, these are plain doubles and can't be absent, so a frame is decoded
// whole or not at all. The caller must pass at least 16 bytes, because RealAt reads without
// checking.
PowerValues DecodePowerValues(std::string_view frame) {
  PowerValues v;
  for (const Field& field : FieldsOf(G::kMeter)) {
    // A row with no `value` is skipped and is then read only through FieldValue.
    if (field.value) v.*field.value = RealAt(frame, field);
  }
  return v;
}

}  // namespace dralvo
