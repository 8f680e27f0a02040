/*
 * Bytes gather in one open frame until LineEmpty closes it after enough silence and queues it for
 * Take, oldest first.
 */
#include "core/framing.h"

#include <algorithm>

namespace dralvo {

void Framer::Feed(std::string_view bytes, std::uint64_t came_ns) {
  if (bytes.empty()) return;
  if (!open_) {
    open_ = true;
    frame_buffer_.clear();
    first_ns_ = came_ns;
    last_ns_ = came_ns;
  }
  // The clock never runs back, but a caller's two readings might cross: keep the later.
  last_ns_ = std::max(last_ns_, came_ns);
  // The buffer never grows past the cap, so this cannot wrap; once it is full, room is 0 and
  // nothing is appended.
  const std::size_t room = kFrameCapacity - frame_buffer_.size();
  frame_buffer_.append(bytes.substr(0, room));
}

bool Framer::LineEmpty(std::uint64_t checked_ns) {
  // With the last bytes at 1000 ms, a look begun at 1200 ms leaves the frame open and one at 1201
  // ms ends it.
  if (!open_ || checked_ns < last_ns_ + kFrameSilenceNs) return false;
  if (done_.size() >= kMaxCompletedFrames) done_.pop_front();
  done_.push_back(FramedBytes{std::move(frame_buffer_), first_ns_});
  frame_buffer_.clear();
  open_ = false;
  return true;
}

std::optional<std::uint64_t> Framer::Deadline() const {
  if (!open_) return std::nullopt;
  return last_ns_ + kFrameSilenceNs;
}

std::optional<FramedBytes> Framer::Take() {
  if (done_.empty()) return std::nullopt;
  FramedBytes frame = std::move(done_.front());
  done_.pop_front();
  return frame;
}

}  // namespace dralvo
