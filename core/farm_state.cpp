/*
 * Turns decoded frames, passing time and people's answers into one picture of the farm and a queue
 * of typed events. OnFrame updates a slot and hands its fields to Flag and Climate, which go
 * through Raise and Clear; Check does what no frame triggers, such as staleness and the end of a
 * shelving or a chattering spell. Two collections move together: alarms_ holds what is active now,
 * list_ adds those that ended unacknowledged. Changes leave through Add and the changed_ bits,
 * drained by TakeEvents and TakeChangedSlots, and LogWords or JournalWords put an event into text.
 * The caller has to run Check by the time NextCheckNs gives.
 */
#include "core/farm_state.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "core/line_notes.h"
#include "protocol/catalogue.h"
#include "protocol/text.h"
#include "screens/clock_display.h"
#include "screens/cp437.h"
#include "screens/layout.h"

namespace dralvo {

namespace {

// Settings and wall times are in milliseconds, the monotonic clock in nanoseconds; a limit is
// multiplied by this before it is compared with an age.
constexpr std::int64_t kNsPerMs = 1000000;

struct FlagWords {
  AlarmKind kind;
  const char* words;
};
// Only the on/off alarms are here. A kind missing from this table is worded as a climate value, so
// a new flag kind needs a row.
constexpr FlagWords kFlagWords[] = {
    {AlarmKind::kBreaker, "breaker error"},
    {AlarmKind::kLowPressure, "low water pressure"},
    {AlarmKind::kHighPressure, "high water pressure"},
};

// The null result doubles as the test for "not a flag": the wording functions branch on it before
// they treat the kind as temperature or humidity.
const char* FlagWordsOf(AlarmKind kind) {
  for (const FlagWords& f : kFlagWords)
    if (f.kind == kind) return f.words;
  return nullptr;
}

bool IsTemperature(AlarmKind kind) {
  return kind == AlarmKind::kTemperatureHigh || kind == AlarmKind::kTemperatureLow;
}
// Tells the two sides of a range apart, so it means something for climate kinds only; a flag gives
// false as well.
bool IsHigh(AlarmKind kind) {
  return kind == AlarmKind::kTemperatureHigh || kind == AlarmKind::kHumidityHigh;
}

// "31 °C" or "97%": a climate value as the notes give it.
std::string Quantity(AlarmKind kind, int value) {
  if (IsTemperature(kind)) return std::to_string(value) + " " + layout::kDegreeSign + "C";
  return std::to_string(value) + "%";
}

// "breaker error", "temperature", "humidity": what an alarm is about.
std::string Subject(AlarmKind kind) {
  if (const char* flag = FlagWordsOf(kind)) return flag;
  return IsTemperature(kind) ? "temperature" : "humidity";
}

// "Room 2: 31 °C above 28 °C", "Room 2: humidity 70% below 80%", "Room 3: breaker error".
std::string RaisedWords(const Alarm& a) {
  const std::string room = ChannelName(a.channel) + ": ";
  if (FlagWordsOf(a.kind)) return room + FlagWordsOf(a.kind);
  const std::string prefix = IsTemperature(a.kind) ? room : room + "humidity ";
  return prefix + Quantity(a.kind, a.value) + (IsHigh(a.kind) ? " above " : " below ") +
         Quantity(a.kind, a.limit.value_or(0));
}

std::string Hms(SourceClock& clock, std::int64_t wall_ms) {
  return HoursMinutesSeconds(clock.LocalTime(wall_ms));
}

}  // namespace

// Reads only the shown wall-clock end; the moment the shelving really ends is kept apart, on the
// monotonic clock.
std::string ShelvedWords(SourceClock& clock, std::int64_t until_ms, std::string_view by) {
  const TimeOfDay t = clock.LocalTime(until_ms);
  char hm[8];
  // The remainder by 100 holds each number to two digits, so the text is five characters and its
  // terminator and fits the eight-byte buffer.
  std::snprintf(hm, sizeof hm, "%02u:%02u", static_cast<unsigned>(t.hour % 100),
                static_cast<unsigned>(t.minute % 100));
  return std::string("shelved until ") + hm + " by " + Printable(by);
}

// The switch has no default, so a compiler can warn about a kind left out; the last kind leaves
// through the return below, which also gives the function a value on every path.
std::string_view AlarmKindName(AlarmKind kind) {
  switch (kind) {
    case AlarmKind::kBreaker: return "breaker";
    case AlarmKind::kLowPressure: return "low_pressure";
    case AlarmKind::kHighPressure: return "high_pressure";
    case AlarmKind::kTemperatureHigh: return "temperature_high";
    case AlarmKind::kTemperatureLow: return "temperature_low";
    case AlarmKind::kHumidityHigh: return "humidity_high";
    case AlarmKind::kHumidityLow: break;
  }
  return "humidity_low";
}

std::string_view AlarmStateName(AlarmState state) {
  switch (state) {
    case AlarmState::kUnacknowledged: return "active_unacknowledged";
    case AlarmState::kAcknowledged: return "active_acknowledged";
    case AlarmState::kClearedUnacknowledged: break;
  }
  return "cleared_unacknowledged";
}

// The inverse of AlarmKindName by trying each kind in turn, so the words stand in one place. It
// needs the enum to run from 0 without gaps and kAlarmKinds to be its size.
std::optional<AlarmKind> AlarmKindOfName(std::string_view name) {
  for (int i = 0; i < kAlarmKinds; ++i) {
    const auto kind = static_cast<AlarmKind>(i);
    if (AlarmKindName(kind) == name) return kind;
  }
  return std::nullopt;
}

FrameArrival ArrivalOf(const ReceivedFrame& frame) {
  return FrameArrival{frame.received_ns, frame.age_ms, frame.late_ms};
}

// The clock is held by reference and has to outlive the state.
FarmState::FarmState(Settings settings, SourceClock& clock) : settings_(settings), clock_(clock) {}

// Signed on purpose: a frame's birth may lie before the clock's zero, and differences with it must
// be able to go negative.
std::int64_t FarmState::NowNs() const { return static_cast<std::int64_t>(clock_.MonotonicNs()); }

std::int64_t FarmState::LimitMs(int slot) const {
  return slot == kMeterSlot ? settings_.meter_stale_after_ms : settings_.stale_after_ms;
}

// For a slot that has been heard; before that its frame and birth are only defaults.
std::string FarmState::WhenCame(int slot) const {
  constexpr std::int64_t kDayNs = 24ll * 3600 * 1000 * kNsPerMs;
  const SlotState& s = Slot(slot);
  // Whole days, rounded down: an age of 23 hours still gives the time of day, 36 hours gives "1
  // day ago", 48 hours "2 days ago".
  const std::int64_t days = (NowNs() - s.born_ns) / kDayNs;
  if (days <= 0) return Hms(clock_, s.frame.arrival_ms);
  return std::to_string(days) + (days == 1 ? " day ago" : " days ago");
}

// Each event passes through here, which keeps them in the order they happened and stamps them with
// the number of the frame being handled, or of the last one when Check or a person caused it.
void FarmState::Add(FarmEvent event) {
  event.sequence = sequence_;
  // Nobody takes them while the help screen is open: the latest are kept.
  if (events_.size() >= kMaxEvents) events_.erase(events_.begin());
  events_.push_back(std::move(event));
}

void FarmState::OnLineEvent(const SerialLineEvent& event) {
  FarmEvent e;
  e.kind = FarmEventKind::kLine;
  e.line = event;
  Add(std::move(e));
}

void FarmState::OnSourceNote(std::string text) {
  if (text.empty()) return;
  FarmEvent e;
  e.kind = FarmEventKind::kSourceNote;
  e.text = std::move(text);
  Add(std::move(e));
}

// Handing the events over empties the queue, so one reader gets each event; a second caller would
// find only what came since.
std::vector<FarmEvent> FarmState::TakeEvents() { return std::exchange(events_, {}); }

std::uint32_t FarmState::TakeChangedSlots() { return std::exchange(changed_, 0u); }

// The order matters: lateness and silence are judged for any frame, then the slot decides whether
// the frame is news, and only then are the alarms touched. A frame dropped as old therefore still
// counts in the sequence and for the source being alive.
void FarmState::OnFrame(const Frame& frame, const FrameArrival& arrival) {
  ++sequence_;
  last_frame_ms_ = frame.arrival_ms;
  // Its age counts from when it reached us, less how old it was then; a frame dated ahead of
  // our clock counts from its arrival.
  const std::int64_t born = static_cast<std::int64_t>(arrival.received_ns) -
                            std::max<std::int64_t>(0, arrival.age_ms) * kNsPerMs;
  // The larger one is kept, so an old retained frame arriving late cannot make the source look
  // silent for longer than it is.
  newest_born_ns_ = newest_born_ns_ ? std::max(*newest_born_ns_, born) : born;
  const std::int64_t ms = frame.arrival_ms;

  const std::int64_t ahead_ms = -arrival.age_ms;
  // Told above the limit, armed again only at half of it, so that a clock hovering at the limit
  // does not repeat the event. With a limit of 10 s, 12.5 s ahead is told as 12, 7 s changes
  // nothing, and 5 s arms it again.
  if (!ahead_told_ && ahead_ms > settings_.late_after_ms) {
    FarmEvent e;
    e.kind = FarmEventKind::kAhead;
    e.seconds = ahead_ms / 1000;
    e.time_ms = ms;
    Add(std::move(e));
    ahead_told_ = true;
  } else if (ahead_told_ && ahead_ms <= settings_.late_after_ms / 2) {
    ahead_told_ = false;  // told again if it happens again
  }
  // Without a lateness the last verdict stands: a retained or recorded frame says nothing about
  // the delay of live ones. The same half-limit gap separates kLate from kOnTime.
  if (const std::optional<std::int64_t> late = arrival.late_ms) {
    if (!late_told_ && *late > settings_.late_after_ms) {
      FarmEvent e;
      e.kind = FarmEventKind::kLate;
      e.seconds = *late / 1000;
      e.time_ms = ms;
      Add(std::move(e));
      late_told_ = true;
    } else if (late_told_ && *late <= settings_.late_after_ms / 2) {
      FarmEvent e;
      e.kind = FarmEventKind::kOnTime;
      e.time_ms = ms;
      Add(std::move(e));
      late_told_ = false;
    }
  }

  // A frame that belongs to no slot has done its part by now: it counted for the sequence, the
  // lateness and the source's silence.
  const std::optional<int> slot = ValueSlot(frame);
  if (!slot) return;
  SlotState& s = slots_[Index(*slot)];
  // An older frame than the one shown (a broker's retained copy of an earlier one) changes
  // nothing: older by its time and by its age both, so that the frames after a wall clock
  // set back still count, and so do those after one dated by a clock far ahead.
  if (s.heard && ms < s.frame.arrival_ms && born <= s.born_ns && !s.dated_ahead) return;
  // The same frame again (its retained copy after a reconnect) is nothing new.
  const bool copy = s.heard && ms == s.frame.arrival_ms && frame.bytes == s.frame.bytes;
  // Only a really new frame lifts the forced staleness. A retained copy delivered on reconnecting
  // proves nothing about the farm now, so the value stays stale.
  if (s.heard && !copy) s.forced = false;
  s.heard = true;
  s.frame = frame;
  s.born_ns = born;
  // Remembered for the next frame: a time from a clock far ahead would otherwise make the correct
  // frames after it look older, and they would be dropped.
  s.dated_ahead = ahead_ms > kClockAheadToleranceMs;
  changed_ |= 1u << *slot;
  // A slot without channel fields, such as the meter's, has no alarms to judge.
  if (!frame.channel) return;

  const ChannelFields& f = *frame.channel;
  const int channel = f.channel;
  Flag(AlarmKind::kBreaker, channel, f.breaker, ms);
  // Channel 0 is the external one: it has the two pressure flags and no climate limits, so it
  // stops before the mode and range checks.
  if (channel == 0) {
    Flag(AlarmKind::kLowPressure, channel, f.low_pressure, ms);
    Flag(AlarmKind::kHighPressure, channel, f.high_pressure, ms);
    return;
  }
  // A frame may come without its mode; the last known one then still chooses the limits. Until a
  // first mode is heard the room has none, and its climate is not watched.
  if (f.operation_mode) mode_[Index(channel)] = f.operation_mode;
  const std::optional<std::uint8_t> mode = mode_[Index(channel)];
  const ClimateLimits* limits = mode ? settings_.LimitsFor(channel, *mode) : nullptr;
  const ClimateLimits none;
  // With no limits found, the empty set is passed on rather than skipping the calls: Climate has
  // to run to end alarms left over from the phase before.
  const ClimateLimits& l = limits ? *limits : none;
  Climate(AlarmKind::kTemperatureHigh, AlarmKind::kTemperatureLow, channel, f.temperature,
          l.temperature, settings_.temperature_hysteresis, ms);
  Climate(AlarmKind::kHumidityHigh, AlarmKind::kHumidityLow, channel, f.humidity, l.humidity,
          settings_.humidity_hysteresis, ms);
}

const Alarm* FarmState::Find(AlarmKind kind, int channel) const {
  for (const Alarm& a : alarms_)
    if (a.kind == kind && a.channel == channel) return &a;
  return nullptr;
}

// Counts a change of this alarm and says whether the caller may tell it as its own event. Call it
// after alarms_ is updated, because the chattering event looks up the present state there.
bool FarmState::Changed(AlarmKind kind, int channel) {
  Chatter& c = chatter_[Index(channel) * kAlarmKinds + static_cast<std::size_t>(kind)];
  const std::int64_t now = NowNs();
  c.last_change_ns = now;
  // The new time goes in before old ones are dropped, so the queue is not empty when its front is
  // read and the loop stops at this entry at the latest.
  c.changes_ns.push_back(now);
  while (c.changes_ns.front() < now - kChatterWindowMs * kNsPerMs) c.changes_ns.pop_front();
  if (c.chattering) return false;
  // Three changes within the window are told one by one. With changes at 0, 10, 20 and 30 s the
  // fourth makes the size 4, which is over 3, and chattering begins.
  if (static_cast<int>(c.changes_ns.size()) <= kChatterChanges) return true;
  c.chattering = true;
  FarmEvent e;
  e.kind = FarmEventKind::kChattering;
  e.slot = channel;
  e.alarm = Alarm{kind, channel, 0, std::nullopt, 0};
  // If the alarm has just been raised it is found and told with its value and limit; if it has
  // just ended, only kind and channel are left to tell.
  if (const Alarm* a = Find(kind, channel)) e.alarm = *a;
  e.time_ms = last_frame_ms_.value_or(0);
  e.bell = !shelves_[KindIndex(kind, channel)];
  Add(std::move(e));
  return false;
}

// Both alarms come by value: the caller's pointers lead into alarms_, which changes here.
void FarmState::Raise(Alarm alarm, std::optional<Alarm> ended) {
  if (ended) {
    std::erase(alarms_, *ended);
    Unlist(*ended);
    // The result is not used, since the raised event carries the ended alarm with it; the call
    // still counts the change towards chattering.
    Changed(ended->kind, ended->channel);
  }
  alarms_.push_back(alarm);
  // Listed before the waiting acknowledgements are looked at, as Acknowledge finds its alarm
  // through the list.
  ListRaised(alarm);
  changed_ |= 1u << alarm.channel;
  if (Changed(alarm.kind, alarm.channel)) {
    FarmEvent e;
    e.kind = FarmEventKind::kAlarmRaised;
    e.slot = alarm.channel;
    e.alarm = alarm;
    e.ended = ended;
    e.value = alarm.value;
    e.time_ms = alarm.since_ms;
    // A shelved alarm still shows, silently.
    e.bell = !shelves_[KindIndex(alarm.kind, alarm.channel)];
    Add(std::move(e));
  }
  // Acknowledged at the bridge before its frame came here.
  for (auto it = pending_acks_.begin(); it != pending_acks_.end(); ++it) {
    // The raising frame's time is part of the match, so an acknowledgement of an earlier
    // occurrence does not silence this one.
    if (it->kind == alarm.kind && it->channel == alarm.channel && it->since_ms == alarm.since_ms) {
      // Moved out before the erase, which destroys the element; the loop then ends, as its
      // iterator is no longer valid. The acknowledged event follows the raised one in the queue.
      PendingAck ack = std::move(*it);
      pending_acks_.erase(it);
      Acknowledge(ack.kind, ack.channel, std::move(ack.by), ack.at_ms);
      break;
    }
  }
}

// Does nothing when the alarm is not active, which lets Climate call it for both sides of a range
// without looking first. `how` tells a return to normal from a phase that no longer watches the
// value.
void FarmState::Clear(AlarmKind kind, int channel, int value, FarmEventKind how, std::int64_t ms) {
  const auto it = std::find_if(alarms_.begin(), alarms_.end(), [&](const Alarm& a) {
    return a.kind == kind && a.channel == channel;
  });
  if (it == alarms_.end()) return;
  const Alarm alarm = *it;
  alarms_.erase(it);
  Unlist(alarm);
  changed_ |= 1u << channel;
  // While the alarm chatters its end is not told, but by now the lists and the slot's changed bit
  // are up to date.
  if (!Changed(kind, channel)) return;
  FarmEvent e;
  e.kind = how;
  e.slot = channel;
  e.alarm = alarm;
  e.value = value;
  e.time_ms = ms;
  Add(std::move(e));
}

// There is at most one entry for a kind and channel, because ListRaised removes the old one before
// it adds the new; the first match is the only one.
AlarmEntry* FarmState::FindListed(AlarmKind kind, int channel) {
  for (AlarmEntry& entry : list_)
    if (entry.alarm.kind == kind && entry.alarm.channel == channel) return &entry;
  return nullptr;
}

const AlarmEntry* FarmState::Listed(AlarmKind kind, int channel) const {
  for (const AlarmEntry& entry : list_)
    if (entry.alarm.kind == kind && entry.alarm.channel == channel) return &entry;
  return nullptr;
}

// Looks at list_ rather than alarms_, since only the list knows what was acknowledged or shelved;
// an alarm that has already cleared does not call.
bool FarmState::Calling() const {
  return std::any_of(list_.begin(), list_.end(), [](const AlarmEntry& entry) {
    return entry.state == AlarmState::kUnacknowledged && !entry.shelf;
  });
}

void FarmState::ListRaised(const Alarm& alarm) {
  // Back before it was acknowledged: one alarm again, unacknowledged again.
  std::erase_if(list_, [&](const AlarmEntry& entry) {
    return entry.alarm.kind == alarm.kind && entry.alarm.channel == alarm.channel;
  });
  AlarmEntry entry;
  entry.alarm = alarm;
  // A shelving belongs to the kind and channel and outlives the alarm itself, so an alarm that
  // returns before its end starts out shelved.
  if (const auto& shelving = shelves_[KindIndex(alarm.kind, alarm.channel)])
    entry.shelf = shelving->shelf;
  list_.push_back(std::move(entry));
}

// An alarm leaves the list after two things, its end and its acknowledgement, in either order.
// This handles the end; Acknowledge handles the other.
void FarmState::Unlist(const Alarm& alarm) {
  AlarmEntry* entry = FindListed(alarm.kind, alarm.channel);
  if (!entry) return;
  if (entry->state == AlarmState::kAcknowledged) {
    std::erase(list_, *entry);
  } else {
    entry->state = AlarmState::kClearedUnacknowledged;
  }
}

void FarmState::AddAlarmEvent(FarmEventKind kind, const Alarm& alarm, int value, std::string by,
                              std::int64_t time_ms, std::int64_t until_ms) {
  FarmEvent e;
  e.kind = kind;
  e.slot = alarm.channel;
  e.alarm = alarm;
  e.value = value;
  e.by = std::move(by);
  e.time_ms = time_ms;
  e.until_ms = until_ms;
  Add(std::move(e));
}

// The channel is checked first because it may come from outside and is later used as an index and
// a bit number. Repeating an acknowledgement gives kAlready and no second event.
AlarmAnswer FarmState::Acknowledge(AlarmKind kind, int channel, std::string by,
                                   std::optional<std::int64_t> at_ms) {
  if (channel < 0 || channel >= kChannels) return AlarmAnswer::kUnlisted;
  AlarmEntry* entry = FindListed(kind, channel);
  if (!entry) return AlarmAnswer::kUnlisted;
  if (entry->state == AlarmState::kAcknowledged) return AlarmAnswer::kAlready;
  if (by.size() > kMaxByBytes) by.resize(kMaxByBytes);
  const std::int64_t at = at_ms.value_or(clock_.WallNs() / kNsPerMs);
  // Copied before the entry may be erased below; the event still needs it.
  const Alarm alarm = entry->alarm;
  const bool active = entry->state == AlarmState::kUnacknowledged;
  if (active) {
    entry->state = AlarmState::kAcknowledged;
    entry->acknowledged_by = by;
    entry->acknowledged_ms = at;
  } else {
    std::erase(list_, *entry);
  }
  changed_ |= 1u << channel;
  AddAlarmEvent(FarmEventKind::kAcknowledged, alarm, active ? 1 : 0, std::move(by), at, 0);
  return AlarmAnswer::kDone;
}

// The one place where a shelving changes: the stored one, the copy in the list entry and the event
// stay in step. Starting or replacing gives kShelved, ending an existing one kUnshelved, and
// ending none gives no event.
void FarmState::SetShelf(AlarmKind kind, int channel, std::optional<Shelving> shelving,
                         std::string by) {
  std::optional<Shelving>& slot = shelves_[KindIndex(kind, channel)];
  // Worked out before the slot is overwritten, as afterwards nothing tells that a shelving was
  // there.
  const bool ends = slot && !shelving;
  slot = std::move(shelving);
  AlarmEntry* entry = FindListed(kind, channel);
  if (entry) entry->shelf = slot ? std::optional<Shelf>(slot->shelf) : std::nullopt;
  changed_ |= 1u << channel;
  // The shelving may end after its alarm has left the list; the event then names just the kind and
  // channel.
  const Alarm alarm = entry ? entry->alarm : Alarm{kind, channel, 0, std::nullopt, 0};
  const std::int64_t now = clock_.WallNs() / kNsPerMs;
  if (ends) {
    AddAlarmEvent(FarmEventKind::kUnshelved, alarm, 0, std::move(by), now, 0);
  } else if (slot) {
    AddAlarmEvent(FarmEventKind::kShelved, alarm, 0, slot->shelf.by, now, slot->shelf.until_ms);
  }
}

// Shelving again while shelved replaces the end rather than adding to it: 30 minutes asked for
// twice, 10 minutes apart, ends 40 minutes after the first.
AlarmAnswer FarmState::Shelve(AlarmKind kind, int channel, std::int64_t for_ms, std::string by) {
  if (channel < 0 || channel >= kChannels || !FindListed(kind, channel))
    return AlarmAnswer::kUnlisted;
  if (by.size() > kMaxByBytes) by.resize(kMaxByBytes);
  if (for_ms <= 0) {
    if (!shelves_[KindIndex(kind, channel)]) return AlarmAnswer::kAlready;
    SetShelf(kind, channel, std::nullopt, std::move(by));
    return AlarmAnswer::kDone;
  }
  Shelving shelving;
  // The end is kept twice: on the wall clock for people to read, and on the monotonic clock for
  // Check to act on.
  shelving.shelf.until_ms = clock_.WallNs() / kNsPerMs + for_ms;
  shelving.shelf.by = std::move(by);
  shelving.end_ns = NowNs() + for_ms * kNsPerMs;
  SetShelf(kind, channel, std::move(shelving), {});
  return AlarmAnswer::kDone;
}

// The time of the raising frame says which occurrence is meant. A match is acknowledged at once;
// otherwise it waits for Raise, once per occurrence, and when the queue is full the oldest waiting
// one gives way.
void FarmState::AcknowledgedElsewhere(AlarmKind kind, int channel, std::int64_t since_ms,
                                      std::string by, std::int64_t at_ms) {
  if (channel < 0 || channel >= kChannels) return;
  const AlarmEntry* entry = FindListed(kind, channel);
  if (entry && entry->alarm.since_ms == since_ms) {
    Acknowledge(kind, channel, std::move(by), at_ms);
    return;
  }
  for (const PendingAck& p : pending_acks_)
    if (p.kind == kind && p.channel == channel && p.since_ms == since_ms) return;
  if (pending_acks_.size() >= kMaxPendingAcks) pending_acks_.pop_front();
  if (by.size() > kMaxByBytes) by.resize(kMaxByBytes);
  pending_acks_.push_back(PendingAck{kind, channel, since_ms, std::move(by), at_ms});
}

// May be called again with the same news: an equal shelving returns without an event, and one
// whose time has passed counts as none.
void FarmState::ShelvedElsewhere(AlarmKind kind, int channel, std::optional<Shelf> shelf) {
  if (channel < 0 || channel >= kChannels) return;
  const std::optional<Shelving>& now = shelves_[KindIndex(kind, channel)];
  const std::int64_t wall = clock_.WallNs() / kNsPerMs;
  if (shelf && shelf->until_ms <= wall) shelf.reset();
  if (!shelf) {
    if (now) SetShelf(kind, channel, std::nullopt, {});
    return;
  }
  if (shelf->by.size() > kMaxByBytes) shelf->by.resize(kMaxByBytes);
  if (now && now->shelf == *shelf) return;
  Shelving shelving;
  // The time left by our wall clock is carried over to the monotonic one: an end 10 minutes away
  // becomes now plus 600,000 ms, whatever the wall clock does later.
  shelving.end_ns = NowNs() + (shelf->until_ms - wall) * kNsPerMs;
  shelving.shelf = std::move(*shelf);
  SetShelf(kind, channel, std::move(shelving), {});
}

// Acts on changes only: a flag that stays on keeps its first alarm and time, and one that stays
// off does nothing.
void FarmState::Flag(AlarmKind kind, int channel, std::optional<std::uint8_t> field,
                     std::int64_t ms) {
  // A byte that is no state keeps the cell as it was, and so the alarm.
  const std::optional<bool> state = field ? FlagState(*field) : std::nullopt;
  if (!state) return;
  const bool on = *state;
  if (on && !Find(kind, channel)) {
    Raise(Alarm{kind, channel, 1, std::nullopt, ms}, std::nullopt);
  } else if (!on && Find(kind, channel)) {
    Clear(kind, channel, 0, FarmEventKind::kAlarmCleared, ms);
  }
}

// Raises outside the range and clears inside it by the margin; between the two the state stays.
// With a high limit of 28 and a hysteresis of 1, 29 raises, 28 keeps the alarm and 27 clears it. A
// value further out does not raise again, so the alarm keeps the value and time it began with.
void FarmState::Climate(AlarmKind high, AlarmKind low, int channel,
                        std::optional<std::uint8_t> field, const std::optional<Limits>& limits,
                        int hysteresis, std::int64_t ms) {
  if (!field) return;
  const int value = *field;
  if (!limits) {
    // A phase without limits for it (or an unknown one): nothing to be outside of.
    for (const AlarmKind kind : {high, low})
      Clear(kind, channel, value, FarmEventKind::kAlarmUnwatched, ms);
    return;
  }
  const Alarm* above = Find(high, channel);
  const Alarm* below = Find(low, channel);
  // A jump across the range is one change: the new alarm ends the opposite one with it.
  if (value > limits->high && !above) {
    Raise(Alarm{high, channel, value, limits->high, ms},
          below ? std::optional<Alarm>(*below) : std::nullopt);
    return;
  }
  if (value < limits->low && !below) {
    Raise(Alarm{low, channel, value, limits->low, ms},
          above ? std::optional<Alarm>(*above) : std::nullopt);
    return;
  }
  // An alarm ends only once the value is back inside by the hysteresis.
  if (above && value <= limits->high - hysteresis)
    Clear(high, channel, value, FarmEventKind::kAlarmCleared, ms);
  if (below && value >= limits->low + hysteresis)
    Clear(low, channel, value, FarmEventKind::kAlarmCleared, ms);
}

// The order matters: the outage is settled first, as the slots then choose between an event of
// their own and the shared one. Both limits halved and the constant compete for the silence: with
// limits of 90 s and 10 minutes it is 45 s.
void FarmState::Check(bool can_deliver) {
  const std::int64_t now = NowNs();
  // Short of every value's limit, so that a source falling silent is one silence and not
  // the values turning stale one by one.
  const std::int64_t silence =
      std::min(kSourceSilenceMs,
               std::min(settings_.stale_after_ms, settings_.meter_stale_after_ms) / 2) *
      kNsPerMs;
  if (!can_deliver) {
    // Marked, not just judged for this pass: the values stay stale after delivery returns, until
    // OnFrame gets a newer frame for the slot.
    for (SlotState& s : slots_) s.forced = s.forced || s.heard;
  }
  // Before the first frame there is nothing to measure a silence from, so only `can_deliver` can
  // make an outage then.
  const bool outage = !can_deliver || (newest_born_ns_ && now - *newest_born_ns_ >= silence);
  if (outage) {
    outage_ = true;
    outage_end_ns_.reset();
  } else if (outage_) {
    outage_ = false;
    outage_told_ = false;
    // From here each slot still stale gets its own limit's time to return before it is told by
    // itself.
    outage_end_ns_ = now;
  }

  bool stale_together = false;
  for (int slot = 0; slot < kSlots; ++slot) {
    SlotState& s = slots_[Index(slot)];
    if (!s.heard) continue;
    const std::int64_t limit = LimitMs(slot) * kNsPerMs;
    const bool stale = s.forced || now - s.born_ns > limit;
    bool& told = told_[Index(slot)];
    FarmEvent e;
    e.slot = slot;
    e.time_ms = s.frame.arrival_ms;
    if (stale && !s.stale) {
      s.stale = true;
      changed_ |= 1u << slot;
      if (outage_) {
        // The whole source fell silent: one event for all, below.
        stale_together = true;
        told = false;
      } else {
        told = true;
        e.kind = FarmEventKind::kStale;
        Add(std::move(e));
      }
    } else if (!stale && s.stale) {
      s.stale = false;
      changed_ |= 1u << slot;
      // A return is told only if the slot's own silence was. After an outage of the whole source
      // the slots come back without an event each.
      if (told) {
        e.kind = FarmEventKind::kFresh;
        Add(std::move(e));
      }
      told = false;
    } else if (s.stale && !told && !outage_ && outage_end_ns_ && now - *outage_end_ns_ > limit) {
      // Frames came back after the silence, but not for this one.
      told = true;
      e.kind = FarmEventKind::kStale;
      Add(std::move(e));
    }
  }
  // Slots can turn stale on different passes of one outage; the flag keeps that to a single event
  // until the outage ends.
  if (stale_together && !outage_told_) {
    outage_told_ = true;
    FarmEvent e;
    e.kind = FarmEventKind::kSourceSilent;
    e.time_ms = last_frame_ms_.value_or(0);
    Add(std::move(e));
  }

  for (std::size_t i = 0; i < shelves_.size(); ++i) {
    if (!shelves_[i] || now < shelves_[i]->end_ns) continue;
    // Undoes KindIndex: entry 17 is 17 / 7 = channel 2 and 17 % 7 = kind 3, the high temperature.
    // The chatter table below is laid out the same way.
    SetShelf(static_cast<AlarmKind>(i % kAlarmKinds), static_cast<int>(i / kAlarmKinds),
             std::nullopt, {});
  }

  for (std::size_t i = 0; i < chatter_.size(); ++i) {
    Chatter& c = chatter_[i];
    // Changed moves last_change_ns on even while the alarm chatters, so each further change starts
    // the wait anew.
    if (!c.chattering || now - c.last_change_ns < kSteadyMs * kNsPerMs) continue;
    c.chattering = false;
    // Forgets the old changes, so that the next one is told normally and does not start the
    // chattering again.
    c.changes_ns.clear();
    const int channel = static_cast<int>(i / kAlarmKinds);
    const auto kind = static_cast<AlarmKind>(i % kAlarmKinds);
    FarmEvent e;
    e.kind = FarmEventKind::kSteady;
    e.slot = channel;
    e.alarm = Alarm{kind, channel, 0, std::nullopt, 0};
    if (const Alarm* a = Find(kind, channel)) {
      e.alarm = *a;
      e.value = 1;
    }
    e.time_ms = last_frame_ms_.value_or(0);
    Add(std::move(e));
  }
}

// Mirrors the conditions in Check; a time-based rule added there needs its moment here, or it is
// noticed only when something else wakes the caller.
std::optional<std::uint64_t> FarmState::NextCheckNs() const {
  std::optional<std::int64_t> next;
  auto consider = [&next](std::int64_t at) { next = next ? std::min(*next, at) : at; };
  const std::int64_t silence =
      std::min(kSourceSilenceMs,
               std::min(settings_.stale_after_ms, settings_.meter_stale_after_ms) / 2) *
      kNsPerMs;
  for (int slot = 0; slot < kSlots; ++slot) {
    const SlotState& s = Slot(slot);
    if (!s.heard) continue;
    const std::int64_t limit = LimitMs(slot) * kNsPerMs;
    // One nanosecond past the limit, as Check wants the age to be greater than it; the silence
    // below is compared with "at least" and needs none.
    if (!s.stale) consider(s.born_ns + limit + 1);
    if (s.stale && !told_[Index(slot)] && outage_end_ns_) consider(*outage_end_ns_ + limit + 1);
  }
  if (newest_born_ns_ && !outage_) consider(*newest_born_ns_ + silence);
  for (const Chatter& c : chatter_)
    if (c.chattering) consider(c.last_change_ns + kSteadyMs * kNsPerMs);
  for (const std::optional<Shelving>& shelving : shelves_)
    if (shelving) consider(shelving->end_ns);
  if (!next) return std::nullopt;
  // A moment before the clock's zero, possible for a frame born before it, becomes 0 and so is due
  // at once, instead of wrapping to a huge unsigned number.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, *next));
}

// `time_ms` and `until_ms` are worded in the clock's local time. A source's note falls through to
// its own text, and a line event without its data gives an empty string.
std::string LogWords(const FarmEvent& e, SourceClock& clock) {
  const std::string room = ChannelName(e.alarm.channel) + ": ";
  switch (e.kind) {
    case FarmEventKind::kAlarmRaised: return RaisedWords(e.alarm);
    case FarmEventKind::kAlarmCleared:
      if (FlagWordsOf(e.alarm.kind)) return room + FlagWordsOf(e.alarm.kind) + " cleared";
      return room + Subject(e.alarm.kind) + " in range";
    case FarmEventKind::kAlarmUnwatched:
      return room + Subject(e.alarm.kind) + " not watched in this phase";
    case FarmEventKind::kChattering: return room + Subject(e.alarm.kind) + " chattering";
    case FarmEventKind::kSteady:
      // The value tells which state it settled in: active repeats the alarm's words, anything else
      // says it is off or in range.
      if (e.value != 0) return RaisedWords(e.alarm) + ", steady";
      return room + Subject(e.alarm.kind) + (FlagWordsOf(e.alarm.kind) ? " off" : " in range") +
             ", steady";
    case FarmEventKind::kStale:
      return ChannelName(e.slot) + ": no frame since " + Hms(clock, e.time_ms);
    case FarmEventKind::kFresh: return ChannelName(e.slot) + ": frames again";
    case FarmEventKind::kSourceSilent:
      return "Values stale: no frame since " + Hms(clock, e.time_ms);
    case FarmEventKind::kLate:
      return "Frames arrive late: " + std::to_string(e.seconds) + " s after their time";
    case FarmEventKind::kOnTime: return "Frames on time again";
    case FarmEventKind::kAhead:
      return "Frames arrive " + std::to_string(e.seconds) + " s ahead of this clock";
    case FarmEventKind::kLine: return e.line ? SerialLogNote(*e.line) : std::string();
    case FarmEventKind::kAcknowledged:
      return room + Subject(e.alarm.kind) + (e.value != 0 ? "" : " (cleared)") +
             " acknowledged by " + Printable(e.by);
    case FarmEventKind::kShelved:
      return room + Subject(e.alarm.kind) + " " + ShelvedWords(clock, e.until_ms, e.by);
    case FarmEventKind::kUnshelved: return room + Subject(e.alarm.kind) + " no longer shelved";
    case FarmEventKind::kSourceNote: break;
  }
  return e.text;
}

// Only the two kinds that need other treatment than the log's are worded here; the rest borrow
// LogWords, so a new event kind needs its words there.
std::string JournalWords(const FarmEvent& e, SourceClock& clock) {
  switch (e.kind) {
    // The line's sentence whole, not cut to a log row. Our words are printable ASCII:
    // escaping the sentence escapes what it quotes.
    case FarmEventKind::kLine: return e.line ? Printable(SerialEventText(*e.line)) : std::string();
    // A source's sentences quote what they quote escaped already.
    case FarmEventKind::kSourceNote: return e.text;
    default: break;
  }
  // Screen text: escaped here, its degree signs in UTF-8.
  return PrintableNote(LogWords(e, clock));
}

}  // namespace dralvo
