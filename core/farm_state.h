// The farm as the frames tell it, kept once: for each slot (channels 0-8 and the meter) its
// last decoded frame, when it reached us (monotonic) and its time (wall clock, for what is
// shown, published and recorded), whether it is stale; the active alarms; a frame sequence
// number. Updated once per decoded frame and on every tick; every view is made from it (the
// monitor's screen, the bridge's screen copy, the channel and meter JSON, the alarms topic,
// the metrics). Its changes are typed events, each worded by the output that tells it: the
// monitor's log words here (LogWords), the bridge's journal beside them (JournalWords), the
// page's in the page.
//
// Ages are on the monotonic clock only: a step of the wall clock shows in the next time
// stamp, never in an age.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/line_frame_source.h"
#include "core/settings.h"
#include "devices/frame_source.h"
#include "devices/serial.h"
#include "protocol/frame.h"

namespace dralvo {

enum class AlarmKind : std::uint8_t {
  kBreaker,          // BE, the external channel's or a room's
  kLowPressure,      // LP, the external channel's
  kHighPressure,     // HP, the external channel's
  kTemperatureHigh,  // a room's temperature above its limit, and the three below
  kTemperatureLow,
  kHumidityHigh,
  kHumidityLow,
};
inline constexpr int kAlarmKinds = 7;
// "breaker", "low_pressure", "high_pressure", "temperature_high", ...: the broker's and the
// metrics' words.
std::string_view AlarmKindName(AlarmKind kind);

struct Alarm {
  AlarmKind kind = AlarmKind::kBreaker;
  int channel = 0;
  int value = 0;              // what raised it: the flag (1), or the temperature or humidity
  std::optional<int> limit;   // the limit it crossed; none for a flag
  std::int64_t since_ms = 0;  // the time (wall clock) of the frame that raised it
  friend bool operator==(const Alarm&, const Alarm&) = default;
};

// What changed, as data; each output words it (LogWords, JournalWords, the page its own).
enum class FarmEventKind : std::uint8_t {
  kAlarmRaised,      // `alarm`; a jump across the range also ends `ended` (the opposite one)
  kAlarmCleared,     // `alarm`, `value` back inside its limit by the hysteresis
  kAlarmUnwatched,   // `alarm` ended: the room's phase has no limits for it
  kChattering,       // `alarm` (its kind and channel) changes too often: told once until
                     // it has been steady for kSteadyMs; the cells still follow every frame
  kSteady,           // ... steady again: `alarm` is the state it settled in, `value` 1 if
                     // active
  kStale,            // `slot`: no frame since `time_ms`
  kFresh,            // `slot`: frames again
  kSourceSilent,     // every value stale together: no frame since `time_ms` (one for all)
  kLate,             // live frames come `seconds` after their time
  kOnTime,           // ... no longer
  kAhead,            // frames are dated `seconds` ahead of this clock: counted from arrival
  kLine,             // the serial line's own event (`line`: lost, still lost, back)
  kSourceNote,       // a source's or recording's own sentence (`text`), as it gave it
  kAcknowledged,     // `alarm` acknowledged by `by` at `time_ms` (wall clock); `value` 1 if
                     // still active, 0 if it had cleared (it leaves the list then)
  kShelved,          // `alarm` shelved by `by` until `until_ms` (wall clock): no bell, no
                     // notification until then; it still shows
  kUnshelved,        // `alarm`'s shelving ended (its time came, or it left the list)
};

struct FarmEvent {
  FarmEventKind kind = FarmEventKind::kSourceNote;
  int slot = -1;                  // kStale, kFresh; the alarm's channel for alarm events
  Alarm alarm;                    // the alarm events
  std::optional<Alarm> ended;     // kAlarmRaised across the range
  int value = 0;                  // the value now (kAlarmCleared, kAlarmUnwatched, kSteady)
  std::int64_t time_ms = 0;       // wall clock: the frame's time, or the last frame's
  std::int64_t seconds = 0;       // kLate, kAhead
  std::optional<SerialLineEvent> line;  // kLine
  std::string text;               // kSourceNote
  std::string by;                 // kAcknowledged, kShelved: who (outside input: Printable
                                  // wherever shown)
  std::int64_t until_ms = 0;      // kShelved: wall clock
  std::uint64_t sequence = 0;     // the frame sequence number when it happened
  bool bell = false;              // a new alarm (or a chattering one, once): the bell rings
};

// A slot as the last frame for it left it.
struct SlotState {
  bool heard = false;
  Frame frame;                    // the last decoded frame; frame.arrival_ms its wall time
  // Monotonic (ns): when it was made, by its age on arrival; before the clock's zero for a
  // frame older than the machine's uptime.
  std::int64_t born_ns = 0;
  bool stale = false;
  bool forced = false;            // stale because nothing could come; a newer frame ends it
  bool dated_ahead = false;       // its time was ahead of our clock: it orders nothing
};

// How a frame reached us, beside what it is.
struct FrameArrival {
  std::uint64_t received_ns = 0;          // monotonic, when it reached us
  std::int64_t age_ms = 0;                // by our wall clock then; negative: dated ahead
  std::optional<std::int64_t> late_ms;    // a live frame from a broker: how late it came
};
// From what a source handed over.
FrameArrival ArrivalOf(const ReceivedFrame& frame);

class FarmState {
 public:
  // A source silent this long, or half the shortest stale limit if that is shorter, is
  // silent as a whole rather than channel by channel: then a single event tells that the
  // values are stale, not one for each channel.
  static constexpr std::int64_t kSourceSilenceMs = 60 * 1000;
  // An alarm that changes state more often than kChatterChanges times in kChatterWindowMs
  // is chattering; it is steady again once unchanged for kSteadyMs.
  static constexpr int kChatterChanges = 3;
  static constexpr std::int64_t kChatterWindowMs = 60 * 1000;
  static constexpr std::int64_t kSteadyMs = 60 * 1000;
  static constexpr std::size_t kMaxEvents = 64;

