/*
 * Wraps POSIX calls for descriptors, files, clocks and the user database, and keeps no state
 * between calls. Reading a file goes from a look at the path to an open, a second look at the
 * descriptor and a bounded read loop. Failures come back as return values, with nothing thrown for
 * them here.
 */
#include "base/posix.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dralvo {

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string_view FileTypeName(unsigned mode) {
  // S_IFMT drops the permission bits, so 0100644 and 0100600 both come out as a regular file.
  switch (mode & S_IFMT) {
    case S_IFIFO: return "a FIFO";
    case S_IFDIR: return "a directory";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFSOCK: return "a socket";
    case S_IFLNK: return "a symbolic link";
    default: return "a regular file";
  }
}

std::optional<std::string> ReadWholeFile(const std::string& path, std::size_t max_bytes, int& err,
                                         std::string_view* what) {
  const auto not_regular = [&](unsigned mode) {
    err = kNotRegularFile;
    if (what) *what = FileTypeName(mode);
    return std::nullopt;
  };
  // Looked at before the open: opening a device may do something (a serial line's DTR),
  // and opening a FIFO waits for a writer.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    err = errno;
    return std::nullopt;
  }
  // /dev/null, the usual way to name no file, reads as the empty file it stands for.
  if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)) return std::string();
  if (!S_ISREG(st.st_mode)) return not_regular(st.st_mode);
  // O_NONBLOCK and a second look: the path may have been replaced meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    err = errno;
    return std::nullopt;
  }
  // A failed fstat leaves `st` with the regular mode of the first look, so S_ISREG below tells a
  // failed call from a path that was replaced.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Saved first, since close may overwrite errno.
    const int saved = errno;
    ::close(fd);
    if (S_ISREG(st.st_mode)) {
      err = saved;
      return std::nullopt;
    }
    return not_regular(st.st_mode);
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Counts the bytes really read, not st_size, so a file that grows meanwhile is still bounded.
    // With a limit of 4096, 4096 bytes pass and one more gives EFBIG.
    if (n < 0 || text.size() + static_cast<std::size_t>(n) > max_bytes) {
      err = n < 0 ? errno : EFBIG;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return text;
}

std::uint64_t MonotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widened before multiplying: 2 s and 5 ns give 2000000005.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

std::int64_t WallMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // Part milliseconds are cut off: 1 s and 999999999 ns give 1999.
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string LoginName() {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  const uid_t uid = ::geteuid();
  // No matching entry is a return of 0 with `found` null. The name lies in `buffer`, so it is
  // returned as a string of its own.
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
    return found->pw_name;
  return "uid " + std::to_string(uid);
}

}  // namespace dralvo
