// The main screen drawn from frames on a console of its own, with no terminal: what the
// bridge publishes for the browser page. It is drawn as the monitor draws its own (the main
// screen, then every frame by the same dispatch, the farm state's forms, the same events in
// the log window in the monitor's words), so the two show the same cells; the clock's
// digits and the pointer's hint are the page's.
#pragma once

#include <cstdint>
#include <optional>

#include "core/farm_state.h"
#include "devices/text_console.h"
#include "protocol/frame.h"

namespace dralvo {

class ScreenCopy {
 public:
  // A page gets a new screen at most this often: a burst of frames is one screen.
  static constexpr std::uint64_t kMinIntervalNs = 250'000'000;

  // The main screen as the monitor starts, the default hint in the bar. `clock` gives the
  // local times the log's words name.
  explicit ScreenCopy(SourceClock& clock = SystemClock());

  void Show(const Frame& frame);
  // The forms of the slots whose bits `changed_slots` has set (FarmState::TakeChangedSlots).
  void ShowLooks(const FarmState& state, std::uint32_t changed_slots);
  // An event in the log window, in the monitor's words (LogWords); one it does not tell
  // leaves the window as it is.
  void Tell(const FarmEvent& event);
  const TextConsole& console() const { return console_; }

  // The cells, when they changed since those last taken and those were taken at least
  // kMinIntervalNs before `now_ns` (monotonic); the first call after start gives them.
  std::optional<ScreenBuffer> Take(std::uint64_t now_ns);
  // When Take will give cells that changed too soon after the last; none when nothing waits.
  std::optional<std::uint64_t> DueNs() const;

 private:
  bool Changed() const { return !taken_ || *taken_ != console_.Cells(); }

  SourceClock& clock_;
  TextConsole console_;
  std::uint8_t next_log_row_ = 1;
  std::optional<ScreenBuffer> taken_;
  std::uint64_t taken_at_ns_ = 0;
};

}  // namespace dralvo
