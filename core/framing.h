// Cutting the serial line's bytes into frames by its silences. The controller sends no
// delimiter: a frame is what arrived between two silences of more than IdleLimit ms. The
// silence is the line's own, watched by reads and polls: a frame ends only once a look at
// the line found it empty at least kFrameSilenceNs after the last bytes were read. Time in
// which nobody looked (the process stopped or starved) is never taken for silence: bytes
// that waited in the kernel meanwhile are read first and belong to the frame.
//
// A chunk is dated by when its last byte came, as the caller can tell it: by its read,
// the latest moment it may have come, or sooner by what the line's speed allows
// (core/line_frame_source.h). The silence counts from that date: a frame ends once a look
// found the line empty 201 ms after it. Dated right, that is the line's own silence; dated
// late, a silence of up to 201 ms plus the lateness may still be taken for part of a frame;
// dated early, a frame may end that much before 201 ms of silence.
//
// Pure: the caller reads the line and tells the framer what it read and when.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/frame.h"

namespace dralvo {

inline constexpr std::uint8_t IdleLimit = 200;  // ms of silence a frame may still hold
inline constexpr std::uint64_t kFrameSilenceNs = (IdleLimit + 1u) * 1000000ull;  // 201 ms
// Completed frames nobody has taken yet (help screen open): the newest are kept.
inline constexpr std::size_t kMaxCompletedFrames = 48;

struct FramedBytes {
  std::string bytes;        // exactly as read, at most kFrameCapacity
  std::uint64_t first_ns;   // monotonic read time of the frame's first chunk
};

class Framer {
 public:
  // `bytes` were read, the last of them having come at `came_ns` (monotonic: the read's
  // time, taken after it returned, or sooner as the line's speed tells): their silence
  // counts from then. An empty chunk is no news. Bytes beyond the cap are dropped but still
  // keep the frame open.
  void Feed(std::string_view bytes, std::uint64_t came_ns);
  // A read or poll that began at `checked_ns` found the line empty; ends the open frame
  // when that is at least kFrameSilenceNs after its last bytes came. True when it did.
  bool LineEmpty(std::uint64_t checked_ns);
  // When the open frame may end, if the line stays empty until then; nothing while no
  // frame is open.
  std::optional<std::uint64_t> Deadline() const;
  bool Collecting() const { return open_; }
  // The oldest completed frame not yet taken.
  std::optional<FramedBytes> Take();
  std::size_t Completed() const { return done_.size(); }

 private:
  bool open_ = false;
  std::string frame_buffer_;  // the frame being received (FrameBuffer)
  std::uint64_t first_ns_ = 0;
  std::uint64_t last_ns_ = 0;
  std::deque<FramedBytes> done_;
};

}  // namespace dralvo
