// The controller's wire format: a frame's kind, its bytes exactly as received, when it
// arrived, and for channel and power frames the fields it holds (where each stands and how
// it reads: protocol/catalogue.h). The screen, the recording,
// the broker and the simulator all work from these definitions; nothing here knows how a
// frame is shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dralvo {

// What the monitor keeps of a frame; bytes beyond are dropped, wherever a frame comes from
// (the line, a broker, a recording).
inline constexpr std::size_t kFrameCapacity = 255;

// The controller's channels: 0 the external channel, 1 to kLastRoom the rooms.
inline constexpr int kLastRoom = 8;
inline constexpr int kChannels = kLastRoom + 1;
// What the frames keep current, one slot each: the channels by their number, then the meter.
inline constexpr int kMeterSlot = kChannels;
inline constexpr int kSlots = kChannels + 1;

// Decided by the first two characters: "CH", "SP", anything else (also fewer than two).
enum class FrameKind { ChannelFrame, PowerFrame, LogFrame };
FrameKind ClassifyFrame(std::string_view frame);
// "CH", "SP", "LOG": how the recording and the broker name a kind.
std::string_view KindName(FrameKind kind);
// A channel frame's fields, each the raw byte of its position, present only when the frame
// holds it. Flags and outputs: 0 off, 1 on, 2 off forced, 3 on forced (other values are
// kept as they came: FlagState). Modes: operation 0 hyphae, 1 mushroom; control 0 auto,
// else manual.
// The external channel has all of its seven fields; a room frame of 10 to 12 characters
// lacks the outputs past its end. Positions 6 and 10 of a room frame carry nothing known.
struct ChannelFields {
  std::uint8_t channel = 0;                 // 0 the external channel, 1-8 the rooms
  std::optional<std::uint8_t> temperature;  // degrees C, 0-255
  // The external channel (#0).
  std::optional<std::uint8_t> breaker, low_pressure, high_pressure;
  std::optional<std::uint8_t> tube1, tube2, tube3;
  // A room (#1-#8). `breaker` above is the room's breaker too.
  std::optional<std::uint8_t> humidity;  // percent
  std::optional<std::uint8_t> operation_mode, control_mode;
  std::optional<std::uint8_t> lamp, ventilator, heater;
};

// A power frame's seven values, scaled to their units (current and powers after
// CurrentScale), in the order the screen shows them.
struct PowerValues {
  double voltage = 0;       // V
  double current = 0;       // A
  double power_factor = 0;  // cos phi, no unit
  double active = 0;        // W
  double reactive = 0;      // VAr
  double apparent = 0;      // VA
  double flow = 0;          // l/min
};

struct Frame {
  FrameKind kind = FrameKind::LogFrame;
  std::string bytes;
  std::int64_t arrival_ms = 0;  // wall clock, ms since the epoch, of the first byte
  // A channel frame of at least 10 characters for channel 0 to 8; the screen has no column
  // for a higher channel number, and the controller no such channel.
  std::optional<ChannelFields> channel;
  std::optional<PowerValues> power;  // a power frame of at least 16 characters
};

// The slot a decoded frame keeps current: its channel for a channel frame with fields,
// kMeterSlot for a power frame with values, nothing for every other frame.
std::optional<int> ValueSlot(const Frame& frame);

// The kind and the fields of `bytes`, which it keeps unchanged. Never fails: a frame too
// short for its kind has no fields, and characters past the last field are ignored.
Frame DecodeFrame(std::string bytes, std::int64_t arrival_ms);

}  // namespace dralvo
