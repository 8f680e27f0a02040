// Frames from a serial line: everything waiting is read as one chunk, dated by when its
// last byte came, and the framer cuts the chunks at the line's silences. Knows nothing of
// terminals, so the monitor and a program without a screen (a bridge to a broker) frame
// the same way.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "core/framing.h"
#include "core/line_notes.h"
#include "devices/clock.h"
#include "devices/frame_source.h"
#include "devices/serial.h"

namespace dralvo {

// A frame dated further ahead of our wall clock than this came from a clock that was wrong
// (a bridge started before its clock was set): its time orders nothing, or every later frame,
// dated right, would look older than it and be dropped.
inline constexpr std::int64_t kClockAheadToleranceMs = 60'000;

// The clocks a line source reads: monotonic time for the silences, the wall clock to date
// the frames, and the local time of day for its notes.
class SourceClock {
 public:
  virtual ~SourceClock() = default;
  virtual std::uint64_t MonotonicNs() = 0;               // CLOCK_MONOTONIC
  virtual std::int64_t WallNs() = 0;                     // ns since the epoch
  virtual TimeOfDay LocalTime(std::int64_t wall_ms) = 0;  // the local time of day then
};
SourceClock& SystemClock();

class LineFrameSource final : public FrameSource {
 public:
  // How long an open line may bring no frame before the log says so.
  static constexpr std::uint64_t kNoFrameNoteNs = 60ull * 1000000000ull;
  static constexpr std::size_t kMaxEvents = 8;

  // How the line's own events are told: the monitor's log notes, or a program's own words.
  using EventWords = std::function<std::string(const SerialLineEvent&)>;

  // The frames' times are read off the wall clock as each is taken.
  explicit LineFrameSource(SerialLine& line, SourceClock& clock = SystemClock(),
                           EventWords words = SerialLogNote);

  // How long after a read that brought bytes the line is read again, rather than polled. At
  // 9600 baud a frame's bytes come a millisecond apart: woken at each, a 13-byte frame costs
  // 13 wake-ups; read at this pace, a few, from its first byte, which wakes the wait at once.
  // Within the waits' fine approach of a deadline (5 ms), each paced read is one wake-up.
  //
  // A paced read takes bytes up to a pace after they came, so it is not dated by its read:
  // a frame's bytes come back to back at the line's speed, so a paced chunk of k bytes came
  // k characters (SerialLine::CharacterTimeNs) after the last chunk's last byte, or at its
  // read if that is sooner; that last byte counts as no sooner than a character before its
  // own read. A chunk read at the wake came at its read, the first byte's arrival; a read
  // that finds the line empty dates nothing, the last chunk's date stands. So a frame's end
  // is timed as a reader woken by each byte times it, wherever its bytes come back to back
  // (a UART sending a frame, or a writer handing it over whole). Where a sender pauses
  // within a frame's last pace, its last byte counts as up to that pause sooner than it
  // came, and the frame may end that much before 201 ms of silence (less than a pace). A
  // line of unknown speed, or a read held up past kPacedReadLateNs, dates a chunk by its
  // read: its silence may count up to a pace short, never long.
  static constexpr std::uint64_t kReadPaceNs = 4'000'000;
  // A paced read later than this after the last read came from a held-up loop: dated by it.
  static constexpr std::uint64_t kPacedReadLateNs = 2 * kReadPaceNs;
  // What a pace holds at 9600 baud, a byte every 1.042 ms. A paced read that brings fewer
  // has most likely taken a frame's last bytes: the line goes back to the wait at once,
  // rather than being read once more to be found empty. Should more come, the wait wakes at
  // its first byte, so the rule costs a slower line nothing but wake-ups.
  static constexpr std::size_t kPaceBytes = kReadPaceNs / 1'041'667;

  // The line's descriptor while it is polled; -1 between the paced reads of a frame's bytes.
  int WaitFd() override { return next_read_ns_ ? -1 : line_.WaitFd(); }
  // The next paced read, the open frame's end, the lost line's next retry, or the no-frame
  // note, whichever first.
  std::optional<std::uint64_t> ServiceDeadlineNs() override;
  // One read of what is waiting; `now_ns` must be taken before it is called, so that a line
  // found empty was empty at least that late. A read that brought bytes starts the pace; one
  // that found the line empty hands it back to the wait.
  void Service(std::uint64_t now_ns) override;
  // Frames and events come out in the order they came: none while an event that came
  // before it waits, and TakeEvent gives none while a frame that came before it waits.
  std::optional<ReceivedFrame> TakeFrame() override;
  // The line's own events (lost, back) in `words`, and "No frame from the controller since
  // HH:MM:SS" once after kNoFrameNoteNs of an open line without a frame, "Frames again" at the
  // next.
  std::string TakeEvent() override;
  // A frame ended, a note, or the line opened or closed by the last service; not bytes.
  bool HasNews() override { return framer_.Completed() > 0 || !events_.empty() || changed_; }
  bool CanDeliver() override { return line_.WaitFd() >= 0; }  // the line is open
  bool Collecting() const { return framer_.Collecting(); }  // a frame is open

 private:
  void Track(std::uint64_t now_ns);  // follows the line opening (start, back) and closing
  std::optional<std::uint64_t> NoteDue() const;
  void FrameEnded();
  // When the last of `got` bytes from a paced read at `read_ns` came (kReadPaceNs).
  std::uint64_t PacedArrival(std::size_t got, std::uint64_t read_ns) const;
  void AddEvent(std::string text);
  std::int64_t WallMsAt(std::uint64_t monotonic_ns);

  SerialLine& line_;
  SourceClock& clock_;
  EventWords words_;
  Framer framer_;
  std::uint64_t collecting_since_ns_ = 0;  // first read of the frame being collected
  std::optional<std::uint64_t> next_read_ns_;  // while bytes keep coming: the paced read
  std::uint64_t last_read_ns_ = 0;             // the last read that brought bytes
  std::uint64_t last_byte_ns_ = 0;             // when its last byte came, as dated

  bool open_ = false;
  bool changed_ = false;                     // the last service found the line opened or closed
  std::uint64_t watch_from_ns_ = 0;          // the line's last opening or frame, the later
  std::optional<std::uint64_t> since_ns_;    // the last frame's arrival, or the first opening
  bool silence_noted_ = false;
  struct Event {
    std::string text;
    std::uint64_t frames_before;  // the frames completed before it
  };
  std::deque<Event> events_;
  std::uint64_t taken_ = 0;  // frames taken
};

}  // namespace dralvo
