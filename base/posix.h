// Small helpers over the operating system that several layers use: writing a whole buffer,
// an errno as words for a message, and the clocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dralvo {

// Writes all of `bytes` to `fd`, again after EINTR and after short writes; false when a
// write fails or writes nothing. On a non-blocking descriptor EAGAIN counts as a failure.
bool WriteAll(int fd, std::string_view bytes);

// What ReadWholeFile's `err` is for a path that names no regular file.
inline constexpr int kNotRegularFile = -1;

// The whole of the regular file at `path`, read with read(2), as long as it holds at most
// `max_bytes`: else nothing, with `err` the errno of the open or read that failed, or
// EFBIG when there is more. A FIFO, a folder, a device or a socket is refused without
// waiting on it (its open never blocks, a device is never opened): `err` is then
// kNotRegularFile and `what`, if given, says what it is ("a FIFO"); /dev/null reads as
// empty. A read that fails is never taken for an empty file.
std::optional<std::string> ReadWholeFile(const std::string& path, std::size_t max_bytes, int& err,
                                         std::string_view* what = nullptr);

// What a file of mode `mode` (st_mode) is, for a message: "a FIFO", "a directory", "a
// character device", "a block device", "a socket", "a symbolic link" or "a regular file".
std::string_view FileTypeName(unsigned mode);

// strerror(err) as a message continues it: "no such file or directory".
std::string ErrnoText(int err);

// CLOCK_MONOTONIC in ns: what every wait and silence is measured on.
std::uint64_t MonotonicNs();
// The wall clock (CLOCK_REALTIME) in ms since the epoch.
std::int64_t WallMs();

// The login name of the user the process runs as (its effective uid), as the password
// database has it; "uid N" when it has none.
std::string LoginName();

}  // namespace dralvo
