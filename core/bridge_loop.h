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

#include "core/farm_history.h"
#include "core/farm_state.h"
#include "core/frame_recorder.h"
#include "core/line_frame_source.h"
#include "core/screen_copy.h"
#include "core/screen_stream.h"
#include "devices/frame_source.h"
#include "protocol/frame.h"

namespace dralvo {

// A person's word on an alarm from outside (the broker's ack and shelve topics), checked.
struct AlarmRequest {
  enum class What : std::uint8_t { kAcknowledge, kShelve };
  What what = What::kAcknowledge;
  AlarmKind kind = AlarmKind::kBreaker;
  int channel = 0;
  std::string by;           // outside input: escaped wherever shown
  std::int64_t for_ms = 0;  // kShelve; 0 ends a shelving
  // Not empty: a message that is no such request, told in the journal in these words
  // (printable) and otherwise ignored.
  std::string refused;
};

// What the bridge publishes (broker/bridge_publisher.h says how); never waits.
class BridgeOutlet {
 public:
  virtual ~BridgeOutlet() = default;
  virtual void PublishFrame(const Frame& frame) = 0;
  // A slot's stale flag, when it changes: turning stale is published alone, turning
  // current again with the frame that ends it.
  virtual void SetStale(int slot, bool stale) = 0;
  // The list of alarms with their acknowledgements and shelvings, when it changed.
  virtual void PublishAlarms(const std::vector<AlarmEntry>& alarms) = 0;
  // An alarm event (raised, cleared, unwatched, chattering, steady).
  virtual void PublishAlarmEvent(const FarmEvent& event) = 0;
  // The whole screen or its changes (core/screen_stream.h).
  virtual void PublishScreen(ScreenUpdate update) = 0;
  virtual void SetLineUp(bool up) = 0;  // the status: online or serial-lost
  // The requests that came since the last call, oldest first; RequestFd is readable while
  // some wait (-1: none ever come).
  virtual std::vector<AlarmRequest> TakeRequests() { return {}; }
  virtual int RequestFd() { return -1; }
  // The farm's past, retained (BridgeHistory's payloads): a slot's last day and week, the
  // journal.
  virtual void PublishDay(int /*slot*/, std::string /*payload*/) {}
  virtual void PublishWeek(int /*slot*/, std::string /*payload*/) {}
  virtual void PublishJournal(std::string /*payload*/) {}
};

// The farm's past as the bridge keeps it (history/bridge_history.h says how): the monitor's
// history (every frame and event written to a store, OnPass after each round and at least
// every kRoundNs), and the forms of it the retained topics carry. Never throws.
class BridgeHistory : public FarmHistory {
 public:
  // The slot's last day (or week: `scale`) as its retained topic carries it; empty when it
  // cannot be read (told by TakeNote).
  // `limits`: the farm's limits of the slot's values in its phase now, carried with it.
  virtual std::string TrendPayload(int slot, std::int64_t now_ms, std::vector<TrendLimit> limits,
                                   TrendScale scale) = 0;
  // The last events as the journal topic carries them; none while unchanged since the last.
  virtual std::optional<std::string> TakeJournal() = 0;

  static constexpr std::uint64_t kRoundNs = 10'000'000'000;      // commits and retries
  static constexpr std::uint64_t kDayEveryNs = 300'000'000'000;    // the days published anew
  static constexpr std::uint64_t kWeekEveryNs = 3600'000'000'000;  // and the weeks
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
    BridgeHistory* history = nullptr;               // --history: the store
  };
  explicit BridgeLoop(Parts parts);

  // The monotonic time by which Round must run even if the source stays quiet: the
  // source's deadline, the screen's next copy or renewal, the state's next check.
  std::optional<std::uint64_t> DeadlineNs() const;
  // One round after a wait: the source served at `now_ns`, every frame and event it has
  // through the state to the outputs, in their order, then the state checked and the
  // status, the metrics and the screen brought up to date.
  void Round(std::uint64_t now_ns);
  // The last frames an earlier run left (on the broker), before the first round: shown and
  // kept in the state, stale until new frames come (nothing could come between the runs),
  // their alarms in force and published, but not told again: that run told them.
  void Resume(const std::vector<Frame>& kept);
  // At the end of the run: the whole screen published as it last was, should changes have
  // gone after the retained one, so that a page that comes later finds the last.
  void Finish();
  const ScreenCopy& screen() const { return screen_; }
  int RequestFd() const { return parts_.outlet.RequestFd(); }

 private:
  void Tell();  // the state's events and looks to the outputs
  void TakeRequests();                       // acknowledgements and shelvings into the state
  void KeepHistory(std::uint64_t now_ns);    // the store written, the retained past published
  void PublishScreen(std::uint64_t now_ns);  // the screen's changes, or the whole again

  Parts parts_;
  ScreenCopy screen_;
  ScreenStream stream_{RandomRunId()};
  std::vector<AlarmEntry> published_alarms_;
  std::uint64_t next_history_ns_ = 0;  // the history's next round (monotonic)
  std::uint64_t next_day_ns_ = 0;      // the days' next publish: at the first round
  std::uint64_t next_week_ns_ = 0;     // the weeks' likewise
};

// Rounds until `stop_fd` is readable (true) or a wait fails (false, journaled).
bool RunBridgeLoop(BridgeLoop& loop, FrameSource& source, int stop_fd,
                   const std::function<void(std::string_view)>& journal);

}  // namespace dralvo
