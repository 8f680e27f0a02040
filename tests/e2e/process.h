// A program run by a test without a terminal (the simulator, the bridge): its output and
// error output collected, signals sent, its end awaited. Every wait is bounded; the
// destructor stops whatever still runs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace dralvo::e2e {

class Process {
 public:
  // `env`: variables to set (a value) or remove (nullopt) on top of the test's own.
  explicit Process(std::vector<std::string> argv,
                   std::map<std::string, std::optional<std::string>> env = {}) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      // No settings file of the machine's or the user's unless the test names one.
      ::setenv("DRALVO_CONFIG", "/dev/null", 1);
      for (const auto& [name, value] : env) {
        if (value)
          ::setenv(name.c_str(), value->c_str(), 1);
        else
          ::unsetenv(name.c_str());
      }
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
  }
  ~Process() {
    Stop();
    ::close(out_fd_);
    ::close(err_fd_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Reads what it wrote until `text` is in its output (or its error output), or the time is up.
  bool WaitOutput(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return WaitFor([&] { return out_.find(text) != std::string::npos; }, timeout);
  }
  bool WaitStderr(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return WaitFor([&] { return err_.find(text) != std::string::npos; }, timeout);
  }
  // The first line of its output ("" when none came in time).
  std::string FirstLine(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    WaitFor([&] { return out_.find('\n') != std::string::npos; }, timeout);
    const std::size_t end = out_.find('\n');
    return end == std::string::npos ? std::string() : out_.substr(0, end);
  }
  // The exit status (or 128 + signal); nullopt when it still ran at the deadline.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    WaitFor([&] { return Reap(); }, timeout);
    return status_;
  }
  void Kill(int signal) {
    if (!Reap()) ::kill(pid_, signal);
  }
  // SIGTERM, then SIGKILL after a few seconds.
  void Stop() {
    if (pid_ <= 0 || Reap()) return;
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT);  // one a test stopped takes the SIGTERM once it runs again
    if (!WaitExit(std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = 128 + SIGKILL;
    }
  }
  pid_t pid() const { return pid_; }
  const std::string& Output() {
    Drain();
    return out_;
  }
  const std::string& Stderr() {
    Drain();
    return err_;
  }

 private:
  template <typename Done>
  bool WaitFor(Done done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      Drain();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
      ::poll(fds, 2, 20);
    }
  }
  void Drain() {
    char buffer[4096];
    for (auto [fd, text] : {std::pair{out_fd_, &out_}, std::pair{err_fd_, &err_}}) {
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        text->append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  bool Reap() {
    if (status_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    Drain();
    return true;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
  std::optional<int> status_;
};

}  // namespace dralvo::e2e
