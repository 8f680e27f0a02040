// The simulator's bytes onto several serial lines at once, as they come: one controller
// seen by a bridge and by monitors of their own, byte for byte and at the same moments.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace dralvo::e2e {

// Reads `device` on a thread of its own and writes what comes to every fd of `outputs`.
class Tee {
 public:
  Tee(const std::string& device, std::vector<int> outputs) : outputs_(std::move(outputs)) {
    fd_ = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open the simulator's device");
    termios raw{};
    tcgetattr(fd_, &raw);
    cfmakeraw(&raw);
    tcsetattr(fd_, TCSANOW, &raw);
    thread_ = std::thread([this] { Run(); });
  }
  ~Tee() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // From now on the bytes go out; before, they are dropped (nobody listens yet).
  void Open() { open_ = true; }

 private:
  void Run() {
    char buffer[512];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) continue;
      if (!open_) continue;
      for (const int out : outputs_) {
        [[maybe_unused]] const ssize_t w = ::write(out, buffer, static_cast<std::size_t>(n));
      }
    }
  }
  int fd_ = -1;
  std::vector<int> outputs_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> open_{false};
  std::thread thread_;
};

}  // namespace dralvo::e2e
