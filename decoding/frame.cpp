#include "decoding/frame.h"

namespace dralvo {

FrameKind ClassifyFrame(std::string_view frame) {
  const std::string_view prefix = frame.substr(0, 2);
  if (prefix == "CH") return FrameKind::ChannelFrame;
  if (prefix == "SP") return FrameKind::PowerFrame;
  return FrameKind::LogFrame;
}

}  // namespace dralvo
