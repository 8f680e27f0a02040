// Small helpers over the operating system that several layers use: writing a whole buffer,
// an errno as words for a message, and the clocks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dralvo {

// Writes all of `bytes` to `fd`, again after EINTR and after short writes; false when a
// write fails or writes nothing. On a non-blocking descriptor EAGAIN counts as a failure.
bool WriteAll(int fd, std::string_view bytes);

// strerror(err) as a message continues it: "no such file or directory".
std::string ErrnoText(int err);

// CLOCK_MONOTONIC in ns: what every wait and silence is measured on.
std::uint64_t MonotonicNs();
// The wall clock (CLOCK_REALTIME) in ms since the epoch.
std::int64_t WallMs();

}  // namespace dralvo
