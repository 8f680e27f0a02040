#include "core/screen_copy.h"

#include <algorithm>

#include "core/frame_display.h"
#include "core/line_notes.h"
#include "screens/hints.h"
#include "screens/log_window.h"
#include "screens/main_screen.h"

namespace dralvo {

ScreenCopy::ScreenCopy() {
  DrawScreen(console_, 1);
  // No pointer over a label: the hint the monitor shows until one is.
  ShowHint(console_, 0, 0);
}

void ScreenCopy::Show(const Frame& frame) { ShowFrame(console_, next_log_row_, frame); }

void ScreenCopy::ShowLooks(const ValueWatch& watch, std::uint32_t changed_slots) {
  ShowValueLooks(console_, watch, changed_slots);
}

void ScreenCopy::Note(std::string_view told) {
  const auto said = std::find_if(told_.begin(), told_.end(),
                                 [&](const auto& pair) { return pair.first == told; });
  if (said == told_.end()) {
    AddLogLine(console_, next_log_row_, told);
    return;
  }
  AddLogLine(console_, next_log_row_, said->second);
  // Those before it were dropped by the source unheard.
  told_.erase(told_.begin(), said + 1);
}

LineFrameSource::EventWords ScreenCopy::Tell(LineFrameSource::EventWords words) {
  return [this, words = std::move(words)](const SerialLineEvent& event) {
    std::string told = words(event);
    told_.emplace_back(told, SerialLogNote(event));
    // The source keeps at most kMaxEvents; more than that here were never told.
    if (told_.size() > 2 * LineFrameSource::kMaxEvents) told_.pop_front();
    return told;
  };
}

std::optional<ScreenBuffer> ScreenCopy::Take(std::uint64_t now_ns) {
  if (!Changed() || (taken_ && now_ns < taken_at_ns_ + kMinIntervalNs)) return std::nullopt;
  taken_ = console_.Cells();
  taken_at_ns_ = now_ns;
  return taken_;
}

std::optional<std::uint64_t> ScreenCopy::DueNs() const {
  if (!Changed()) return std::nullopt;
  return taken_ ? taken_at_ns_ + kMinIntervalNs : 0;
}

}  // namespace dralvo
