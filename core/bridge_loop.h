// The bridge's loop: frames from its source, each decoded once, through the farm state to
// its outputs: the broker (frames, the stale flags, the alarms, the screen for the page,
// the status), the recording, the metrics and the journal. The outputs are small
// interfaces, so that a test drives the loop with fakes; the broker and the metrics
// implement them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/farm_state.h"
#include "core/frame_recorder.h"
#include "core/line_frame_source.h"
#include "core/screen_copy.h"
#include "devices/frame_source.h"
#include "protocol/frame.h"

namespace dralvo {

// What the bridge publishes (broker/bridge_publisher.h says how); never waits.
class BridgeOutlet {
 public:
  virtual ~BridgeOutlet() = default;
  virtual void PublishFrame(const Frame& frame) = 0;
  // A slot's stale flag, when it changes: turning stale is published alone, turning
  // current again with the frame that ends it.
  virtual void SetStale(int slot, bool stale) = 0;
  virtual void PublishAlarms(const std::vector<Alarm>& alarms) = 0;  // when they changed
  // An alarm event (raised, cleared, unwatched, chattering, steady).
  virtual void PublishAlarmEvent(const FarmEvent& event) = 0;
  virtual void PublishScreen(std::string payload) = 0;  // screens/screen_encoding.h
  virtual void SetLineUp(bool up) = 0;                  // the status: online or serial-lost
};

// What the metrics take.
class BridgeGauges {
 public:
  virtual ~BridgeGauges() = default;
  virtual void Observe(const Frame& frame) = 0;     // every frame, as it is published
  virtual void Update(const FarmState& state) = 0;  // after each round
  virtual void SetSerialUp(bool up) = 0;
};

// What hands the farm state's events to a person (notify/alarm_command.h); never waits.
class BridgeNotifier {
 public:
  virtual ~BridgeNotifier() = default;
  virtual void Notify(const FarmEvent& event, const FarmState& state) = 0;  // each event
  // After each round's events: what no event says (the frames back after a silence).
  virtual void AfterRound(const FarmState& state) = 0;
};

// The line's events as words for LineFrameSource: each goes to `state` as data, and the
// source keeps no sentence of its own for it.
LineFrameSource::EventWords LineEventsInto(FarmState& state);

class BridgeLoop {
 public:
  struct Parts {
    FrameSource& source;
    FarmState& state;
    BridgeOutlet& outlet;
    FrameRecorder* recorder = nullptr;
    BridgeGauges* gauges = nullptr;
    BridgeNotifier* notifier = nullptr;
    std::function<void(std::string_view)> journal;  // one line each, printable
    std::function<bool()> line_lost;                // the serial line is lost
    SourceClock& clock = SystemClock();             // the screen's times, the log's words
  };
  explicit BridgeLoop(Parts parts);

  // The monotonic time by which Round must run even if the source stays quiet: the
  // source's deadline, the screen's next copy, the state's next check.
  std::optional<std::uint64_t> DeadlineNs() const;
  // One round after a wait: the source served at `now_ns`, every frame and event it has
  // through the state to the outputs, in their order, then the state checked and the
  // status, the metrics and the screen brought up to date.
  void Round(std::uint64_t now_ns);
  const ScreenCopy& screen() const { return screen_; }

 private:
  void Tell();  // the state's events and looks to the outputs

  Parts parts_;
  ScreenCopy screen_;
  std::vector<Alarm> published_alarms_;
};

// Rounds until `stop_fd` is readable (true) or a wait fails (false, journaled).
bool RunBridgeLoop(BridgeLoop& loop, FrameSource& source, int stop_fd,
                   const std::function<void(std::string_view)>& journal);

}  // namespace dralvo
