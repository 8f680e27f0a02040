#include "protocol/frame.h"

#include <cstddef>
#include <span>
#include <utility>

#include "protocol/scaling.h"

namespace dralvo {

namespace {

// "CH", the channel number and seven fields: a complete external frame, and the shortest
// channel frame that has fields.
constexpr std::size_t kMinimumChannelLength = 10;
// "SP" and seven two-byte values.
constexpr std::size_t kPowerFrameLength = 16;

// The byte at 1-based `position`, when the frame reaches it.
std::optional<std::uint8_t> ByteAt(std::string_view frame, std::size_t position) {
  if (position > frame.size()) return std::nullopt;
  return static_cast<std::uint8_t>(frame[position - 1]);
}

// Where each field of a channel frame stands (1-based), for the external channel and for a
// room.
struct ChannelFieldAt {
  std::optional<std::uint8_t> ChannelFields::*field;
  std::size_t position;
};
constexpr ChannelFieldAt kExternalFields[] = {
    {&ChannelFields::breaker, 4},       {&ChannelFields::low_pressure, 5},
    {&ChannelFields::high_pressure, 6}, {&ChannelFields::temperature, 7},
    {&ChannelFields::tube1, 8},         {&ChannelFields::tube2, 9},
    {&ChannelFields::tube3, 10},
};
constexpr ChannelFieldAt kRoomFields[] = {
    {&ChannelFields::temperature, 4},    {&ChannelFields::humidity, 5},
    {&ChannelFields::operation_mode, 7}, {&ChannelFields::control_mode, 8},
    {&ChannelFields::breaker, 9},        {&ChannelFields::lamp, 11},
    {&ChannelFields::ventilator, 12},    {&ChannelFields::heater, 13},
};

ChannelFields DecodeChannel(std::string_view frame) {
  ChannelFields f;
  f.channel = *ByteAt(frame, 3);
  using Fields = std::span<const ChannelFieldAt>;
  const Fields fields = f.channel == 0 ? Fields(kExternalFields) : Fields(kRoomFields);
  for (const ChannelFieldAt& at : fields) f.*at.field = ByteAt(frame, at.position);
  return f;
}

// The value at `position` (1-based) and the next one, high byte first, as a signed 16-bit
// number: 0xFF 0xFF is -1, 0x80 0x00 is -32768.
std::int16_t RawAt(std::string_view frame, std::size_t position) {
  const auto high = static_cast<std::uint8_t>(frame[position - 1]);
  const auto low = static_cast<std::uint8_t>(frame[position]);
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(high << 8 | low));
}

// The frame holds voltage, current, P, Q, S, power factor and flow, in that order, each
// scaled and then multiplied by its factor.
struct PowerValueAt {
  double PowerValues::*value;
  std::size_t position;
  double (*scale)(std::int16_t raw);
  double factor;
};
constexpr PowerValueAt kPowerValues[] = {
    {&PowerValues::voltage, 3, ScaleVoltage, 1},
    {&PowerValues::current, 5, ScaleCurrent, CurrentScale},
    {&PowerValues::active, 7, ScalePower, CurrentScale},
    {&PowerValues::reactive, 9, ScalePower, CurrentScale},
    {&PowerValues::apparent, 11, ScalePower, CurrentScale},
    {&PowerValues::power_factor, 13, ScalePowerFactor, 1},
    {&PowerValues::flow, 15, ScaleFlow, 1},
};

PowerValues DecodePower(std::string_view frame) {
  PowerValues v;
  for (const PowerValueAt& at : kPowerValues)
    v.*at.value = at.scale(RawAt(frame, at.position)) * at.factor;
  return v;
}

}  // namespace

FrameKind ClassifyFrame(std::string_view frame) {
  const std::string_view prefix = frame.substr(0, 2);
  if (prefix == "CH") return FrameKind::ChannelFrame;
  if (prefix == "SP") return FrameKind::PowerFrame;
  return FrameKind::LogFrame;
}

std::string_view KindName(FrameKind kind) {
  switch (kind) {
    case FrameKind::ChannelFrame: return "CH";
    case FrameKind::PowerFrame: return "SP";
    case FrameKind::LogFrame: break;
  }
  return "LOG";
}

std::string_view OperationModeWord(std::uint8_t code) {
  return kOperationModeWords[code < 2 ? code : 2];
}

std::string_view ControlModeWord(std::uint8_t code) { return kControlModeWords[code == 0 ? 0 : 1]; }

std::string_view OverrideWord(std::uint8_t code) {
  return kOverrideWords[code == 2 ? 1 : code == 3 ? 2 : 0];
}

Frame DecodeFrame(std::string bytes, std::int64_t arrival_ms) {
  Frame frame;
  frame.kind = ClassifyFrame(bytes);
  frame.arrival_ms = arrival_ms;
  if (frame.kind == FrameKind::ChannelFrame && bytes.size() >= kMinimumChannelLength &&
      static_cast<std::uint8_t>(bytes[2]) <= kLastRoom) {
    frame.channel = DecodeChannel(bytes);
  } else if (frame.kind == FrameKind::PowerFrame && bytes.size() >= kPowerFrameLength) {
    frame.power = DecodePower(bytes);
  }
  frame.bytes = std::move(bytes);
  return frame;
}

std::optional<int> ValueSlot(const Frame& frame) {
  if (frame.channel) return int{frame.channel->channel};
  if (frame.power) return kMeterSlot;
  return std::nullopt;
}

}  // namespace dralvo
