#include "core/frame_display.h"

#include "screens/channel_view.h"
#include "screens/log_window.h"
#include "screens/meter_view.h"

namespace dralvo {

namespace {

// Each frame kind and what shows it; a new kind is one more row here and in ClassifyFrame.
struct FrameHandler {
  FrameKind kind;
  void (*show)(TextConsole& con, std::uint8_t& NextLogRow, const Frame& frame);
};
constexpr FrameHandler kFrameHandlers[] = {
    {FrameKind::ChannelFrame,
     [](TextConsole& con, std::uint8_t&, const Frame& f) {
       if (f.channel) ShowChannelFrame(con, *f.channel);
     }},
    {FrameKind::PowerFrame,
     [](TextConsole& con, std::uint8_t&, const Frame& f) {
       if (f.power) ShowPowerFrame(con, *f.power);
     }},
    {FrameKind::LogFrame, [](TextConsole& con, std::uint8_t& NextLogRow,
                             const Frame& f) { AddLogLine(con, NextLogRow, f.bytes); }},
};

}  // namespace

void ShowFrame(TextConsole& con, std::uint8_t& NextLogRow, const Frame& frame) {
  for (const FrameHandler& handler : kFrameHandlers) {
    if (handler.kind == frame.kind) handler.show(con, NextLogRow, frame);
  }
}

}  // namespace dralvo
