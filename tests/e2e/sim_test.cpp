// The monitor against the controller simulator: within a few seconds every channel column,
// the meter and the log window show what the simulator sends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace dralvo::e2e {
namespace {

using namespace std::chrono_literals;

// dralvo-sim on its own pseudo-terminal. Stopped by the destructor, however the test ends.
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
    if (pid_ > 0) {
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
  std::string Device(std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output_.find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{output_fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char buffer[512];
      const ssize_t n = read(output_fd_, buffer, sizeof buffer);
      if (n <= 0) break;  // it ended
      output_.append(buffer, static_cast<size_t>(n));
    }
    const size_t end = output_.find('\n');
    return end == std::string::npos ? std::string() : output_.substr(0, end);
  }
  const std::string& Output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int output_fd_ = -1;
  std::string output_;
};

// What the screen does not show yet; empty once every channel, meter value and the log have
// something in their cells.
std::string NotYetShown(const Session& s) {
  struct Field {
    std::string name;
    int column, row, last_column;
    std::regex shown;
  };
  const std::regex temperature("^[0-9]+ °C");
  std::vector<Field> fields;
  fields.push_back({"#0 T", 8, 3, 16, temperature});
  for (int n = 1; n <= 8; ++n)
    fields.push_back({"#" + std::to_string(n) + " T", 7 * n + 17, 3, 7 * n + 22, temperature});
  const std::string number = "^-?[0-9]+\\.[0-9]{2}";
  fields.push_back({"Urms", 9, 17, 22, std::regex(number + " V( |$)")});
  fields.push_back({"Irms", 9, 18, 22, std::regex(number + " A( |$)")});
  fields.push_back({"cosFi", 30, 17, 42, std::regex("^-?[0-9]\\.[0-9]{4}( |$)")});
  fields.push_back({"P", 30, 18, 42, std::regex(number + " W( |$)")});
  fields.push_back({"Q", 46, 17, 62, std::regex(number + " VAr( |$)")});
  fields.push_back({"S", 46, 18, 62, std::regex(number + " VA( |$)")});
  fields.push_back({"qv", 67, 17, 79, std::regex(number + " l/min")});
  fields.push_back({"log", 4, 20, 79, std::regex("[^ ]")});
  std::string missing;
  for (const Field& f : fields) {
    if (!std::regex_search(s.Text(f.row, f.column, f.last_column), f.shown))
      missing += (missing.empty() ? "" : ", ") + f.name;
  }
  return missing;
}

TEST(Simulator, FillsEveryChannelTheMeterAndTheLogWithinSeconds) {
  if (std::string(DRALVO_SIM_BINARY).empty()) GTEST_SKIP() << "dralvo-sim is not built";
  Simulator sim({"--seed", "7", "--interval", "250"});
  const std::string device = sim.Device();
  ASSERT_FALSE(device.empty()) << "the simulator named no device; it said: " << sim.Output();

  Options options;
  options.serial_device = device;
  Session s(options);
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  // One controller cycle is eleven frames a quarter second apart.
  const bool all_shown = s.WaitFor([&] { return NotYetShown(s).empty(); }, 10s);
  EXPECT_TRUE(all_shown) << "not shown: " << NotYetShown(s) << "\n" << s.Dump();
  EXPECT_EQ(s.Text(25, 1, 18), " F1 Help  ESC Exit") << s.Dump();
  EXPECT_EQ(s.Text(20, 80, 80), "│") << s.Dump();

  s.SendKeys("\x1b");
  EXPECT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
}

}  // namespace
}  // namespace dralvo::e2e
