// Every test process, and every program it starts, takes its pseudo-terminals from a devpts
// of its own, mounted over /dev/pts in a mount namespace of its own before main runs. The
// machine's /dev/pts/N then names nothing the tests made: a program elsewhere left
// retrying a lost /dev/pts/N (or one of another test, run beside this one) can neither
// take a test's terminal or serial line nor be handed one, and no program a test starts
// can take a terminal of the machine's. Where no namespace can be had (an unprivileged
// user without user namespaces, a container that forbids mounts), the tests use the
// machine's devpts and say so on standard error.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace dralvo::testing {
namespace {

bool WriteProcFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// Empty on success, else what failed and why.
std::string MountOwnDevpts() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  const char* options = "newinstance,ptmxmode=0666,mode=0620,gid=5";  // tty group, as udev's
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  } else {
    // A user namespace in which the user stays who they are: the tests see a user's
    // permissions, not root's.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      return std::string("unshare: ") + std::strerror(errno);
    if (!WriteProcFile("/proc/self/setgroups", "deny") ||
        !WriteProcFile("/proc/self/uid_map",
                       std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !WriteProcFile("/proc/self/gid_map",
                       std::to_string(gid) + " " + std::to_string(gid) + " 1"))
      return std::string("user namespace maps: ") + std::strerror(errno);
    options = "newinstance,ptmxmode=0666,mode=0620";  // the tty group has no name in here
  }
  // Nothing mounted here may reach the machine's own mounts.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("private mounts: ") + std::strerror(errno);
  if (::mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, options) != 0)
    return std::string("mount devpts: ") + std::strerror(errno);
  // openpty opens /dev/ptmx: the new instance's own multiplexer.
  if (::mount("/dev/pts/ptmx", "/dev/ptmx", nullptr, MS_BIND, nullptr) != 0)
    return std::string("bind /dev/ptmx: ") + std::strerror(errno);
  return {};
}

// Before main, while the process has one thread (a user namespace needs that), and before
// any test opens a pseudo-terminal.
[[maybe_unused]] const bool kOwnPseudoTerminals = [] {
  const std::string failed = MountOwnDevpts();
  if (!failed.empty())
    std::fprintf(stderr, "tests: pseudo-terminals shared with the whole machine (%s)\n",
                 failed.c_str());
  return failed.empty();
}();

}  // namespace
}  // namespace dralvo::testing
