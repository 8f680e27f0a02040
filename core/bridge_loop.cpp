/*
 * Carries frames, notes and alarm requests from their sources into the farm state, and what
 * changes there out to the outputs. RunBridgeLoop sleeps until a descriptor is readable or
 * DeadlineNs has come, then calls Round, which feeds the state and calls Tell after each item.
 * Tell is the path by which events, the alarm list and stale flags leave the state during the
 * rounds; the screen and the history follow at the end of a round. Resume belongs before the first
 * round and Finish after the last. The recorder, gauges, notifier, history and journal may be
 * absent, so each use is guarded.
 */
#include "core/bridge_loop.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/posix.h"
#include "protocol/catalogue.h"
#include "protocol/text.h"

namespace dralvo {

namespace {

// An empty value means no deadline, so it never wins over a real one: none and 5 give 5, and only
// two empty values give none.
std::optional<std::uint64_t> Earlier(std::optional<std::uint64_t> a,
                                     std::optional<std::uint64_t> b) {
  if (!a || !b) return a ? a : b;
  return std::min(*a, *b);
}

// Chooses the events that also go out through PublishAlarmEvent. The other kinds still reach the
// screen, the history and the notifier in Tell.
bool IsAlarmEvent(FarmEventKind kind) {
  switch (kind) {
    case FarmEventKind::kAlarmRaised:
    case FarmEventKind::kAlarmCleared:
    case FarmEventKind::kAlarmUnwatched:
    case FarmEventKind::kChattering:
    case FarmEventKind::kSteady:
    case FarmEventKind::kAcknowledged:
    case FarmEventKind::kShelved:
    case FarmEventKind::kUnshelved: return true;
    default: return false;
  }
}

// The farm's limits of a room's values in the phase of its last frame: the catalogue's
// fields whose alarms are the climate's, with the limits the settings give them.
std::vector<TrendLimit> LimitsNow(const FarmState& state, int slot) {
  const Frame& frame = state.Slot(slot).frame;
  // Limits depend on the operation mode, so a slot not heard yet, or whose frame has no channel or
  // no mode, has none to show.
  if (!state.Heard(slot) || !frame.channel || !frame.channel->operation_mode) return {};
  const ClimateLimits* climate = state.settings().LimitsFor(slot, *frame.channel->operation_mode);
  if (!climate) return {};
  const auto has = [](const Field& field, AlarmKind kind) {
    return std::find(field.alarms.begin(), field.alarms.end(), AlarmKindName(kind)) !=
           field.alarms.end();
  };
  std::vector<TrendLimit> limits;
  for (const Field& field : FieldsOf(FieldGroup::kRoom)) {
    // The high alarm alone identifies the field, but the low and the high limit are both taken.
    // The nullopt branch makes the whole expression a temporary, which the reference keeps alive
    // to the end of the loop body.
    const std::optional<Limits>& l = has(field, AlarmKind::kTemperatureHigh) ? climate->temperature
                                     : has(field, AlarmKind::kHumidityHigh)  ? climate->humidity
                                                                             : std::nullopt;
    if (l) limits.push_back({std::string(field.key), l->low, l->high});
  }
  return limits;
}

}  // namespace

// The returned function holds `state` by reference, so the state must outlive the source that
// calls it.
LineFrameSource::EventWords LineEventsInto(FarmState& state) {
  return [&state](const SerialLineEvent& event) {
    state.OnLineEvent(event);
    return std::string();
  };
}

// parts_ is declared before screen_, so its clock is already set when screen_ is built from it.
BridgeLoop::BridgeLoop(Parts parts) : parts_(std::move(parts)), screen_(parts_.clock) {}

std::optional<std::uint64_t> BridgeLoop::DeadlineNs() const {
  std::optional<std::uint64_t> deadline =
      Earlier(Earlier(parts_.source.ServiceDeadlineNs(), Earlier(screen_.DueNs(), stream_.DueNs())),
              parts_.state.NextCheckNs());
  if (parts_.history) {
    // The three times start at 0, so with a history the first deadline has already passed and the
    // first round runs without a wait.
    deadline = Earlier(deadline, std::min({next_history_ns_, next_day_ns_, next_week_ns_}));
  }
  return deadline;
}

void BridgeLoop::Tell() {
  FarmState& state = parts_.state;
  // Checked before the events are taken, so that what the check itself finds goes out in this same
  // call.
  state.Check(parts_.source.CanDeliver());
  for (const FarmEvent& event : state.TakeEvents()) {
    const std::string journal = JournalWords(event, parts_.clock);
    // The recording keeps the line's sentences whole, the rest in the log's words.
    if (parts_.recorder && !journal.empty()) {
      parts_.recorder->Note(event.kind == FarmEventKind::kLine ? journal
                                                               : LogWords(event, parts_.clock));
    }
    screen_.Tell(event);
    if (parts_.history) parts_.history->OnEvent(event);
    if (!journal.empty() && parts_.journal) parts_.journal(journal);
    if (IsAlarmEvent(event.kind)) parts_.outlet.PublishAlarmEvent(event);
    if (parts_.notifier) parts_.notifier->Notify(event, state);
  }
  // Compared with the list last sent, so the many calls in a round publish it only when something
  // in it differs.
  if (state.AlarmList() != published_alarms_) {
    published_alarms_ = state.AlarmList();
    parts_.outlet.PublishAlarms(published_alarms_);
  }
  // Bit n stands for slot n: a mask of 5 means slots 0 and 2. The mask is taken once and serves
  // both the stale flags and the screen's looks below.
  const std::uint32_t changed = state.TakeChangedSlots();
  for (int slot = 0; slot < kSlots; ++slot) {
    if (changed >> slot & 1u) parts_.outlet.SetStale(slot, state.Stale(slot));
  }
  screen_.ShowLooks(state, changed);
}

void BridgeLoop::TakeRequests() {
  std::vector<AlarmRequest> requests = parts_.outlet.TakeRequests();
  // Without requests there is no Tell here; Round calls it later anyway.
  if (requests.empty()) return;
  for (AlarmRequest& request : requests) {
    if (!request.refused.empty()) {
      if (parts_.journal) parts_.journal(request.refused);
      continue;
    }
    const bool ack = request.what == AlarmRequest::What::kAcknowledge;
    const AlarmAnswer answer =
        ack ? parts_.state.Acknowledge(request.kind, request.channel, request.by)
            : parts_.state.Shelve(request.kind, request.channel, request.for_ms, request.by);
    // Only the answer kUnlisted is journaled here. What an accepted request changes is passed on
    // by the Tell below.
    if (answer == AlarmAnswer::kUnlisted && parts_.journal) {
      parts_.journal(std::string(ack ? "acknowledgement" : "shelving") + " by " +
                     Printable(request.by) + " refused: no " +
                     std::string(AlarmKindName(request.kind)) + " alarm of " +
                     ChannelName(request.channel) + " is listed");
    }
  }
  // Once after all the requests, so that several of them lead to one publish of the alarm list.
  Tell();
}

void BridgeLoop::Round(std::uint64_t now_ns) {
  FrameSource& source = parts_.source;
  source.Service(now_ns);
  TakeRequests();
  // Frames go before notes: TakeEvent is asked only when no frame is waiting, and the loop ends
  // when both have nothing left.
  for (;;) {
    if (std::optional<ReceivedFrame> received = source.TakeFrame()) {
      // Must be read before the next line, which moves the bytes out of `received`.
      const FrameArrival arrival = ArrivalOf(*received);
      const Frame frame = DecodeFrame(std::move(received->bytes), received->arrival_ms);
      // Kept before it is sent, as the monitor keeps a frame before it draws it.
      if (parts_.recorder) parts_.recorder->Record(frame);
      if (parts_.gauges) parts_.gauges->Observe(frame);
      screen_.Show(frame);
      if (parts_.history) parts_.history->OnFrame(frame);
      parts_.state.OnFrame(frame, arrival);
      // Its news first (the stale flag it ends, its alarms), then the frame itself.
      Tell();
      parts_.outlet.PublishFrame(frame);
    } else if (std::string note = source.TakeEvent(); !note.empty()) {
      parts_.state.OnSourceNote(std::move(note));
      Tell();
    } else {
      break;
    }
  }
  if (parts_.recorder) {
    for (std::string event = parts_.recorder->TakeEvent(); !event.empty();
         event = parts_.recorder->TakeEvent()) {
      if (parts_.journal) parts_.journal(event);
    }
  }
  // The values gone stale with a lost line first: the status is the last word.
  Tell();
  if (parts_.notifier) parts_.notifier->AfterRound(parts_.state);
  // Without a line_lost function the line counts as up.
  const bool up = !(parts_.line_lost && parts_.line_lost());
  parts_.outlet.SetLineUp(up);
  if (parts_.gauges) {
    parts_.gauges->SetSerialUp(up);
    parts_.gauges->Update(parts_.state);
  }
  // Read again because the work above took time: the pace of the screen and the history's next
  // times count from here, not from the start of the round.
  const std::uint64_t now = parts_.clock.MonotonicNs();
  PublishScreen(now);
  if (parts_.history) KeepHistory(now);
}

void BridgeLoop::PublishScreen(std::uint64_t now_ns) {
  // New cells come first; a renewal of the whole screen is considered only in a round that has
  // none.
  if (const auto cells = screen_.Take(now_ns)) {
    parts_.outlet.PublishScreen(stream_.Next(*cells, parts_.clock.WallNs() / 1000000, now_ns));
  } else if (std::optional<ScreenUpdate> whole = stream_.Renew(now_ns)) {
    parts_.outlet.PublishScreen(std::move(*whole));
  }
}

void BridgeLoop::KeepHistory(std::uint64_t now_ns) {
  BridgeHistory& history = *parts_.history;
  const std::int64_t now_ms = parts_.clock.WallNs() / 1000000;
  history.OnPass(parts_.state, now_ms);
  // Set anew at every round, so this deadline wakes the loop only after ten seconds without one.
  next_history_ns_ = now_ns + BridgeHistory::kRoundNs;
  if (std::optional<std::string> journal = history.TakeJournal()) {
    parts_.outlet.PublishJournal(std::move(*journal));
  }
  // The days every five minutes and the weeks every hour, on the monotonic clock, so a step
  // of the wall clock neither skips nor repeats one; the first at the start, so a restarted
  // bridge renews them at once.
  const bool days = now_ns >= next_day_ns_, weeks = now_ns >= next_week_ns_;
  // Counted from now, not from the time that was due: a publish due at 1300 s that runs at 1302 s
  // is next due at 1602 s, and missed ones are not made up in a burst.
  if (days) next_day_ns_ = now_ns + BridgeHistory::kDayEveryNs;
  if (weeks) next_week_ns_ = now_ns + BridgeHistory::kWeekEveryNs;
  for (int slot = 0; slot < kSlots && (days || weeks); ++slot) {
    if (days) {
      std::string day = history.TrendPayload(slot, now_ms, LimitsNow(parts_.state, slot), {});
      // A payload that could not be read is not published, so it does not replace the one sent
      // before; the next try comes with the next period.
      if (!day.empty()) parts_.outlet.PublishDay(slot, std::move(day));
    }
    if (weeks) {
      std::string week =
          history.TrendPayload(slot, now_ms, LimitsNow(parts_.state, slot), kWeekScale);
      if (!week.empty()) parts_.outlet.PublishWeek(slot, std::move(week));
    }
  }
  // Drained last, so that a failure to read a trend above is journaled in the same pass.
  for (std::string note = history.TakeNote(); !note.empty(); note = history.TakeNote()) {
    if (parts_.journal) parts_.journal(note);
  }
}

void BridgeLoop::Finish() {
  std::uint64_t now = parts_.clock.MonotonicNs();
  // Cells that wait for their pace are taken now: nothing comes after them.
  if (const std::optional<std::uint64_t> due = screen_.DueNs()) now = std::max(now, *due);
  if (const auto cells = screen_.Take(now)) {
    parts_.outlet.PublishScreen(stream_.Next(*cells, parts_.clock.WallNs() / 1000000, now));
  }
  // After the last changes have gone through the stream, so that the whole screen contains them.
  if (std::optional<ScreenUpdate> whole = stream_.Flush(now)) {
    parts_.outlet.PublishScreen(std::move(*whole));
  }
}

void BridgeLoop::Resume(const std::vector<Frame>& kept) {
  if (kept.empty()) return;
  FarmState& state = parts_.state;
  const std::int64_t now_ms = parts_.clock.WallNs() / 1000000;
  for (const Frame& frame : kept) {
    screen_.Show(frame);
    state.OnFrame(frame, FrameArrival{parts_.clock.MonotonicNs(),
                                      std::max<std::int64_t>(0, now_ms - frame.arrival_ms),
                                      std::nullopt});
  }
  // False stands for a source that cannot deliver, as nothing was received between the runs.
  state.Check(false);
  // Taken and dropped on purpose: left in the state, they would be told again by the first Tell.
  state.TakeEvents();
  screen_.ShowLooks(state, state.TakeChangedSlots());
  // Remembered as published, so that the first Tell sends the list again only if it has changed.
  published_alarms_ = state.AlarmList();
  if (!published_alarms_.empty()) parts_.outlet.PublishAlarms(published_alarms_);
}

bool RunBridgeLoop(BridgeLoop& loop, FrameSource& source, int stop_fd,
                   const std::function<void(std::string_view)>& journal) {
  for (;;) {
    // The source's descriptor may be -1 (poll skips it), the requests' too.
    pollfd fds[3] = {
        {stop_fd, POLLIN, 0}, {source.WaitFd(), POLLIN, 0}, {loop.RequestFd(), POLLIN, 0}};
    const int count = 3;
    int wait_ms = -1;
    if (const std::optional<std::uint64_t> deadline = loop.DeadlineNs()) {
      const std::uint64_t now = MonotonicNs();
      // Rounded up to whole milliseconds: 2500000 ns gives 3 ms. Rounding down would wake the loop
      // just before the deadline and let it spin with waits of 0 until it passed.
      const std::uint64_t in_ms = *deadline <= now ? 0 : (*deadline - now + 999999) / 1000000;
      // At most an hour, which fits poll's int. Waking before a later deadline costs one extra
      // round.
      wait_ms = static_cast<int>(std::min<std::uint64_t>(in_ms, 3600 * 1000));
    }
    // A signal is no failure: revents were set to 0 above, so the stop test sees nothing and an
    // ordinary round follows.
    if (poll(fds, static_cast<nfds_t>(count), wait_ms) < 0 && errno != EINTR) {
      journal("poll failed: " + ErrnoText(errno));
      return false;
    }
    // Tested before the round, so a stop is obeyed even while frames keep coming. The other two
    // descriptors only end the wait; Round asks the source and the outlet itself.
    if (fds[0].revents & POLLIN) return true;
    loop.Round(MonotonicNs());
  }
}

}  // namespace dralvo
