// Where the control loop's frames come from: a serial line cut into frames by its silences,
// or a broker that hands them over whole. The waits keep a source served whatever the loop
// is doing (help screen open, a click held, output pending), so nothing piles up unframed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dralvo {

struct ReceivedFrame {
  std::string bytes;        // exactly as received, at most 255
  std::int64_t arrival_ms;  // wall clock (ms since the epoch) when its first byte arrived
  // A frame that came live through a broker: how long after its time it reached us. None
  // for a line's frames (taken as they come) and for a broker's retained ones.
  std::optional<std::int64_t> late_ms = std::nullopt;
  // CLOCK_MONOTONIC (ns) when it reached us: its age counts from here, whatever the wall
  // clock does.
  std::uint64_t received_ns = 0;
  // How old it was then by our wall clock (our time less its time): about 0 for a line's
  // frame, negative for one dated ahead of our clock.
  std::int64_t age_ms = 0;
};

// What the far end of a source (a bridge) keeps of an alarm: acknowledged, shelved, or no
// longer shelved. Outside input: `kind` and `by` are as the far end gave them.
struct AlarmNews {
  enum class What : std::uint8_t { kAcknowledged, kShelved, kUnshelved };
  What what = What::kAcknowledged;
  std::string kind;  // as the broker names it: "breaker", "temperature_high", ...
  int channel = 0;
  std::int64_t since_ms = 0;  // kAcknowledged: the time of the frame that raised it
  std::string by;
  std::int64_t time_ms = 0;   // kAcknowledged: when (wall clock)
  std::int64_t until_ms = 0;  // kShelved: until when (wall clock)
};

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // A descriptor that is readable when Service has something to do; -1 while there is none.
  // Asked anew at every wait.
  virtual int WaitFd() = 0;
  // Monotonic time (CLOCK_MONOTONIC, ns) by which Service must run even if WaitFd stays
  // quiet: a frame's silence to watch out, a retry to make. Nothing when only input matters.
  virtual std::optional<std::uint64_t> ServiceDeadlineNs() = 0;
  // Takes what is waiting and completes what can be completed; never blocks, never throws.
  // `now_ns` is read before the call: a source that finds nothing waiting knows it was
  // empty at least that late.
  virtual void Service(std::uint64_t now_ns) = 0;
  // The oldest completed frame not yet taken. Completed frames are kept in order, the
  // newest few dozen of them.
  virtual std::optional<ReceivedFrame> TakeFrame() = 0;
  // A note for the log window about the source itself (lost, back), oldest first, each
  // once; empty when there is none.
  virtual std::string TakeEvent() = 0;
  // A frame or a note waits to be taken: the loop's wait for any input ends. A service that
  // only read bytes into an open frame is no news, and the loop sleeps on.
  virtual bool HasNews() { return true; }
  // False while no frame can come: the line lost, the broker lost, the bridge offline or
  // without its line. Every value shown is then stale at once.
  virtual bool CanDeliver() { return true; }
  // The far end's news of its alarms, oldest first; none when there is none (and from a
  // source with no far end).
  virtual std::optional<AlarmNews> TakeAlarmNews() { return std::nullopt; }
  // A person acknowledged the alarm of `kind` (as AlarmNews names it) on `channel` here:
  // true when the far end keeps it (its news tells it back); false when the monitor keeps
  // it itself. Never waits.
  virtual bool Acknowledge(std::string_view kind, int channel) {
    (void)kind;
    (void)channel;
    return false;
  }
};

}  // namespace dralvo
