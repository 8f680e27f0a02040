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
  kAlarmRaised,     // `alarm`; a jump across the range also ends `ended` (the opposite one)
  kAlarmCleared,    // `alarm`, `value` back inside its limit by the hysteresis
  kAlarmUnwatched,  // `alarm` ended: the room's phase has no limits for it
  kChattering,      // `alarm` (its kind and channel) changes too often: told once until
                    // it has been steady for kSteadyMs; the cells still follow every frame
  kSteady,          // ... steady again: `alarm` is the state it settled in, `value` 1 if
                    // active
  kStale,           // `slot`: no frame since `time_ms`
  kFresh,           // `slot`: frames again
  kSourceSilent,    // every value stale together: no frame since `time_ms` (one for all)
  kLate,            // live frames come `seconds` after their time
  kOnTime,          // ... no longer
  kAhead,           // frames are dated `seconds` ahead of this clock: counted from arrival
  kLine,            // the serial line's own event (`line`: lost, still lost, back)
  kSourceNote,      // a source's or recording's own sentence (`text`), as it gave it
  kAcknowledged,    // `alarm` acknowledged by `by` at `time_ms` (wall clock); `value` 1 if
                    // still active, 0 if it had cleared (it leaves the list then)
  kShelved,         // `alarm` shelved by `by` until `until_ms` (wall clock): no bell, no
                    // notification until then; it still shows
  kUnshelved,       // `alarm`'s shelving ended (its time came, or it left the list)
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

// An alarm's place in the list of alarms (ISA-18.2's states; an alarm that is normal and
// acknowledged is not listed).
enum class AlarmState : std::uint8_t {
  kUnacknowledged,         // active, nobody has said they saw it: it calls (the bell)
  kAcknowledged,           // active, seen
  kClearedUnacknowledged,  // back to normal unseen: listed until acknowledged
};
// "active_unacknowledged", "active_acknowledged", "cleared_unacknowledged".
std::string_view AlarmStateName(AlarmState state);
// The kind AlarmKindName calls `name`; none for a name it has no kind for.
std::optional<AlarmKind> AlarmKindOfName(std::string_view name);

// A shelving: the alarm rings no bell and sends no notification until `until_ms`; it still
// shows.
struct Shelf {
  std::int64_t until_ms = 0;  // wall clock, as shown
  std::string by;             // outside input: escaped wherever shown
  friend bool operator==(const Shelf&, const Shelf&) = default;
};

// One alarm of the list, oldest first.
struct AlarmEntry {
  Alarm alarm;
  AlarmState state = AlarmState::kUnacknowledged;
  std::string acknowledged_by = {};  // empty until acknowledged; escaped wherever shown
  std::int64_t acknowledged_ms = 0;  // wall clock
  std::optional<Shelf> shelf = std::nullopt;
  friend bool operator==(const AlarmEntry&, const AlarmEntry&) = default;
};

// What an acknowledgement or a shelving found.
enum class AlarmAnswer : std::uint8_t {
  kDone,      // told as an event
  kAlready,   // it was so already: nothing changed
  kUnlisted,  // no such alarm in the list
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
  // The list: every active alarm and those cleared unacknowledged, oldest first.
  const std::vector<AlarmEntry>& AlarmList() const { return list_; }
  const AlarmEntry* Listed(AlarmKind kind, int channel) const;
  // True while an active alarm is unacknowledged and not shelved: the bell repeats.
  bool Calling() const;

  // A person saw the alarm (`by`: who, outside input, kept up to kMaxByBytes); at
  // `at_ms` (wall clock; none: now). An active one is acknowledged, a cleared one leaves
  // the list.
  AlarmAnswer Acknowledge(AlarmKind kind, int channel, std::string by,
                          std::optional<std::int64_t> at_ms = std::nullopt);
  // The alarm shelved for `for_ms` from now (0: the shelving ends now), by `by`. Only a
  // listed alarm is shelved; the shelving holds for its kind and channel until its time,
  // whatever the alarm does meanwhile, and ends by itself (kUnshelved, at Check).
  AlarmAnswer Shelve(AlarmKind kind, int channel, std::int64_t for_ms, std::string by);
  // What the bridge's list says of an alarm (a monitor on a broker): acknowledged by `by`
  // at `at_ms`, the alarm raised at `since_ms`; kept a while when the frame that raises it
  // has not come yet, and applied when it comes.
  void AcknowledgedElsewhere(AlarmKind kind, int channel, std::int64_t since_ms, std::string by,
                             std::int64_t at_ms);
  // ... shelved until `until_ms` (wall clock), or not shelved (none).
  void ShelvedElsewhere(AlarmKind kind, int channel, std::optional<Shelf> shelf);
  static constexpr std::size_t kMaxByBytes = 64;
  static constexpr std::size_t kMaxPendingAcks = 16;
  std::uint64_t Sequence() const { return sequence_; }           // frames taken so far
  // The newest frame's time (wall clock) of any slot; none before the first.
  std::optional<std::int64_t> LastFrameMs() const { return last_frame_ms_; }
  // The monotonic time (ns) the slot's last frame was made, by its age on arrival, and the
  // newest frame's of any kind: what ages count from. None before the first.
  std::optional<std::int64_t> BornNs(int slot) const {
    return Heard(slot) ? std::optional(Slot(slot).born_ns) : std::nullopt;
  }
  std::optional<std::int64_t> NewestBornNs() const { return newest_born_ns_; }
  std::int64_t NowNs() const;  // the state's monotonic clock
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
  struct Shelving {
    Shelf shelf;
    std::int64_t end_ns = 0;  // monotonic: a step of the wall clock moves no end
  };
  struct PendingAck {
    AlarmKind kind;
    int channel;
    std::int64_t since_ms;
    std::string by;
    std::int64_t at_ms;
  };
  std::size_t KindIndex(AlarmKind kind, int channel) const {
    return Index(channel) * kAlarmKinds + static_cast<std::size_t>(kind);
  }
  AlarmEntry* FindListed(AlarmKind kind, int channel);
  void Unlist(const Alarm& alarm);  // the alarm ended: out of the list once acknowledged
  void ListRaised(const Alarm& alarm);
  void SetShelf(AlarmKind kind, int channel, std::optional<Shelving> shelving, std::string by);
  void AddAlarmEvent(FarmEventKind kind, const Alarm& alarm, int value, std::string by,
                     std::int64_t time_ms, std::int64_t until_ms);
  std::vector<Alarm> alarms_;
  std::vector<AlarmEntry> list_;
  std::array<std::optional<Shelving>, kChannels * kAlarmKinds> shelves_{};
  std::deque<PendingAck> pending_acks_;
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
