/*
 * Sorts a frame by its first two characters and, when it is long enough, has the catalogue's
 * decoders fill its fields. At most one of `channel` and `power` gets set. ValueSlot goes by those
 * two and not by the kind, so a short "CH" frame has a kind but no slot.
 */
#include "protocol/frame.h"

#include <cstddef>
#include <utility>

#include "protocol/catalogue.h"

namespace dralvo {

namespace {

// "CH", the channel number and seven fields: a complete external frame, and the shortest
// channel frame that has fields.
constexpr std::size_t kMinimumChannelLength = 10;
// "SP" and seven two-byte values.
constexpr std::size_t kPowerFrameLength = 16;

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

Frame DecodeFrame(std::string bytes, std::int64_t arrival_ms) {
  Frame frame;
  frame.kind = ClassifyFrame(bytes);
  frame.arrival_ms = arrival_ms;
  // The length test must precede the read of bytes[2]. The cast stops a byte of 200 from turning
  // negative and passing as a low channel.
  if (frame.kind == FrameKind::ChannelFrame && bytes.size() >= kMinimumChannelLength &&
      static_cast<std::uint8_t>(bytes[2]) <= kLastRoom) {
    frame.channel = DecodeChannelFields(bytes);
  } else if (frame.kind == FrameKind::PowerFrame && bytes.size() >= kPowerFrameLength) {
    frame.power = DecodePowerValues(bytes);
  }
  // Moved last, since the decoders above still read `bytes`.
  frame.bytes = std::move(bytes);
  return frame;
}

std::optional<int> ValueSlot(const Frame& frame) {
  if (frame.channel) return int{frame.channel->channel};
  if (frame.power) return kMeterSlot;
  return std::nullopt;
}

}  // namespace dralvo