  explicit FarmState(Settings settings = {}, SourceClock& clock = SystemClock());

  // A decoded frame: its slot, its alarms, how it came.
  void OnFrame(const Frame& frame, const FrameArrival& arrival);
  // A source's event, kept in order with the frames' events.
  void OnLineEvent(const SerialLineEvent& event);
  void OnSourceNote(std::string text);
  // Staleness, on every tick and after frames: a value is stale once its last frame is
  // older than its limit (monotonic), and at once while `can_deliver` is false.
  void Check(bool can_deliver);

  // The events since the last call, oldest first.
  std::vector<FarmEvent> TakeEvents();
  // Slots whose look may have changed since the last call: bit `slot`.
  std::uint32_t TakeChangedSlots();

  const SlotState& Slot(int slot) const { return slots_[Index(slot)]; }
  bool Heard(int slot) const { return Slot(slot).heard; }
  bool Stale(int slot) const { return Slot(slot).stale; }
  const std::vector<Alarm>& Alarms() const { return alarms_; }  // active, oldest first
  std::uint64_t Sequence() const { return sequence_; }           // frames taken so far
  // The newest frame's time (wall clock) of any slot; none before the first.
  std::optional<std::int64_t> LastFrameMs() const { return last_frame_ms_; }
  // When the slot's last frame came, for the pointer's hint: "14:02:11", or "3 days ago"
  // once a day has passed since (by its age).
  std::string WhenCame(int slot) const;
  // The monotonic time (ns) by which Check must run next to see a change on time; none
  // while nothing can change by age alone.
  std::optional<std::uint64_t> NextCheckNs() const;
  const Settings& settings() const { return settings_; }

 private:
  static std::size_t Index(int slot) { return static_cast<std::size_t>(slot); }
  struct Chatter {
    std::deque<std::int64_t> changes_ns;  // monotonic times of its recent changes
    bool chattering = false;
    std::int64_t last_change_ns = 0;
  };
  std::int64_t LimitMs(int slot) const;
  std::int64_t NowNs() const;  // monotonic
  void Add(FarmEvent event);
  void Flag(AlarmKind kind, int channel, std::optional<std::uint8_t> field, std::int64_t ms);
  void Climate(AlarmKind high, AlarmKind low, int channel, std::optional<std::uint8_t> field,
               const std::optional<Limits>& limits, int hysteresis, std::int64_t ms);
  const Alarm* Find(AlarmKind kind, int channel) const;
  // The change told, or folded into a chattering alarm's one event.
  bool Changed(AlarmKind kind, int channel);
  void Raise(Alarm alarm, std::optional<Alarm> ended);
  void Clear(AlarmKind kind, int channel, int value, FarmEventKind how, std::int64_t ms);

  Settings settings_;
  SourceClock& clock_;
  std::array<SlotState, kSlots> slots_{};
  std::array<bool, kSlots> told_{};                  // its own kStale was given
  std::array<std::optional<std::uint8_t>, kSlots> mode_{};  // a room's last operation mode
  std::array<Chatter, kChannels * kAlarmKinds> chatter_{};
  std::uint64_t sequence_ = 0;
  std::optional<std::int64_t> last_frame_ms_;
  std::optional<std::int64_t> newest_born_ns_;  // of any frame: the source's silence
  bool outage_ = false;
  bool outage_told_ = false;
  std::optional<std::int64_t> outage_end_ns_;
  bool late_told_ = false;
  bool ahead_told_ = false;
  std::vector<Alarm> alarms_;
  std::vector<FarmEvent> events_;
  std::uint32_t changed_ = 0;
};


// The monitor's log words for an event (screen text: the degree sign is code page 437's,
// within a log row); empty for one the log does not tell.
std::string LogWords(const FarmEvent& event, SourceClock& clock = SystemClock());
// "shelved until 14:00 by NAME" (local time; `by` escaped): the hint's, the log's and the
// journal's words for a shelving.
std::string ShelvedWords(SourceClock& clock, std::int64_t until_ms, std::string_view by);
// The bridge's journal words (printable ASCII and UTF-8, the line's sentences whole).
std::string JournalWords(const FarmEvent& event, SourceClock& clock = SystemClock());

}  // namespace dralvo
