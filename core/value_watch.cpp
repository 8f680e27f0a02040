/*
 * Turns decoded frames into alarms, staleness marks and notes. OnFrame dates the frame's slot and
 * compares its fields with the flags and limits, raising or clearing alarms through Flag and
 * Climate. Check, driven by the clock, decides which slots are stale and whether the whole source
 * is silent. Both leave their results in queues and a changed-slot mask that the Take methods
 * drain. OnFrame does not touch a slot's stale mark, so Check has to run after it for the slot to
 * become current again.
 */
#include "core/value_watch.h"

#include <algorithm>
#include <utility>

#include "protocol/catalogue.h"
#include "screens/clock_display.h"
#include "screens/layout.h"

namespace dralvo {

namespace {

struct FlagWords {
  AlarmKind kind;
  const char* words;
};
constexpr FlagWords kFlagWords[] = {
    {AlarmKind::kBreaker, "breaker error"},
    {AlarmKind::kLowPressure, "low water pressure"},
    {AlarmKind::kHighPressure, "high water pressure"},
};

// Covers the flag alarms only; Climate builds the words for temperature and humidity itself.
const char* FlagWordsOf(AlarmKind kind) {
  for (const FlagWords& f : kFlagWords)
    if (f.kind == kind) return f.words;
  return "";
}

bool IsTemperature(AlarmKind kind) {
  return kind == AlarmKind::kTemperatureHigh || kind == AlarmKind::kTemperatureLow;
}

// "31 °C" or "humidity 97%": a climate value as the notes give it.
std::string Quantity(AlarmKind kind, int value) {
  if (IsTemperature(kind)) return std::to_string(value) + " " + layout::kDegreeSign + "C";
  return std::to_string(value) + "%";
}

}  // namespace

std::string_view AlarmKindName(AlarmKind kind) {
  switch (kind) {
    case AlarmKind::kBreaker: return "breaker";
    case AlarmKind::kLowPressure: return "low_pressure";
    case AlarmKind::kHighPressure: return "high_pressure";
    case AlarmKind::kTemperatureHigh: return "temperature_high";
    case AlarmKind::kTemperatureLow: return "temperature_low";
    case AlarmKind::kHumidityHigh: return "humidity_high";
    // Leaves the switch so that the function ends in a return for every path, and with no default
    // the compiler can warn about a kind added later.
    case AlarmKind::kHumidityLow: break;
  }
  return "humidity_low";
}

std::string SlotName(int slot) {
  if (slot == 0) return "External channel";
  if (slot == kMeterSlot) return "Meter";
  return "Room " + std::to_string(slot);
}

ValueWatch::ValueWatch(Settings settings, SourceClock& clock)
    : settings_(settings), clock_(clock) {}

std::int64_t ValueWatch::NowMs() const { return clock_.WallNs() / 1000000; }

std::int64_t ValueWatch::LimitMs(int slot) const {
  return slot == kMeterSlot ? settings_.meter_stale_after_ms : settings_.stale_after_ms;
}

std::string ValueWatch::Hms(std::int64_t ms) const {
  return HoursMinutesSeconds(clock_.LocalTime(ms));
}

// Whole days are counted, rounded down: 47 hours give "1 day ago", 23 hours the time of day. A
// frame dated ahead of the clock gives zero or less and also shows its time. A slot never heard
// still has time 0, so ask Heard first.
std::string ValueWatch::WhenCame(int slot) const {
  constexpr std::int64_t kDayMs = 24ll * 3600 * 1000;
  const std::int64_t ms = slots_[Index(slot)].last_ms;
  const std::int64_t days = (NowMs() - ms) / kDayMs;
  if (days <= 0) return Hms(ms);
  return std::to_string(days) + (days == 1 ? " day ago" : " days ago");
}

// With kMaxNotes waiting, the oldest is dropped to make room. An alarm's text survives that in its
// AlarmEvent, which holds its own copy.
void ValueWatch::Note(std::string text) {
  // Nobody takes them while the help screen is open: the latest are kept.
  if (notes_.size() >= kMaxNotes) notes_.pop_front();
  notes_.push_back(std::move(text));
}

std::string ValueWatch::TakeNote() {
  if (notes_.empty()) return {};
  // Moved out before pop_front, which destroys the element.
  std::string note = std::move(notes_.front());
  notes_.pop_front();
  return note;
}

unsigned ValueWatch::TakeNewAlarms() { return std::exchange(new_alarms_, 0u); }

std::vector<AlarmEvent> ValueWatch::TakeAlarmEvents() { return std::exchange(events_, {}); }

std::uint32_t ValueWatch::TakeChangedSlots() { return std::exchange(changed_, 0u); }

void ValueWatch::OnFrame(const Frame& frame, std::optional<std::int64_t> late_ms) {
  const std::int64_t ms = frame.arrival_ms;
  // Frames of every kind count here, even those without a slot, so Check sees the source as alive.
  // The maximum keeps an older frame from moving the time back.
  newest_ms_ = newest_ms_ ? std::max(*newest_ms_, ms) : ms;
  if (late_ms) {
    // Two thresholds keep a delay near the limit from repeating the notes: with a limit of 10000
    // ms the first note comes at 10001, the second only at 5000 or less.
    if (!late_told_ && *late_ms > settings_.late_after_ms) {
      Note("Frames arrive late: " + std::to_string(*late_ms / 1000) + " s after their time");
      late_told_ = true;
    } else if (late_told_ && *late_ms <= settings_.late_after_ms / 2) {
      Note("Frames on time again");
      late_told_ = false;
    }
  }

  const std::optional<int> slot = ValueSlot(frame);
  if (!slot) return;
  Slot& s = slots_[Index(*slot)];
  // An older frame than the one shown (a broker's retained copy seen again) changes nothing,
  // unless the one shown was dated by a clock far ahead.
  if (s.heard && ms < s.last_ms && s.last_ms <= NowMs() + kClockAheadToleranceMs) return;
  // Only a strictly newer frame lifts the mark Check set while nothing could come; the same frame
  // seen again proves nothing new.
  if (s.heard && ms > s.last_ms) s.forced = false;
  s.heard = true;
  s.last_ms = ms;
  changed_ |= 1u << *slot;
  if (!frame.channel) return;

  const ChannelFields& f = *frame.channel;
  const int channel = f.channel;
  Flag(AlarmKind::kBreaker, channel, f.breaker, ms);
  if (channel == 0) {
    Flag(AlarmKind::kLowPressure, channel, f.low_pressure, ms);
    Flag(AlarmKind::kHighPressure, channel, f.high_pressure, ms);
    return;
  }
  // Kept in the slot so that a frame without a mode is judged by the last one known.
  if (f.operation_mode) s.mode = f.operation_mode;
  const ClimateLimits* limits = s.mode ? settings_.LimitsFor(channel, *s.mode) : nullptr;
  const ClimateLimits none;
  const ClimateLimits& l = limits ? *limits : none;
  Climate(AlarmKind::kTemperatureHigh, AlarmKind::kTemperatureLow, channel, f.temperature,
          l.temperature, settings_.temperature_hysteresis, ms);
  Climate(AlarmKind::kHumidityHigh, AlarmKind::kHumidityLow, channel, f.humidity, l.humidity,
          settings_.humidity_hysteresis, ms);
}

// The pointer goes into alarms_, so a later Raise or Clear may invalidate it.
const Alarm* ValueWatch::Find(AlarmKind kind, int channel) const {
  for (const Alarm& a : alarms_)
    if (a.kind == kind && a.channel == channel) return &a;
  return nullptr;
}

// Callers check Find first, which keeps at most one active alarm per kind and channel. The event
// copies the text before Note takes it by move.
void ValueWatch::Raise(Alarm alarm, std::string text, std::int64_t ms) {
  alarms_.push_back(alarm);
  events_.push_back(AlarmEvent{true, alarm, alarm.value, ms, text});
  Note(std::move(text));
  ++new_alarms_;
  changed_ |= 1u << alarm.channel;
}

void ValueWatch::Clear(AlarmKind kind, int channel, int value, std::string text, std::int64_t ms) {
  const auto it = std::find_if(alarms_.begin(), alarms_.end(), [&](const Alarm& a) {
    return a.kind == kind && a.channel == channel;
  });
  if (it == alarms_.end()) return;
  // The event copies the alarm before erase invalidates the iterator.
  events_.push_back(AlarmEvent{false, *it, value, ms, text});
  alarms_.erase(it);
  Note(std::move(text));
  changed_ |= 1u << channel;
}

void ValueWatch::Flag(AlarmKind kind, int channel, std::optional<std::uint8_t> field,
                      std::int64_t ms) {
  // The screen shows 0 or 1 for the values 0 to 3 only; any other keeps the cell as it was,
  // and so the alarm.
  const std::optional<bool> state = field ? FlagState(*field) : std::nullopt;
  if (!state) return;
  const bool on = *state;
  const std::string what = SlotName(channel) + ": " + FlagWordsOf(kind);
  // Acts on changes only: a flag that stays 1 over ten frames gives one alarm and one note.
  if (on && !Find(kind, channel)) {
    Raise(Alarm{kind, channel, 1, std::nullopt, ms}, what, ms);
  } else if (!on && Find(kind, channel)) {
    Clear(kind, channel, 0, what + " cleared", ms);
  }
}

void ValueWatch::Climate(AlarmKind high, AlarmKind low, int channel,
                         std::optional<std::uint8_t> field, const std::optional<Limits>& limits,
                         int hysteresis, std::int64_t ms) {
  if (!field) return;
  const int value = *field;
  const std::string room = SlotName(channel) + ": ";
  const std::string quantity = IsTemperature(high) ? "temperature" : "humidity";
  if (!limits) {
    // A phase without limits for it (or an unknown one): nothing to be outside of.
    for (const AlarmKind kind : {high, low}) {
      if (Find(kind, channel))
        Clear(kind, channel, value, room + quantity + " not watched in this phase", ms);
    }
    return;
  }
  // An alarm ends only once the value is back inside by the hysteresis.
  if (Find(high, channel) && value <= limits->high - hysteresis)
    Clear(high, channel, value, room + quantity + " in range", ms);
  if (Find(low, channel) && value >= limits->low + hysteresis)
    Clear(low, channel, value, room + quantity + " in range", ms);
  // An alarm still standing blocks a new one, and keeps the value that raised it. With a high
  // limit of 30 and a hysteresis of 2, 31 raises, 29 changes nothing and 28 clears. A fall from 31
  // to below the low limit clears the high alarm above and raises the low one in the same call.
  if (Find(high, channel) || Find(low, channel)) return;
  const std::string prefix = IsTemperature(high) ? room : room + "humidity ";
  // The limits themselves are in range: 30 under a high limit of 30 raises nothing.
  if (value > limits->high) {
    Raise(Alarm{high, channel, value, limits->high, ms},
          prefix + Quantity(high, value) + " above " + Quantity(high, limits->high), ms);
  } else if (value < limits->low) {
    Raise(Alarm{low, channel, value, limits->low, ms},
          prefix + Quantity(low, value) + " below " + Quantity(low, limits->low), ms);
  }
}

void ValueWatch::Check(bool can_deliver) {
  const std::int64_t now = NowMs();
  // Never longer than a channel's own limit, so the silence is recognised before its channels turn
  // stale and they share one note.
  const std::int64_t silence = std::min(kSourceSilenceMs, settings_.stale_after_ms);
  // The mark outlasts the outage: a slot stays stale after delivery resumes until its own newer
  // frame comes.
  if (!can_deliver) {
    for (Slot& s : slots_) s.forced = s.forced || s.heard;
  }
  const bool outage = !can_deliver || (newest_ms_ && now - *newest_ms_ >= silence);
  if (outage) {
    outage_ = true;
    outage_end_ms_.reset();
  } else if (outage_) {
    outage_ = false;
    // Lets the next outage give its note again.
    outage_told_ = false;
    outage_end_ms_ = now;
  }

  bool stale_together = false;
  for (int slot = 0; slot < kSlots; ++slot) {
    Slot& s = slots_[Index(slot)];
    if (!s.heard) continue;
    // Strictly greater: a slot exactly at its limit is still current, which NextCheckMs relies on.
    const bool stale = s.forced || now - s.last_ms > LimitMs(slot);
    if (stale && !s.stale) {
      s.stale = true;
      changed_ |= 1u << slot;
      if (outage_) {
        // The whole source fell silent: one note for all, below.
        stale_together = true;
        s.told = false;
      } else {
        s.told = true;
        Note(SlotName(slot) + ": no frame since " + Hms(s.last_ms));
      }
    } else if (!stale && s.stale) {
      s.stale = false;
      changed_ |= 1u << slot;
      // A slot covered only by the shared note comes back without a note of its own.
      if (s.told) Note(SlotName(slot) + ": frames again");
      s.told = false;
    } else if (s.stale && !s.told && !outage_ && outage_end_ms_ &&
               now - *outage_end_ms_ > LimitMs(slot)) {
      // Frames came back after the silence, but not for this one.
      s.told = true;
      Note(SlotName(slot) + ": no frame since " + Hms(s.last_ms));
    }
  }
  // Slots may turn stale in different calls during one outage; the flag holds them to a single
  // note.
  if (stale_together && !outage_told_) {
    outage_told_ = true;
    Note("Values stale: no frame since " + Hms(newest_ms_.value_or(now)));
  }
}

std::optional<std::int64_t> ValueWatch::NextCheckMs() const {
  std::optional<std::int64_t> next;
  auto consider = [&next](std::int64_t at) { next = next ? std::min(*next, at) : at; };
  for (int slot = 0; slot < kSlots; ++slot) {
    const Slot& s = slots_[Index(slot)];
    if (!s.heard) continue;
    // One more millisecond, since Check wants the age above the limit: a frame at 1000 with a
    // limit of 300000 gives 301001.
    if (!s.stale) consider(s.last_ms + LimitMs(slot) + 1);
    // For slots that went stale in an outage and get a fresh limit, counted from its end, before
    // their own note.
    if (s.stale && !s.told && outage_end_ms_) consider(*outage_end_ms_ + LimitMs(slot) + 1);
  }
  // No extra millisecond here, because Check takes a gap equal to the silence as an outage.
  if (newest_ms_ && !outage_)
    consider(*newest_ms_ + std::min(kSourceSilenceMs, settings_.stale_after_ms));
  return next;
}

}  // namespace dralvo
