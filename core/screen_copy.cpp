/*
 * Draws frames, value looks and event words onto a private console and gives out its cells once
 * they differ from those last taken. Drawing leaves taken_ alone; Take moves it, so changes add up
 * between takes and ones that cancel out send nothing.
 */
#include "core/screen_copy.h"

#include <string>

#include "core/frame_display.h"
#include "screens/hints.h"
#include "screens/log_window.h"
#include "screens/main_screen.h"

namespace dralvo {

ScreenCopy::ScreenCopy(SourceClock& clock) : clock_(clock) {
  DrawScreen(console_, 1);
  // No pointer over a label: the hint the monitor shows until one is.
  ShowHint(console_, 0, 0);
}

void ScreenCopy::Show(const Frame& frame) { ShowFrame(console_, next_log_row_, frame); }

void ScreenCopy::ShowLooks(const FarmState& state, std::uint32_t changed_slots) {
  ShowValueLooks(console_, state, changed_slots);
}

void ScreenCopy::Tell(const FarmEvent& event) {
  const std::string words = LogWords(event, clock_);
  if (!words.empty()) AddLogLine(console_, next_log_row_, words);
}

std::optional<ScreenBuffer> ScreenCopy::Take(std::uint64_t now_ns) {
  if (!Changed() || (taken_ && now_ns < taken_at_ns_ + kMinIntervalNs)) return std::nullopt;
  taken_ = console_.Cells();
  taken_at_ns_ = now_ns;
  return taken_;
}

std::optional<std::uint64_t> ScreenCopy::DueNs() const {
  if (!Changed()) return std::nullopt;
  // 0 makes the first screen due at once; after one taken at 1,000,000,000 ns the next is due at
  // 1,250,000,000.
  return taken_ ? taken_at_ns_ + kMinIntervalNs : 0;
}

}  // namespace dralvo
