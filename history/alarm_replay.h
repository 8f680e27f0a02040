// The alarms and silences of frames taken after the fact (a recording): the monitor's own
// farm state run on the frames' times, so an import journals what the monitor told then.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/settings.h"
#include "core/farm_state.h"
#include "history/store.h"
#include "protocol/frame.h"

namespace dralvo::history {

// The store's form of an alarm event of the farm state (raised, cleared, chattering,
// acknowledged and shelved, with by whom and until when): the one place that reads its
// events; none for the others.
std::optional<JournalEntry> JournalEntryOf(const FarmEvent& event);

class AlarmReplay {
 public:
  explicit AlarmReplay(Settings settings);
  ~AlarmReplay();

  // The journal events and silences up to and with `frame` (in time order), added to
  // `out`. A slot's stale span runs from when its values turned stale to the frame that
  // made them fresh; the whole source's ("silent") from its last frame to the next, when
  // that gap is longer than the watch's source silence.
  void Feed(const Frame& frame, Batch& out);
  // The recorder stopped (or started anew): the time since is no silence. Stale spans
  // still open end at the last frame.
  void EndRun(Batch& out);

 private:
  class ReplayClock;
  void Watch(std::int64_t now_ms, Batch& out);

  Settings settings_;
  std::unique_ptr<ReplayClock> clock_;
  std::unique_ptr<FarmState> watch_;
  std::array<std::optional<std::int64_t>, kSlots> stale_since_{};
  std::optional<std::int64_t> last_ms_;
};

}  // namespace dralvo::history
