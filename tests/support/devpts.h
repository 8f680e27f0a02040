// A devpts of the test's own, in a mount namespace of its own: its pseudo-terminals are
// numbered from 0 and nobody else takes them, so a test knows which number the next one
// gets, as a login or a new window would get a number just freed.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace dralvo::testing {

class PrivateDevpts {
 public:
  struct Pty {
    int master = -1;  // unlocked; the device is dir()/number
    int number = -1;
    std::string path;
  };

  // Unshares the process's mount namespace (it keeps it; programs it starts get it too) and
  // mounts the devpts. False where that cannot be had: not root, or threads already run.
  bool Mount() {
    char base[] = "/tmp/dralvo-devpts-XXXXXX";
    if (::mkdtemp(base) == nullptr) return false;
    dir_ = base;
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("devpts", dir_.c_str(), "devpts", 0, "newinstance,ptmxmode=0666,mode=0620") != 0) {
      ::rmdir(dir_.c_str());
      dir_.clear();
      return false;
    }
    mounted_ = true;
    return true;
  }
  ~PrivateDevpts() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  const std::string& dir() const { return dir_; }

  // A new pseudo-terminal, or nothing when none can be made.
  std::optional<Pty> Open() const {
    Pty pty;
    pty.master = ::open((dir_ + "/ptmx").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    int unlock = 0;
    if (pty.master < 0 || ::ioctl(pty.master, TIOCSPTLCK, &unlock) != 0 ||
        ::ioctl(pty.master, TIOCGPTN, &pty.number) != 0) {
      if (pty.master >= 0) ::close(pty.master);
      return std::nullopt;
    }
    pty.path = dir_ + "/" + std::to_string(pty.number);
    return pty;
  }
  // A new pseudo-terminal numbered `number`: the kernel frees a number only once the last
  // descriptor of the old one is closed, so this tries until the deadline.
  std::optional<Pty> OpenNumbered(
      int number, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
      std::optional<Pty> pty = Open();
      if (pty && pty->number == number) return pty;
      if (pty) ::close(pty->master);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

}  // namespace dralvo::testing
