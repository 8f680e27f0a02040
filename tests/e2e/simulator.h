// dralvo-sim as the end-to-end tests run it: on its own pseudo-terminal, its output (the
// device's path first) read back. Stopped by the destructor, however the test ends.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace dralvo::e2e {

class Simulator {
 public:
  explicit Simulator(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe for the simulator's output");
    std::vector<std::string> arg_strings{DRALVO_SIM_BINARY};
    arg_strings.insert(arg_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : arg_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork for the simulator");
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
      close(out[0]);
      close(out[1]);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    output_fd_ = out[0];
    fcntl(output_fd_, F_SETFL, fcntl(output_fd_, F_GETFL) | O_NONBLOCK);
  }

  ~Simulator() {
    using namespace std::chrono_literals;
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGCONT);
      kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(10ms);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    if (output_fd_ >= 0) close(output_fd_);
  }

  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // The first line it prints, its device's path; "" if none came in time (Output() then
  // holds what it said instead).
  std::string Device(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output_.find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      if (ReadOutput(20) < 0) break;  // it ended
    }
    const size_t end = output_.find('\n');
    return end == std::string::npos ? std::string() : output_.substr(0, end);
  }
  const std::string& Output() const { return output_; }

  // Holds it where it is, as in its quiet lead-in before the first frame, until Resume: a
  // monitor can then be started on its device without missing a frame.
  void Pause() { kill(pid_, SIGSTOP); }
  void Resume() { kill(pid_, SIGCONT); }

  // Its exit code once it has ended on its own; nothing if it has not within `timeout`.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      ReadOutput(20);
    }
    while (ReadOutput(0) > 0) {
    }
    return status_;
  }

 private:
  // Reads what it wrote within `wait_ms`: the bytes read, 0 for none yet, -1 once its
  // output has ended.
  int ReadOutput(int wait_ms) {
    pollfd p{output_fd_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return 0;
    char buffer[512];
    const ssize_t n = read(output_fd_, buffer, sizeof buffer);
    if (n <= 0) return -1;
    output_.append(buffer, static_cast<size_t>(n));
    return static_cast<int>(n);
  }

  pid_t pid_ = -1;
  int output_fd_ = -1;
  std::string output_;
  std::optional<int> status_;
};

}  // namespace dralvo::e2e
