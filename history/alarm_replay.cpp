/*
 * Replays recorded frames through a FarmState whose clock stands at the arrival time of the frame
 * in hand, and collects the alarm entries and silences that come out. Feed checks the state before
 * and after it hands over a frame, and Watch follows each check to drain the events and compare
 * staleness with stale_since_. EndRun closes the spans still open and builds a new state, so the
 * next run starts with no alarms or times from this one.
 */
#include "history/alarm_replay.h"

#include <string>
#include <utility>

#include "core/line_frame_source.h"
#include "history/history_fields.h"

namespace dralvo::history {

std::optional<JournalEntry> JournalEntryOf(const FarmEvent& event) {
  JournalEntry entry;
  switch (event.kind) {
    case FarmEventKind::kAlarmRaised: entry.event = JournalEvent::kRaised; break;
    case FarmEventKind::kAlarmCleared:
    case FarmEventKind::kAlarmUnwatched: entry.event = JournalEvent::kCleared; break;
    case FarmEventKind::kChattering: entry.event = JournalEvent::kChattering; break;
    case FarmEventKind::kAcknowledged:
      entry.event = JournalEvent::kAcknowledged;
      entry.by = event.by;
      break;
    case FarmEventKind::kShelved:
      entry.event = JournalEvent::kShelved;
      entry.by = event.by;
      entry.until_ms = event.until_ms;
      break;
    // With no entry, Watch drops the event, while BridgeStoreHistory::OnEvent goes on to test
    // whether it is a line event.
    default: return std::nullopt;
  }
  entry.time_ms = event.time_ms;
  entry.slot = event.alarm.channel;
  entry.alarm = std::string(AlarmKindName(event.alarm.kind));
  entry.value = event.kind == FarmEventKind::kAlarmRaised ? event.alarm.value : event.value;
  // Whether it was still active when acknowledged is the entry's value (1 or 0); a
  // shelving has none.
  if (event.kind == FarmEventKind::kShelved) entry.value.reset();
  if (event.alarm.limit) entry.limit = *event.alarm.limit;
  return entry;
}

// The watch's clocks, all standing at the time of the frame being replayed.
class AlarmReplay::ReplayClock final : public SourceClock {
 public:
  std::uint64_t MonotonicNs() override { return static_cast<std::uint64_t>(now_ms) * 1'000'000; }
  std::int64_t WallNs() override { return now_ms * 1'000'000; }
  TimeOfDay LocalTime(std::int64_t wall_ms) override { return SystemClock().LocalTime(wall_ms); }
  std::int64_t now_ms = 0;
};

AlarmReplay::AlarmReplay(Settings settings)
    : settings_(std::move(settings)),
      clock_(std::make_unique<ReplayClock>()),
      watch_(std::make_unique<FarmState>(settings_, *clock_)) {}

// Defined here because unique_ptr needs the complete ReplayClock to delete it.
AlarmReplay::~AlarmReplay() = default;

void AlarmReplay::Watch(std::int64_t now_ms, Batch& out) {
  for (const FarmEvent& event : watch_->TakeEvents()) {
    if (const std::optional<JournalEntry> entry = JournalEntryOf(event)) {
      out.journal.push_back(*entry);
    }
  }
  watch_->TakeChangedSlots();
  for (int slot = 0; slot < kSlots; ++slot) {
    std::optional<std::int64_t>& since = stale_since_[static_cast<std::size_t>(slot)];
    const bool stale = watch_->Heard(slot) && watch_->Stale(slot);
    if (stale && !since) {
      const std::int64_t limit =
          slot == kMeterSlot ? settings_.meter_stale_after_ms : settings_.stale_after_ms;
      // Counted from the slot's last frame, not from the moment the staleness was noticed: arrival
      // at 100000 with a limit of 30000 gives 130000, even if now_ms is already 200000.
      since = watch_->Slot(slot).frame.arrival_ms + limit;
    } else if (!stale && since) {
      out.silences.push_back({slot, "stale", *since, now_ms});
      since.reset();
    }
  }
}

void AlarmReplay::Feed(const Frame& frame, Batch& out) {
  const std::int64_t t = frame.arrival_ms;
  if (last_ms_ && t - *last_ms_ > FarmState::kSourceSilenceMs) {
    out.silences.push_back({kSourceSlot, "silent", *last_ms_, t});
  }
  clock_->now_ms = t;
  // This check must come before OnFrame: the frame may make a stale slot fresh, and a span that
  // both began and ended since the previous frame would then go unseen.
  watch_->Check(true);
  Watch(t, out);
  watch_->OnFrame(frame, FrameArrival{clock_->MonotonicNs(), 0, std::nullopt});
  watch_->Check(true);
  Watch(t, out);
  // A frame with an earlier time does not move the mark back, so the next gap is measured from the
  // latest time seen.
  if (!last_ms_ || t > *last_ms_) last_ms_ = t;
}

void AlarmReplay::EndRun(Batch& out) {
  if (last_ms_) {
    clock_->now_ms = *last_ms_;
    watch_->Check(true);
    Watch(*last_ms_, out);
    for (int slot = 0; slot < kSlots; ++slot) {
      auto& since = stale_since_[static_cast<std::size_t>(slot)];
      // A span that would begin at or after the last frame has no length and is dropped.
      if (since && *since < *last_ms_) out.silences.push_back({slot, "stale", *since, *last_ms_});
      since.reset();
    }
  }
  stale_since_ = {};
  last_ms_.reset();
  watch_ = std::make_unique<FarmState>(settings_, *clock_);
}

}  // namespace dralvo::history
