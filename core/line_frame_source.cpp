#include "core/line_frame_source.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <utility>

#include "base/posix.h"
#include "screens/clock_display.h"

namespace dralvo {

namespace {

class System final : public SourceClock {
 public:
  std::uint64_t MonotonicNs() override { return dralvo::MonotonicNs(); }
  std::int64_t WallNs() override {
    const auto t = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t).count();
  }
  TimeOfDay LocalTime(std::int64_t wall_ms) override {
    const std::time_t seconds = static_cast<std::time_t>(wall_ms / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    return TimeOfDay{static_cast<std::uint16_t>(local.tm_hour), static_cast<std::uint16_t>(local.tm_min),
                     static_cast<std::uint16_t>(local.tm_sec),
                     static_cast<std::uint16_t>(wall_ms % 1000 / 10)};
  }
};

std::optional<std::uint64_t> Earliest(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

SourceClock& SystemClock() {
  static System clock;
  return clock;
}

LineFrameSource::LineFrameSource(SerialLine& line, SourceClock& clock, EventWords words)
    : line_(line), clock_(clock), words_(std::move(words)) {}

std::int64_t LineFrameSource::WallMsAt(std::uint64_t monotonic_ns) {
  // The wall clock read now, less the monotonic time since: a step of the wall clock shows
  // in the next time stamp, and no earlier one moves. In nanoseconds, so that the mapping
  // loses nothing to rounding: a frame is never dated before the moment it came.
  const std::uint64_t now_ns = clock_.MonotonicNs();
  const auto since = static_cast<std::int64_t>(now_ns >= monotonic_ns ? now_ns - monotonic_ns : 0);
  return (clock_.WallNs() - since) / 1000000;
}

void LineFrameSource::Track(std::uint64_t now_ns) {
  const bool open = line_.WaitFd() >= 0;
  if (open && !open_) {
    // A silence is counted only while the line is open: from now, or from a frame to come.
    watch_from_ns_ = now_ns;
    if (!since_ns_) since_ns_ = now_ns;
  }
  open_ = open;
}

std::optional<std::uint64_t> LineFrameSource::NoteDue() const {
  // Not while a frame is coming in: its end decides.
  if (!open_ || silence_noted_ || framer_.Collecting()) return std::nullopt;
  return watch_from_ns_ + kNoFrameNoteNs;
}

std::optional<std::uint64_t> LineFrameSource::ServiceDeadlineNs() {
  Track(clock_.MonotonicNs());
  return Earliest(next_read_ns_,
                  Earliest(Earliest(framer_.Deadline(), line_.RetryDeadlineNs()), NoteDue()));
}

void LineFrameSource::Service(std::uint64_t now_ns) {
  Track(now_ns);
  const bool was_open = open_;
  std::string chunk;
  const std::size_t got = line_.SerialReadAvailable(chunk);
  const std::uint64_t read_ns = clock_.MonotonicNs();
  if (got > 0) {
    const bool paced = next_read_ns_.has_value();
    const std::uint64_t came_ns = paced ? PacedArrival(got, read_ns) : read_ns;
    if (!framer_.Collecting()) collecting_since_ns_ = read_ns;
    framer_.Feed(chunk, came_ns);
    last_read_ns_ = read_ns;
    last_byte_ns_ = came_ns;
    if (paced && got < kPaceBytes)
      next_read_ns_.reset();
    else
      next_read_ns_ = read_ns + kReadPaceNs;
  } else {
    next_read_ns_.reset();
    if (framer_.LineEmpty(now_ns)) FrameEnded();
  }
  while (const std::optional<SerialLineEvent> event = line_.TakeLineEvent())
    AddEvent(words_(*event));
  // The read may have lost the line or opened it again.
  Track(read_ns);
  changed_ = open_ != was_open;
  if (const auto due = NoteDue(); due && read_ns >= *due) {
    AddEvent("No frame from the controller since " +
             HoursMinutesSeconds(clock_.LocalTime(WallMsAt(*since_ns_))));
    silence_noted_ = true;
  }
}

std::uint64_t LineFrameSource::PacedArrival(std::size_t got, std::uint64_t read_ns) const {
  const std::uint64_t byte_ns = line_.CharacterTimeNs();
  // A read held up (a busy machine) may have missed a pause as well as bytes: its time.
  if (byte_ns == 0 || read_ns - last_read_ns_ > kPacedReadLateNs) return read_ns;
  // The last chunk's last byte came no sooner than a character before its read, or the next
  // would have been in it; this chunk's bytes followed it back to back.
  const std::uint64_t after =
      std::max(last_byte_ns_, last_read_ns_ - std::min(last_read_ns_, byte_ns));
  return std::min(read_ns, after + got * byte_ns);
}

void LineFrameSource::FrameEnded() {
  since_ns_ = collecting_since_ns_;
  watch_from_ns_ = std::max(watch_from_ns_, collecting_since_ns_);
  if (silence_noted_) AddEvent("Frames again");
  silence_noted_ = false;
}

std::optional<ReceivedFrame> LineFrameSource::TakeFrame() {
  if (!events_.empty() && events_.front().frames_before <= taken_) return std::nullopt;
  std::optional<FramedBytes> frame = framer_.Take();
  if (!frame) return std::nullopt;
  ++taken_;
  const std::int64_t wall_ms = WallMsAt(frame->first_ns);
  return ReceivedFrame{std::move(frame->bytes), wall_ms, std::nullopt, frame->first_ns, 0};
}

void LineFrameSource::AddEvent(std::string text) {
  if (text.empty()) return;  // an event its words leave untold
  // A line that flaps while nobody takes the notes (help screen open) keeps the latest few.
  if (events_.size() >= kMaxEvents) events_.pop_front();
  events_.push_back(Event{std::move(text), taken_ + framer_.Completed()});
}

std::string LineFrameSource::TakeEvent() {
  // Frames the framer dropped unheard never come: then the event is next.
  if (events_.empty() || (events_.front().frames_before > taken_ && framer_.Completed() > 0))
    return {};
  std::string event = std::move(events_.front().text);
  events_.pop_front();
  return event;
}

}  // namespace dralvo
