// The main screen drawn from frames on a console of its own, with no terminal: what the
// bridge publishes for the browser page. It is drawn as the monitor draws its own (the main
// screen, then every frame by the same dispatch, the value watch's forms, the same notes in
// the log window), so the two show the same cells; the clock's digits and the pointer's hint
// are the page's.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/line_frame_source.h"
#include "core/value_watch.h"
#include "devices/text_console.h"
#include "protocol/frame.h"

namespace dralvo {

class ScreenCopy {
 public:
  // A page gets a new screen at most this often: a burst of frames is one screen.
  static constexpr std::uint64_t kMinIntervalNs = 250'000'000;

  ScreenCopy();  // the main screen as the monitor starts, the default hint in the bar

  void Show(const Frame& frame);
  // The forms of the slots whose bits `changed_slots` has set (ValueWatch::TakeChangedSlots).
  void ShowLooks(const ValueWatch& watch, std::uint32_t changed_slots);
  // A note of the source's, as the monitor's log window shows its own: for an event told in
  // the words Tell gave the source, the monitor's sentence for it; any other as it is.
  void Note(std::string_view told);
  // Words for a source that tells the line's events in other words than the monitor's (the
  // bridge's, for its journal): `words`, with the monitor's sentence for each kept for Note.
  // The copy must outlive the source.
  LineFrameSource::EventWords Tell(LineFrameSource::EventWords words);
  const TextConsole& console() const { return console_; }

  // The cells, when they changed since those last taken and those were taken at least
  // kMinIntervalNs before `now_ns` (monotonic); the first call after start gives them.
  std::optional<ScreenBuffer> Take(std::uint64_t now_ns);
  // When Take will give cells that changed too soon after the last; none when nothing waits.
  std::optional<std::uint64_t> DueNs() const;

 private:
  bool Changed() const { return !taken_ || *taken_ != console_.Cells(); }

  TextConsole console_;
  std::uint8_t next_log_row_ = 1;
  std::deque<std::pair<std::string, std::string>> told_;  // the source's sentence, the monitor's
  std::optional<ScreenBuffer> taken_;
  std::uint64_t taken_at_ns_ = 0;
};

}  // namespace dralvo
