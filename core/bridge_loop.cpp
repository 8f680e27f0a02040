#include "core/bridge_loop.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/posix.h"
#include "screens/screen_encoding.h"

namespace dralvo {

namespace {

std::optional<std::uint64_t> Earlier(std::optional<std::uint64_t> a,
                                     std::optional<std::uint64_t> b) {
  if (!a || !b) return a ? a : b;
  return std::min(*a, *b);
}

bool IsAlarmEvent(FarmEventKind kind) {
  switch (kind) {
    case FarmEventKind::kAlarmRaised:
    case FarmEventKind::kAlarmCleared:
    case FarmEventKind::kAlarmUnwatched:
    case FarmEventKind::kChattering:
    case FarmEventKind::kSteady: return true;
    default: return false;
  }
}

}  // namespace

LineFrameSource::EventWords LineEventsInto(FarmState& state) {
  return [&state](const SerialLineEvent& event) {
    state.OnLineEvent(event);
    return std::string();
  };
}

BridgeLoop::BridgeLoop(Parts parts) : parts_(std::move(parts)), screen_(parts_.clock) {}

std::optional<std::uint64_t> BridgeLoop::DeadlineNs() const {
  return Earlier(Earlier(parts_.source.ServiceDeadlineNs(), screen_.DueNs()),
                 parts_.state.NextCheckNs());
}

void BridgeLoop::Tell() {
  FarmState& state = parts_.state;
  state.Check(parts_.source.CanDeliver());
  for (const FarmEvent& event : state.TakeEvents()) {
    const std::string journal = JournalWords(event, parts_.clock);
    // The recording keeps the line's sentences whole, the rest in the log's words.
    if (parts_.recorder && !journal.empty()) {
      parts_.recorder->Note(event.kind == FarmEventKind::kLine ? journal
                                                               : LogWords(event, parts_.clock));
    }
    screen_.Tell(event);
    if (!journal.empty() && parts_.journal) parts_.journal(journal);
    if (IsAlarmEvent(event.kind)) parts_.outlet.PublishAlarmEvent(event);
    if (parts_.notifier) parts_.notifier->Notify(event, state);
  }
  if (state.Alarms() != published_alarms_) {
    published_alarms_ = state.Alarms();
    parts_.outlet.PublishAlarms(published_alarms_);
  }
  const std::uint32_t changed = state.TakeChangedSlots();
  for (int slot = 0; slot < kSlots; ++slot) {
    if (changed >> slot & 1u) parts_.outlet.SetStale(slot, state.Stale(slot));
  }
  screen_.ShowLooks(state, changed);
}

void BridgeLoop::Round(std::uint64_t now_ns) {
  FrameSource& source = parts_.source;
  source.Service(now_ns);
  for (;;) {
    if (std::optional<ReceivedFrame> received = source.TakeFrame()) {
      const FrameArrival arrival = ArrivalOf(*received);
      const Frame frame = DecodeFrame(std::move(received->bytes), received->arrival_ms);
      // Kept before it is sent, as the monitor keeps a frame before it draws it.
      if (parts_.recorder) parts_.recorder->Record(frame);
      if (parts_.gauges) parts_.gauges->Observe(frame);
      screen_.Show(frame);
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
  const bool up = !(parts_.line_lost && parts_.line_lost());
  parts_.outlet.SetLineUp(up);
  if (parts_.gauges) {
    parts_.gauges->SetSerialUp(up);
    parts_.gauges->Update(parts_.state);
  }
  const std::uint64_t now = parts_.clock.MonotonicNs();
  if (const auto cells = screen_.Take(now)) {
    parts_.outlet.PublishScreen(ScreenJson(*cells, parts_.clock.WallNs() / 1000000));
  }
}

bool RunBridgeLoop(BridgeLoop& loop, FrameSource& source, int stop_fd,
                   const std::function<void(std::string_view)>& journal) {
  for (;;) {
    pollfd fds[2] = {{stop_fd, POLLIN, 0}, {source.WaitFd(), POLLIN, 0}};
    const int count = fds[1].fd >= 0 ? 2 : 1;
    int wait_ms = -1;
    if (const std::optional<std::uint64_t> deadline = loop.DeadlineNs()) {
      const std::uint64_t now = MonotonicNs();
      const std::uint64_t in_ms = *deadline <= now ? 0 : (*deadline - now + 999999) / 1000000;
      wait_ms = static_cast<int>(std::min<std::uint64_t>(in_ms, 3600 * 1000));
    }
    if (poll(fds, static_cast<nfds_t>(count), wait_ms) < 0 && errno != EINTR) {
      journal("poll failed: " + ErrnoText(errno));
      return false;
    }
    if (fds[0].revents & POLLIN) return true;
    loop.Round(MonotonicNs());
  }
}

}  // namespace dralvo
