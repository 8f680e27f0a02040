#include "decoding/frame.h"

#include <cstddef>
#include <utility>

#include "decoding/scaling.h"
#include "screens/layout.h"
#include "screens/tables.h"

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

ChannelFields DecodeChannel(std::string_view frame) {
  ChannelFields f;
  f.channel = *ByteAt(frame, 3);
  if (f.channel == 0) {
    f.breaker = ByteAt(frame, 4);
    f.low_pressure = ByteAt(frame, 5);
    f.high_pressure = ByteAt(frame, 6);
    f.temperature = ByteAt(frame, 7);
    f.tube1 = ByteAt(frame, 8);
    f.tube2 = ByteAt(frame, 9);
    f.tube3 = ByteAt(frame, 10);
  } else {
    f.temperature = ByteAt(frame, 4);
    f.humidity = ByteAt(frame, 5);
    f.operation_mode = ByteAt(frame, 7);
    f.control_mode = ByteAt(frame, 8);
    f.breaker = ByteAt(frame, 9);
    f.lamp = ByteAt(frame, 11);
    f.ventilator = ByteAt(frame, 12);
    f.heater = ByteAt(frame, 13);
  }
  return f;
}

// The value at `position` (1-based) and the next one, high byte first, as a signed 16-bit
// number: 0xFF 0xFF is -1, 0x80 0x00 is -32768.
std::int16_t RawAt(std::string_view frame, std::size_t position) {
  const auto high = static_cast<std::uint8_t>(frame[position - 1]);
  const auto low = static_cast<std::uint8_t>(frame[position]);
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(high << 8 | low));
}

// The frame holds voltage, current, P, Q, S, power factor and flow, in that order.
PowerValues DecodePower(std::string_view frame) {
  PowerValues v;
  v.voltage = ScaleVoltage(RawAt(frame, 3));
  v.current = ScaleCurrent(RawAt(frame, 5)) * CurrentScale;
  v.active = ScalePower(RawAt(frame, 7)) * CurrentScale;
  v.reactive = ScalePower(RawAt(frame, 9)) * CurrentScale;
  v.apparent = ScalePower(RawAt(frame, 11)) * CurrentScale;
  v.power_factor = ScalePowerFactor(RawAt(frame, 13));
  v.flow = ScaleFlow(RawAt(frame, 15));
  return v;
}

}  // namespace

FrameKind ClassifyFrame(std::string_view frame) {
  const std::string_view prefix = frame.substr(0, 2);
  if (prefix == "CH") return FrameKind::ChannelFrame;
  if (prefix == "SP") return FrameKind::PowerFrame;
  return FrameKind::LogFrame;
}

Frame DecodeFrame(std::string bytes, std::int64_t arrival_ms) {
  Frame frame;
  frame.kind = ClassifyFrame(bytes);
  frame.arrival_ms = arrival_ms;
  if (frame.kind == FrameKind::ChannelFrame && bytes.size() >= kMinimumChannelLength &&
      static_cast<std::uint8_t>(bytes[2]) <= layout::kLastRoom) {
    frame.channel = DecodeChannel(bytes);
  } else if (frame.kind == FrameKind::PowerFrame && bytes.size() >= kPowerFrameLength) {
    frame.power = DecodePower(bytes);
  }
  frame.bytes = std::move(bytes);
  return frame;
}

}  // namespace dralvo
