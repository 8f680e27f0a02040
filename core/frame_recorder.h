// What the control loop hands to a recording: every frame it takes and its own notes. The
// platform behind it (recording/) keeps them in files; without one nothing is kept.
#pragma once

#include <string>
#include <string_view>

#include "protocol/frame.h"

namespace dralvo {

class FrameRecorder {
 public:
  virtual ~FrameRecorder() = default;
  // At every frame end, before the frame is shown. Never blocks on a failing store and
  // never throws: a failure becomes an event. An empty frame is not kept.
  virtual void Record(const Frame& frame) = 0;
  // In a pass without a frame: a recording that stopped gets its chance to try again.
  virtual void Retry() = 0;
  // One of the monitor's own notes (started, line lost, line back), kept with the time.
  virtual void Note(std::string_view text) = 0;
  // A line for the log window about the recording itself ("Recording stopped: ...",
  // "Recording again: ..."), oldest first, each once; empty when there is none.
  virtual std::string TakeEvent() = 0;
};

}  // namespace dralvo
