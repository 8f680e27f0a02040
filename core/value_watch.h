// The age and the rightness of every value: for each channel (0-8) and the meter, when its
// last frame came and whether that is too long ago (stale); for what the controller reports
// as an error (breakers, water pressure) and for each room's climate outside the farm's
// limits, the alarms. It tells each change once, as a note for the log window and the
// recording, and keeps the active alarms as data for the broker. The monitor and the
// bridge run the same watch over the same frames, so both tell the same.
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
// "breaker", "low_pressure", "high_pressure", "temperature_high", ...: the broker's words.
std::string_view AlarmKindName(AlarmKind kind);

struct Alarm {
  AlarmKind kind = AlarmKind::kBreaker;
  int channel = 0;
  int value = 0;              // what raised it: the flag (1), or the temperature or humidity
  std::optional<int> limit;   // the limit it crossed; none for a flag
  std::int64_t since_ms = 0;  // the time of the frame that raised it
  friend bool operator==(const Alarm&, const Alarm&) = default;
};

// An alarm raised or cleared, as the broker's event says it.
struct AlarmEvent {
  bool raised = true;
  Alarm alarm;
  int value = 0;             // the value now (what cleared it, for a clearing)
  std::int64_t time_ms = 0;  // the frame's time
  std::string text;          // the note, as the log window shows it
};

class ValueWatch {
 public:
  // Before it is taken for a silence of the whole source rather than of a channel: then a
  // single note tells that the values are stale, not one for each channel.
  static constexpr std::int64_t kSourceSilenceMs = 60 * 1000;
  static constexpr std::size_t kMaxNotes = 32;

  explicit ValueWatch(Settings settings = {}, SourceClock& clock = SystemClock());

  // A frame taken: the time of its slot, its alarms, and how late it came.
  void OnFrame(const Frame& frame, std::optional<std::int64_t> late_ms = std::nullopt);
  // Staleness, on every tick of the clock and after frames: a value is stale once its last
  // frame is older than its limit, and at once while `can_deliver` is false (nothing can
  // come); it is current again with its next frame.
  void Check(bool can_deliver);

  // The next note (oldest first, each once), empty when there is none. Texts are screen
  // text: the degree sign is code page 437's.
  std::string TakeNote();
  // Alarms raised since the last call, for the bell.
  unsigned TakeNewAlarms();
  // The alarms raised and cleared since the last call, oldest first.
  std::vector<AlarmEvent> TakeAlarmEvents();
  // Slots whose look may have changed since the last call (a frame, stale or current,
  // an alarm raised or cleared): bit `slot`.
  std::uint32_t TakeChangedSlots();

  const std::vector<Alarm>& Alarms() const { return alarms_; }  // active, oldest first
  bool Heard(int slot) const { return slots_[Index(slot)].heard; }
  bool Stale(int slot) const { return slots_[Index(slot)].stale; }
  std::int64_t LastFrameMs(int slot) const { return slots_[Index(slot)].last_ms; }
  // When the slot's last frame came, for the pointer's hint: "14:02:11", or "3 days ago"
  // once a day has passed since.
  std::string WhenCame(int slot) const;
  // The wall-clock time (ms) by which Check must run next to see a value turn stale on
  // time; none while nothing can turn stale by its age. The monitor's clock ticks every
  // second anyway; a program without one (the bridge) waits for this.
  std::optional<std::int64_t> NextCheckMs() const;
  const Settings& settings() const { return settings_; }
  std::int64_t NowMs() const;

 private:
  struct Slot {
    bool heard = false;
    std::int64_t last_ms = 0;
    bool stale = false;
    bool forced = false;               // stale because nothing could come; a newer frame ends it
    bool told = false;                 // its own "no frame since" note was given
    std::optional<std::uint8_t> mode;  // a room's last operation mode
  };
  static std::size_t Index(int slot) { return static_cast<std::size_t>(slot); }
  std::int64_t LimitMs(int slot) const;
  void Note(std::string text);
  std::string Hms(std::int64_t ms) const;

  void Flag(AlarmKind kind, int channel, std::optional<std::uint8_t> field, std::int64_t ms);
  void Climate(AlarmKind high, AlarmKind low, int channel, std::optional<std::uint8_t> field,
               const std::optional<Limits>& limits, int hysteresis, std::int64_t ms);
  const Alarm* Find(AlarmKind kind, int channel) const;
  void Raise(Alarm alarm, std::string text, std::int64_t ms);
  void Clear(AlarmKind kind, int channel, int value, std::string text, std::int64_t ms);

  Settings settings_;
  SourceClock& clock_;
  std::array<Slot, kSlots> slots_{};
  std::optional<std::int64_t> newest_ms_;  // the newest frame of any kind
  bool outage_ = false;                    // the whole source is silent, or nothing can come
  bool outage_told_ = false;               // ... and its one note was given
  std::optional<std::int64_t> outage_end_ms_;
  bool late_told_ = false;
  std::vector<Alarm> alarms_;
  std::vector<AlarmEvent> events_;
  std::deque<std::string> notes_;
  unsigned new_alarms_ = 0;
  std::uint32_t changed_ = 0;
};

// "Room 3", "External channel", "Meter": how the notes name a slot.
std::string SlotName(int slot);

}  // namespace dralvo
