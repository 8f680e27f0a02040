// Preloaded into a program under test (LD_PRELOAD): its open of the path named by
// DRALVO_TEST_OPEN_BLOCKS waits for good, as an open of a FIFO without a writer or of a
// file on a network file system that stopped answering does. It waits in a read that a
// handler installed with SA_RESTART takes up again, as the kernel does such an open, and
// that only a handler without it ends (EINTR). Once it waits, PATH.waiting exists.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

namespace {

bool Blocks(const char* path) {
  const char* blocked = getenv("DRALVO_TEST_OPEN_BLOCKS");
  return blocked != nullptr && path != nullptr && std::string(blocked) == path;
}

int WaitForGood(const char* path) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  // The real openat, not ours: the mark is made beside the path.
  const std::string mark = std::string(path) + ".waiting";
  const long fd = syscall(SYS_openat, AT_FDCWD, mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(static_cast<int>(fd));
  char byte = 0;
  // Its write end stays open: the read returns only when a signal cuts it off.
  [[maybe_unused]] const ssize_t n = read(fds[0], &byte, 1);
  close(fds[0]);
  close(fds[1]);
  errno = EINTR;
  return -1;
}

mode_t ModeOf(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

template <typename Real>
Real Next(const char* name) {
  return reinterpret_cast<Real>(dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  if (Blocks(path)) return WaitForGood(path);
  static const OpenFn real = Next<OpenFn>("open");
  return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  if (Blocks(path)) return WaitForGood(path);
  static const OpenFn real = Next<OpenFn>("open64");
  return real(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  if (Blocks(path)) return WaitForGood(path);
  static const OpenAtFn real = Next<OpenAtFn>("openat");
  return real(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  if (Blocks(path)) return WaitForGood(path);
  static const OpenAtFn real = Next<OpenAtFn>("openat64");
  return real(dir, path, flags, mode);
}

// What _FORTIFY_SOURCE makes of an open whose flags it cannot see.
int __open_2(const char* path, int flags) {
  if (Blocks(path)) return WaitForGood(path);
  static const OpenFn real = Next<OpenFn>("__open_2");
  return real(path, flags);
}

int __open64_2(const char* path, int flags) {
  if (Blocks(path)) return WaitForGood(path);
  static const OpenFn real = Next<OpenFn>("__open64_2");
  return real(path, flags);
}

}  // extern "C"
