// bench_monitor: measures the real programs the way a user runs them, on a pseudo-terminal
// under libvterm with a second pseudo-terminal as the serial line: dralvo, the literal
// loop (dralvo-literal: one 1 ms poll a pass, one byte a pass, a full redraw after every
// frame), and picocom and tio for the figures that apply to a raw byte dump. The programs
// take turns, the order rotating, for each of the repeats; every figure is printed as
// median [min-max] over the repeats with its ratio to the floor computed for it. The slow
// links (a paced relay between the program's terminal and the emulator) run beside that.
// Nothing here asserts: figures outside their bounds are marked NO.
//
//   bench_monitor [--quick] [--repeats N] [--part all|main|links] [--dralvo PATH] [--out FILE]
//   bench_monitor --relay BYTES_PER_SECOND -- PROGRAM [ARGS...]   (the slow link itself)
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/paced_relay.h"
#include "bench/proc_stats.h"
#include "bench/screen_floor.h"
#include "e2e/harness.h"

namespace dralvo::bench {
namespace {

using e2e::Options;
using e2e::Session;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

constexpr long kByteNs = 10L * 1'000'000'000L / 9600;  // start, 8 data, stop bits at 9600
constexpr double kFramingFloorMs = 201;                // more than 200 ms of watched silence
constexpr const char* kTerm = "xterm-256color";
// 0-based rows of the log window, which a terminal's scroll region can move.
constexpr int kLogFirstRow = 19, kLogLastRow = 22;
constexpr long kLinkSlotMs = 300;

struct Settings {
  bool quick = false;
  int repeats = 3;
  double quiet_seconds = 15, syscall_seconds = 10;
  int frames = 16, log_lines = 16, burst_trials = 5, gap_trials = 2;
  std::vector<int> gaps;
  double link_seconds = 30, link_grace_seconds = 10;
  std::string out = "-";
  std::string part = "all";  // or "main", "links": one part alone, when working on it
  std::string dralvo = DRALVO_BINARY;  // another build of dralvo to measure, if given
  std::string self;
};

struct Program {
  std::string name;
  bool monitor;  // dralvo or the literal loop; otherwise a raw byte dump
  std::string binary;
  std::vector<std::string> args;  // the serial device's path follows them for a byte dump
  // Set for a run: its folder is made anew for each run ("" for none).
  std::string record_variable;
  // Only the figures a variant of dralvo can change: the quiet line and the frames.
  bool light = false;
};

// ---------------------------------------------------------------------------------------
// Results: one value a figure, a program and a repeat, with the floor of that repeat.

struct Results {
  std::mutex mutex;
  std::map<std::string, std::map<std::string, std::vector<double>>> values, ratios;
  std::map<std::string, std::vector<double>> floors;
  int floor_checked = 0, floor_mismatched = 0;
  std::vector<std::string> notes;

  void Add(const std::string& figure, const std::string& program, double value,
           std::optional<double> floor = std::nullopt) {
    std::lock_guard<std::mutex> lock(mutex);
    values[figure][program].push_back(value);
    if (floor) {
      if (program == "dralvo") floors[figure].push_back(*floor);
      if (*floor > 0) ratios[figure][program].push_back(value / *floor);
    }
  }
  void Floors(const FloorTracker& t) {
    std::lock_guard<std::mutex> lock(mutex);
    floor_checked += t.Checked();
    floor_mismatched += t.Mismatched();
  }
  // Each repeat may say the same thing; the report says it once.
  void Note(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    if (std::find(notes.begin(), notes.end(), text) == notes.end()) notes.push_back(text);
  }
};

double Median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Fixed(double value, int decimals) {
  if (std::isnan(value)) return "n/a";
  if (std::fabs(value) < 0.5 * std::pow(10.0, -decimals)) value = 0;  // no "-0.000"
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string Spread(const std::vector<double>& v, int decimals) {
  if (v.empty()) return "n/a";
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  if (v.size() == 1) return Fixed(v[0], decimals);
  return Fixed(Median(v), decimals) + " [" + Fixed(*lo, decimals) + "-" + Fixed(*hi, decimals) + "]";
}

// ---------------------------------------------------------------------------------------
// The process: CPU, wake-ups, memory, system calls.

double CpuNs(pid_t pid) {
  std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
  double ns = 0;
  if (schedstat >> ns) return ns;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks * 1e9 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  return -1;
}

std::int64_t RealNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

double SecondsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}
double MsSince(SteadyClock::time_point start) { return SecondsSince(start) * 1000.0; }

// The next moment `offset_ms` past a whole half second of the wall clock, as a steady time:
// frames sent then are shown before the next second, so no clock tick falls in their window.
SteadyClock::time_point NextMark(int offset_ms) {
  const std::int64_t now = RealNs();
  const std::int64_t half = 500'000'000, offset = offset_ms * 1'000'000LL;
  std::int64_t next = ((now - offset) / half + 1) * half + offset;
  if (next - now < 20'000'000) next += half;
  return SteadyClock::now() + std::chrono::nanoseconds(next - now);
}

// Takes the program's output until `until`, calling `each` after every read.
void PumpUntil(Session& s, SteadyClock::time_point until, const std::function<void()>& each = {}) {
  const auto left = std::chrono::duration_cast<milliseconds>(until - SteadyClock::now());
  if (left.count() <= 0) return;
  s.WaitFor(
      [&] {
        if (each) each();
        return SteadyClock::now() >= until;
      },
      left + milliseconds(1));
}

// Runs `argv` to its end while the session's output keeps being taken.
int RunBeside(Session& s, std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = -1;
  bool done = false;
  s.WaitFor(
      [&] {
        if (!done && waitpid(child, &status, WNOHANG) == child) done = true;
        return done;
      },
      milliseconds(120000));
  if (!done) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// System calls a second over `seconds`, counted by perf at the kernel's tracepoint.
std::optional<double> SyscallsPerSecond(Session& s, double seconds) {
  char path[] = "/tmp/dralvo-bench-perf-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return std::nullopt;
  close(fd);
  const int status = RunBeside(s, {"perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-p",
                                   std::to_string(s.Pid()), "-o", path, "--", "sleep",
                                   Fixed(seconds, 1)});
  std::ifstream in(path);
  std::string line;
  std::optional<double> rate;
  while (std::getline(in, line)) {
    if (line.find("raw_syscalls:sys_enter") == std::string::npos) continue;
    if (line.rfind("<not counted>", 0) == 0) rate = 0;
    else if (std::isdigit(static_cast<unsigned char>(line[0]))) rate = std::atof(line.c_str()) / seconds;
  }
  std::remove(path);
  return status == 0 ? rate : std::nullopt;
}

// ---------------------------------------------------------------------------------------
// The serial line: a pseudo-terminal whose far side the program opens by its path.

class SerialLine {
 public:
  SerialLine() {
    int slave = -1;
    char name[256] = {};
    if (openpty(&fd_, &slave, name, nullptr, nullptr) != 0) {
      std::perror("bench: openpty");
      std::exit(1);
    }
    path_ = name;
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    close(slave);
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    fcntl(fd_, F_SETFD, FD_CLOEXEC);
  }
  ~SerialLine() { close(fd_); }
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  const std::string& Path() const { return path_; }
  long Dropped() const { return dropped_; }

  // A line does not wait for its receiver: what the buffer cannot take is lost.
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = write(fd_, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        dropped_ += static_cast<long>(bytes.size());
        return;
      }
    }
  }

  // One byte a bit-time apart, as 9600 baud delivers them; returns at the last byte.
  void SendPaced(std::string_view frame) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    long long offset = 0;
    for (char c : frame) {
      SleepUntil(start, offset);
      Send(std::string_view(&c, 1));
      offset += kByteNs;
    }
  }

  static void SleepUntil(const timespec& start, long long offset_ns) {
    timespec due = start;
    const long long ns = due.tv_nsec + offset_ns;
    due.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
    due.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
  }

 private:
  int fd_ = -1;
  std::string path_;
  long dropped_ = 0;
};

// ---------------------------------------------------------------------------------------
// Frames and what the screen shows of them.

std::string RoomFrame(int room, int temperature, bool variant) {
  std::string f = "CH";
  const int v = variant ? 1 : 0;
  for (int b : {room, temperature, 40 + 30 * v, 0, v, 1 - v, v, 0, v, 1 + 2 * v, 3 - 2 * v})
    f.push_back(static_cast<char>(b));
  return f;
}

std::string PowerFrame(int step) {
  std::string f = "SP";
  for (int i = 0; i < 7; ++i) {
    const int raw = (step * 977 + i * 4111) % 30000;
    f.push_back(static_cast<char>(raw >> 8));
    f.push_back(static_cast<char>(raw & 0xFF));
  }
  return f;
}

std::string LogLine(const char* what, int n) {
  char text[80];
  std::snprintf(text, sizeof text, "%s: controller note %05d, all rooms in range", what, n);
  return text;
}

// Log lines that differ from the one before in most cells, as a controller's notes do: the
// log window's rows cannot be brought up to date by rewriting a few digits each.
std::string VariedLogLine(int n) {
  static const char* const kTexts[] = {
      "Room %d: heater override on, humidity below the set point",
      "Meter reading %05d taken",
      "ALARM low water pressure, channel 0 (%d)",
      "Ventilator of room %d overridden off by the operator",
      "Mushroom mode started in room %d, lamps follow the schedule",
  };
  char text[80];
  std::snprintf(text, sizeof text, kTexts[n % 5], n % 8 + 1);
  return text;
}

int RoomTemperatureColumn(int room) { return 7 * room + 17; }

std::vector<std::string> LogRows(const Session& s) {
  std::vector<std::string> rows;
  for (int row = 20; row <= 23; ++row) {
    std::string text = s.Text(row, 3, 78);
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    rows.push_back(text.substr(first, text.find_last_not_of(' ') - first + 1));
  }
  return rows;
}

bool LogShows(const Session& s, const std::string& marker) {
  for (const std::string& row : LogRows(s))
    if (row.find(marker) != std::string::npos) return true;
  return false;
}

Grid Shown(const Session& s) {
  Grid grid;
  for (int row = 1; row <= kScreenRows; ++row) {
    for (int col = 1; col <= kScreenColumns; ++col) {
      const e2e::ScreenCell c = s.Cell(col, row);
      Cell& cell = grid[(row - 1) * kScreenColumns + col - 1];
      cell.glyph = c.glyph.empty() ? " " : c.glyph;
      cell.fg = c.fg;
      cell.bg = c.bg;
      cell.bold = c.bold;
      cell.reverse = c.reverse;
    }
  }
  return grid;
}

// Seconds since midnight that the main screen's clock shows, or -1.
int ShownSecondOfDay(const Session& s) {
  const std::string t = s.Text(1, 71, 78);
  int h = 0, m = 0, sec = 0;
  if (std::sscanf(t.c_str(), "%2d:%2d:%2d", &h, &m, &sec) != 3) return -1;
  return h * 3600 + m * 60 + sec;
}

// How long ago, in ms of local time, the second `shown` began.
double MsIntoShownSecond(int shown) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm local{};
  localtime_r(&ts.tv_sec, &local);
  const int now = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  const int behind = (now - shown + 86400) % 86400;
  return behind * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// ---------------------------------------------------------------------------------------
// One run of a monitor (dralvo or the literal loop).

// A folder of its own for a run that records, removed with the run.
class RunFolder {
 public:
  explicit RunFolder(bool wanted) {
    char name[] = "/tmp/dralvo-bench-XXXXXX";
    if (wanted && mkdtemp(name) != nullptr) path_ = name;
  }
  ~RunFolder() {
    std::error_code error;
    if (!path_.empty()) std::filesystem::remove_all(path_, error);
  }
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The settings every monitor runs with: a short stale limit, so that a phase can watch
// values turn stale on a quiet line (the literal loop reads no settings).
const std::string& StaleSettings() {
  static const struct File {
    File() {
      char name[] = "/tmp/dralvo-bench-XXXXXX";
      const int fd = mkstemp(name);
      path = name;
      const std::string text = "stale_after = 3\nmeter_stale_after = 3\n";
      if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        std::cerr << "bench: cannot write the settings file " << path << "\n";
        std::exit(1);
      }
      close(fd);
    }
    ~File() { unlink(path.c_str()); }
    std::string path;
  } file;
  return file.path;
}

Options OptionsFor(const Program& p, const SerialLine& line, const RunFolder& folder) {
  Options options;
  options.env["DRALVO_CONFIG"] = StaleSettings();
  options.binary = p.binary;
  options.args = p.args;
  options.serial_device = line.Path();
  options.term = kTerm;
  if (!p.record_variable.empty()) options.env[p.record_variable] = folder.Path();
  return options;
}

[[noreturn]] void Fail(const Session& s, const std::string& what) {
  std::cerr << "bench: " << what << "\n" << s.Dump();
  std::exit(1);
}

// What each paced frame costs a program, over the window from its first byte to 320 ms
// after its last (no clock tick falls in it): CPU, wake-ups, and the time from its last
// byte to the moment it shows (a monitor: its value on the screen; a byte dump: its last
// byte on the terminal).
class FrameCosts {
 public:
  explicit FrameCosts(pid_t pid) : pid_(pid) {}
  void Begin() {
    cpu0_ = CpuNs(pid_);
    wakes0_ = WakeUps(pid_);
  }
  void Shown(Session& s, SteadyClock::time_point sent, const std::function<bool()>& shown) {
    if (s.WaitFor(shown, milliseconds(2000))) latency_.push_back(MsSince(sent));
  }
  void End() {
    cpu_us_.push_back((CpuNs(pid_) - cpu0_) / 1000);
    wakes_.push_back(WakeUps(pid_) - wakes0_);
  }
  void Report(Results& r, const std::string& program, bool framed) const {
    r.Add("cpu room frame", program, Median(cpu_us_));
    r.Add("wakeups room frame", program, Median(wakes_));
    if (latency_.empty()) return;
    // A byte dump shows each byte as it comes: no framing floor applies.
    const std::optional<double> floor =
        framed ? std::optional<double>(kFramingFloorMs) : std::nullopt;
    r.Add("latency median", program, Median(latency_), floor);
    r.Add("latency max", program, *std::max_element(latency_.begin(), latency_.end()), floor);
  }

 private:
  pid_t pid_;
  double cpu0_ = 0, wakes0_ = 0;
  std::vector<double> cpu_us_, wakes_, latency_;
};

class MonitorRun {
 public:
  MonitorRun(const Settings& cfg, const FloorCaps& caps, const Program& p, Results& r)
      : cfg_(cfg), caps_(caps), p_(p), r_(r), folder_(!p.record_variable.empty()),
        s_(OptionsFor(p, line_, folder_)) {}

  void Measure() {
    const auto t0 = SteadyClock::now();
    if (!s_.WaitForMainScreen(milliseconds(10000))) Fail(s_, p_.name + ": no main screen");
    r_.Add("startup", p_.name, MsSince(t0));
    PumpUntil(s_, SteadyClock::now() + milliseconds(1000));
    floor_.emplace(caps_, s_.RawOutput());
    floor_->Step(Shown(s_));

    Quiet();
    if (auto rate = SyscallsPerSecond(s_, cfg_.syscall_seconds)) r_.Add("syscalls", p_.name, *rate, 2);
    const double frames_cpu0 = CpuNs(s_.Pid());
    const auto frames_t0 = SteadyClock::now();
    Frames("room", cfg_.frames, [](int i) { return RoomFrame(1, 20 + i % 50, i % 2 == 1); },
           [](const Session& s, int i) { return s.Text(3, 24, 25) == std::to_string(20 + i % 50); });
    r_.Add("cpu frames", p_.name,
           (CpuNs(s_.Pid()) - frames_cpu0) / (SecondsSince(frames_t0) * 1e7));
    QuietStale();
    if (p_.light) {
      r_.Add("peak memory", p_.name, static_cast<double>(StatusKiB(s_.Pid(), "VmHWM")));
      r_.Floors(*floor_);
      return;
    }
    Frames("power", cfg_.frames, [](int i) { return PowerFrame(i + 1); });
    // The log window filled first, so every counted line scrolls it.
    for (int i = 0; i < 4; ++i) {
      line_.SendPaced(VariedLogLine(i));
      PumpUntil(s_, SteadyClock::now() + milliseconds(300));
    }
    Frames("log", cfg_.log_lines, [](int i) { return VariedLogLine(i + 4); }, {}, true);
    Burst();
    Gaps();
    Help();
    r_.Add("peak memory", p_.name, static_cast<double>(StatusKiB(s_.Pid(), "VmHWM")));
    r_.Floors(*floor_);
  }

 private:
  // The line falls quiet after room frames: the room's values turn stale 3 s on (its
  // note, its cells recoloured) while the clock ticks. Staleness is checked on the tick, so
  // the wake-ups stay the clock's.
  void QuietStale() {
    const double wakes0 = WakeUps(s_.Pid());
    const auto t0 = SteadyClock::now();
    PumpUntil(s_, t0 + milliseconds(static_cast<long>(std::max(6.0, cfg_.quiet_seconds / 2) * 1000)));
    r_.Add("wakeups stale", p_.name, (WakeUps(s_.Pid()) - wakes0) / SecondsSince(t0), 1);
  }

  // A quiet line on the main screen: CPU, wake-ups, bytes and the clock's lateness.
  void Quiet() {
    const auto start = NextMark(250);
    PumpUntil(s_, start);
    floor_->Step(Shown(s_));
    const double cpu0 = CpuNs(s_.Pid()), wakes0 = WakeUps(s_.Pid());
    const std::size_t bytes0 = s_.RawOutput().size();
    const auto t0 = SteadyClock::now();
    const auto end = t0 + milliseconds(static_cast<long>(cfg_.quiet_seconds * 1000));
    std::vector<double> late;
    int shown = ShownSecondOfDay(s_);
    std::size_t floor_bytes = 0;
    for (auto next = t0 + milliseconds(500); next <= end; next += milliseconds(500)) {
      PumpUntil(s_, next, [&] {
        const int now = ShownSecondOfDay(s_);
        if (now != shown && now >= 0) late.push_back(MsIntoShownSecond(now));
        shown = now;
      });
      floor_bytes += floor_->Step(Shown(s_));
    }
    const double seconds = SecondsSince(t0);
    r_.Add("cpu main", p_.name, (CpuNs(s_.Pid()) - cpu0) / (seconds * 1e7));
    r_.Add("wakeups main", p_.name, (WakeUps(s_.Pid()) - wakes0) / seconds, 1);
    r_.Add("quiet bytes", p_.name, static_cast<double>(s_.RawOutput().size() - bytes0) / seconds,
           static_cast<double>(floor_bytes) / seconds);
    if (!late.empty()) {
      r_.Add("clock late median", p_.name, Median(late));
      r_.Add("clock late max", p_.name, *std::max_element(late.begin(), late.end()));
    }
  }

  // Frames one a half second, each sent 100 ms after a half second so that it is shown
  // before the clock's next second: the bytes from the frame's first byte to 320 ms after
  // its last, and the floor of the same change of the screen.
  void Frames(const std::string& kind, int count, const std::function<std::string(int)>& frame,
              const std::function<bool(const Session&, int)>& shown = {}, bool scrolls = false) {
    std::size_t bytes = 0, floor_bytes = 0;
    FrameCosts costs(s_.Pid());
    for (int i = 0; i < count; ++i) {
      PumpUntil(s_, NextMark(100));
      floor_->Step(Shown(s_));
      const std::size_t before = s_.RawOutput().size();
      costs.Begin();
      line_.SendPaced(frame(i));
      const auto sent = SteadyClock::now();
      if (shown) costs.Shown(s_, sent, [&] { return shown(s_, i); });
      PumpUntil(s_, sent + milliseconds(320));
      costs.End();
      bytes += s_.RawOutput().size() - before;
      floor_bytes += scrolls ? floor_->Step(Shown(s_), kLogFirstRow, kLogLastRow)
                             : floor_->Step(Shown(s_));
    }
    r_.Add(kind + " bytes", p_.name, static_cast<double>(bytes) / count,
           static_cast<double>(floor_bytes) / count);
    if (kind == "room") costs.Report(r_, p_.name, true);
  }

  // A frame that arrives in one burst: how much longer 255 bytes take to the screen than 5.
  void Burst() {
    std::vector<double> short_ms, long_ms;
    for (int trial = 0; trial < cfg_.burst_trials; ++trial) {
      for (int length : {5, 255}) {
        char marker[16];
        std::snprintf(marker, sizeof marker, "%c%04d", length == 5 ? 'Q' : 'Z', trial);
        line_.Send(std::string(length - 5, '.') + marker);
        const auto sent = SteadyClock::now();
        s_.WaitFor([&] { return LogShows(s_, marker); }, milliseconds(3000));
        (length == 5 ? short_ms : long_ms).push_back(MsSince(sent));
        PumpUntil(s_, SteadyClock::now() + milliseconds(300));
      }
    }
    r_.Add("burst", p_.name, (Median(long_ms) - Median(short_ms)) / 250.0);
  }

  // Two frames with a silence between them: the smallest silence after which every longer
  // one tried splits them.
  void Gaps() {
    std::map<int, bool> splits;
    int n = 0;
    for (int trial = 0; trial < cfg_.gap_trials; ++trial) {
      for (auto it = cfg_.gaps.rbegin(); it != cfg_.gaps.rend(); ++it) {
        const int gap = *it;
        char a[16], b[16];
        std::snprintf(a, sizeof a, "A%04d", ++n);
        std::snprintf(b, sizeof b, "B%04d", n);
        PumpUntil(s_, SteadyClock::now() + milliseconds(30));
        line_.SendPaced(a);
        timespec last{};
        clock_gettime(CLOCK_MONOTONIC, &last);
        SerialLine::SleepUntil(last, gap * 1'000'000LL);
        line_.SendPaced(b);
        s_.WaitFor([&] { return LogShows(s_, b); }, milliseconds(3000));
        PumpUntil(s_, SteadyClock::now() + milliseconds(20));
        bool alone_a = false, alone_b = false;
        for (const std::string& row : LogRows(s_)) {
          alone_a = alone_a || row == a;
          alone_b = alone_b || row == b;
        }
        const bool split = alone_a && alone_b;
        auto [at, added] = splits.try_emplace(gap, split);
        if (!added) at->second = at->second && split;
      }
    }
    // Walking down from the longest silence: the last one before the first merge.
    std::optional<int> smallest;
    for (auto it = splits.rbegin(); it != splits.rend() && it->second; ++it) smallest = it->first;
    if (!smallest) {
      r_.Note(p_.name + ": two frames merged even after the longest silence tried (" +
              std::to_string(cfg_.gaps.back()) + " ms); counted as " +
              std::to_string(cfg_.gaps.back() + 1) + " ms");
      r_.Add("gap", p_.name, cfg_.gaps.back() + 1, kFramingFloorMs);
    } else {
      r_.Add("gap", p_.name, *smallest, kFramingFloorMs);
    }
  }

  // The help screen on a quiet line: the floor of idle CPU, a wake-up a second.
  void Help() {
    s_.SendKeys(";");
    if (!s_.WaitForText(6, 3, " Help ", milliseconds(3000))) Fail(s_, p_.name + ": no help screen");
    PumpUntil(s_, SteadyClock::now() + milliseconds(1000));
    const double cpu0 = CpuNs(s_.Pid()), wakes0 = WakeUps(s_.Pid());
    const auto t0 = SteadyClock::now();
    PumpUntil(s_, t0 + milliseconds(static_cast<long>(cfg_.quiet_seconds * 1000)));
    const double seconds = SecondsSince(t0);
    r_.Add("cpu help", p_.name, (CpuNs(s_.Pid()) - cpu0) / (seconds * 1e7));
    r_.Add("wakeups help", p_.name, (WakeUps(s_.Pid()) - wakes0) / seconds, 1);
  }

  const Settings& cfg_;
  const FloorCaps& caps_;
  const Program& p_;
  Results& r_;
  SerialLine line_;
  RunFolder folder_;
  Session s_;
  std::optional<FloorTracker> floor_;
};

// A raw byte dump (picocom, tio) on a quiet line: what it costs to wait.
void MeasureDump(const Settings& cfg, const Program& p, Results& r) {
  SerialLine line;
  RunFolder folder(false);
  Options options = OptionsFor(p, line, folder);
  options.args.push_back(line.Path());
  Session s(options);
  PumpUntil(s, SteadyClock::now() + milliseconds(1000));
  if (s.WaitExit(milliseconds(0)).kind != e2e::ExitStatus::Kind::kRunning) {
    r.Note(p.name + " did not stay running: " + s.Stderr() + s.RawOutput());
    return;
  }
  const double cpu0 = CpuNs(s.Pid()), wakes0 = WakeUps(s.Pid());
  const auto t0 = SteadyClock::now();
  PumpUntil(s, t0 + milliseconds(static_cast<long>(cfg.quiet_seconds * 1000)));
  const double seconds = SecondsSince(t0);
  r.Add("cpu main", p.name, (CpuNs(s.Pid()) - cpu0) / (seconds * 1e7));
  r.Add("wakeups main", p.name, (WakeUps(s.Pid()) - wakes0) / seconds, 1);
  if (auto rate = SyscallsPerSecond(s, cfg.syscall_seconds)) r.Add("syscalls", p.name, *rate, 2);
  // The monitors' room frames, paced and timed alike; shown once the dump has written the
  // frame's bytes to its terminal.
  FrameCosts costs(s.Pid());
  for (int i = 0; i < cfg.frames; ++i) {
    PumpUntil(s, NextMark(100));
    const std::size_t before = s.RawOutput().size();
    const std::string frame = RoomFrame(1, 20 + i % 50, i % 2 == 1);
    costs.Begin();
    line.SendPaced(frame);
    const auto sent = SteadyClock::now();
    costs.Shown(s, sent, [&] { return s.RawOutput().find(frame, before) != std::string::npos; });
    PumpUntil(s, sent + milliseconds(320));
    costs.End();
  }
  costs.Report(r, p.name, false);
  r.Add("peak memory", p.name, static_cast<double>(StatusKiB(s.Pid(), "VmHWM")));
}

// ---------------------------------------------------------------------------------------
// A slow terminal link: room frames and log lines every 300 ms; what never reaches the
// screen, and how late the rest does.

void MeasureLink(const Settings& cfg, const Program& p, long bits_per_second, Results& r) {
  SerialLine line;
  RunFolder folder(!p.record_variable.empty());
  Options options = OptionsFor(p, line, folder);
  options.binary = cfg.self;
  options.args = {"--relay", std::to_string(bits_per_second / 10), "--", p.binary};
  Session s(options);
  const std::string key = "link " + std::to_string(bits_per_second) + " ";
  if (!s.WaitForMainScreen(milliseconds(30000))) {
    r.Note(p.name + " at " + std::to_string(bits_per_second) + " bit/s: no main screen in 30 s");
    return;
  }
  PumpUntil(s, SteadyClock::now() + milliseconds(1000));

  struct Sent {
    int value;
    SteadyClock::time_point at;
    std::optional<double> lag_ms;
  };
  std::map<int, std::vector<Sent>> rooms;  // by room
  std::map<int, std::pair<SteadyClock::time_point, bool>> logs;
  auto look = [&] {
    for (auto& [room, sent] : rooms) {
      const std::string text = s.Text(3, RoomTemperatureColumn(room), RoomTemperatureColumn(room) + 1);
      for (std::size_t i = sent.size(); i-- > 0;) {
        if (std::to_string(sent[i].value) != text) continue;
        // This value is shown: it and every older one of the room have been caught up with.
        for (std::size_t j = 0; j <= i; ++j)
          if (!sent[j].lag_ms) sent[j].lag_ms = MsSince(sent[j].at);
        break;
      }
    }
    for (const std::string& row : LogRows(s)) {
      int n = 0;
      if (std::sscanf(row.c_str(), "link: controller note %5d", &n) == 1 && logs.count(n))
        logs[n].second = true;
    }
  };
  const auto t0 = SteadyClock::now();
  // 300 ms a slot: the longest frame (a log line, 50 ms at 9600 baud) still leaves a
  // silence well over the framing's 201 ms.
  const int slots = static_cast<int>(cfg.link_seconds * 1000 / kLinkSlotMs);
  std::map<int, int> count;
  for (int k = 0; k < slots; ++k) {
    PumpUntil(s, t0 + milliseconds(kLinkSlotMs * k), look);
    if (k % 5 == 4) {
      line.SendPaced(LogLine("link", k));
      logs[k] = {SteadyClock::now(), false};
    } else {
      const int room = (k - k / 5) % 8 + 1;
      const int value = 10 + count[room]++ % 80;
      line.SendPaced(RoomFrame(room, value, count[room] % 2 == 0));
      rooms[room].push_back({value, SteadyClock::now(), std::nullopt});
    }
  }
  auto all_caught = [&] {
    for (auto& [room, sent] : rooms)
      if (!sent.back().lag_ms) return false;
    return logs.empty() || logs.rbegin()->second.second;
  };
  const auto grace = SteadyClock::now() + milliseconds(static_cast<long>(cfg.link_grace_seconds * 1000));
  s.WaitFor([&] {
    look();
    return all_caught() || SteadyClock::now() >= grace;
  }, milliseconds(static_cast<long>(cfg.link_grace_seconds * 1000) + 100));

  std::vector<double> lags;
  int lost = 0;
  for (auto& [room, sent] : rooms)
    for (const Sent& x : sent) {
      if (x.lag_ms) lags.push_back(*x.lag_ms);
      else ++lost;
    }
  int logs_lost = 0;
  for (auto& [n, seen] : logs) logs_lost += seen.second ? 0 : 1;
  r.Add(key + "values lost", p.name, lost);
  r.Add(key + "values sent", p.name, static_cast<double>(slots - logs.size()));
  r.Add(key + "log lost", p.name, logs_lost);
  r.Add(key + "log sent", p.name, static_cast<double>(logs.size()));
  if (!lags.empty()) {
    r.Add(key + "lag median", p.name, Median(lags));
    r.Add(key + "lag max", p.name, *std::max_element(lags.begin(), lags.end()));
  }
  if (line.Dropped() > 0) r.Add(key + "serial dropped", p.name, static_cast<double>(line.Dropped()));
}

// ---------------------------------------------------------------------------------------
// The report.

struct Row {
  std::string key, label;
  int decimals;
  std::string floor_text;  // "" to show the computed floor
  std::string bound_text;
  std::function<bool(double dralvo, double ratio)> ok;  // empty: no bound
};

std::string Report(const Settings& cfg, Results& r, const std::vector<Program>& programs) {
  std::ostringstream out;
  std::vector<Row> rows = {
      {"wakeups main", "Wake-ups a second, quiet line, main screen", 2, "1 (the clock's second)",
       "<= 1.1 x floor", [](double, double ratio) { return ratio <= 1.1; }},
      {"wakeups help", "Wake-ups a second, quiet line, help screen", 2, "1 (the clock's second)",
       "<= 1.1 x floor", [](double, double ratio) { return ratio <= 1.1; }},
      {"wakeups stale", "Wake-ups a second, quiet line, a room's values turning stale", 2,
       "1 (the clock's second)", "<= 1.1 x floor",
       [](double, double ratio) { return ratio <= 1.1; }},
      {"cpu main", "Idle CPU, main screen (% of a core)", 4, "", "<= 1.5 x floor",
       [](double, double ratio) { return ratio <= 1.5; }},
      {"cpu help", "Idle CPU, help screen (% of a core)", 4, "(is the floor)", "", {}},
      {"cpu frames", "CPU, a room frame every half second (% of a core)", 4, "-", "", {}},
      {"cpu room frame", "CPU per paced room frame (us)", 1, "-",
       "<= 0.6 x the cheaper of picocom and tio",
       [&r](double v, double) {
         const double peer = std::fmin(Median(r.values["cpu room frame"]["picocom"]),
                                       Median(r.values["cpu room frame"]["tio"]));
         return !std::isnan(peer) && v <= 0.6 * peer;
       }},
      {"wakeups room frame", "Wake-ups per paced room frame", 1, "-", "", {}},
      {"syscalls", "System calls a second, quiet line", 1, "2 (a wait, a write)", "", {}},
      {"room bytes", "Bytes to the terminal, room frame (all fields changed)", 1, "",
       "<= 1.3 x floor", [](double, double ratio) { return ratio <= 1.3; }},
      {"power bytes", "Bytes to the terminal, power frame", 1, "", "<= 1.3 x floor",
       [](double, double ratio) { return ratio <= 1.3; }},
      {"log bytes", "Bytes to the terminal, log line (window full, scrolling)", 1, "",
       "<= 1.5 x floor", [](double, double ratio) { return ratio <= 1.5; }},
      {"quiet bytes", "Bytes to the terminal a second, quiet line", 1, "", "<= 10",
       [](double v, double) { return v <= 10; }},
      {"gap", "Smallest silence that splits two frames, 9600 baud (ms)", 0, "201", "<= 202",
       [](double v, double) { return v <= 202; }},
      {"latency median",
       "Last byte of a room frame to its value shown; a dump: to its bytes (ms, median)",
       1,
       "201",
       "",
       {}},
      {"latency max",
       "Last byte of a room frame to its value shown; a dump: to its bytes (ms, max)",
       1,
       "201",
       "",
       {}},
      {"clock late median", "A new second to the clock showing it (ms, median)", 1, "0", "", {}},
      {"clock late max", "A new second to the clock showing it (ms, max)", 1, "0", "<= 10",
       [](double v, double) { return v <= 10; }},
      {"burst", "Time a byte of a 255-byte burst adds (ms)", 3, "", "", {}},
      {"startup", "Start to the full main screen (ms)", 1, "", "", {}},
      {"peak memory", "Peak memory, VmHWM (KiB)", 0, "", "", {}},
  };
  out << "| figure | floor";
  for (const Program& p : programs) out << " | " << p.name;
  out << " | bound | ok |\n|---|---";
  for (std::size_t i = 0; i < programs.size(); ++i) out << "|---";
  out << "|---|---|\n";
  for (const Row& row : rows) {
    const auto& by_program = r.values[row.key];
    // Idle CPU's floor is dralvo's help screen, a loop that already wakes once a second.
    const bool cpu = row.key == "cpu main";
    const double help = Median(r.values["cpu help"]["dralvo"]);
    auto ratio = [&](const std::string& program) {
      if (cpu) return Median(r.values[row.key][program]) / help;
      const auto& ratios = r.ratios[row.key][program];
      return ratios.empty() ? NAN : Median(ratios);
    };
    std::string floor = row.floor_text;
    if (floor.empty()) floor = r.floors.count(row.key) ? Spread(r.floors[row.key], row.decimals) : "-";
    if (cpu) floor = Spread(r.values["cpu help"]["dralvo"], row.decimals);
    out << "| " << row.label << " | " << floor;
    for (const Program& p : programs) {
      auto it = by_program.find(p.name);
      if (it == by_program.end() || it->second.empty()) {
        out << " | n/a";
        continue;
      }
      out << " | " << Spread(it->second, row.decimals);
      if (!std::isnan(ratio(p.name)) && row.floor_text != "0")
        out << " (" << Fixed(ratio(p.name), 2) << " x)";
    }
    std::string ok = "-";
    auto d = by_program.find("dralvo");
    if (row.ok && d != by_program.end() && !d->second.empty())
      ok = row.ok(Median(d->second), ratio("dralvo")) ? "ok" : "NO";
    out << " | " << (row.bound_text.empty() ? "-" : row.bound_text) << " | " << ok << " |\n";
  }

  const double peer = std::fmin(Median(r.values["cpu room frame"]["picocom"]),
                                Median(r.values["cpu room frame"]["tio"]));
  if (!std::isnan(peer) && peer > 0)
    out << "\nCPU per paced room frame, dralvo against the cheaper of picocom and tio: "
        << Fixed(Median(r.values["cpu room frame"]["dralvo"]) / peer, 2) << " x\n";

  out << "\nSlow terminal links (" << Fixed(cfg.link_seconds, 0)
      << " s of frames every " << kLinkSlotMs << " ms, 4 room frames to a log line; then up to "
      << Fixed(cfg.link_grace_seconds, 0) << " s to catch up):\n\n"
      << "| link | program | room values never shown (of sent) | log lines never shown (of sent) "
         "| lag, median (ms) | lag, max (ms) |\n|---|---|---|---|---|---|\n";
  for (long link : {9600L, 56000L}) {
    const std::string key = "link " + std::to_string(link) + " ";
    for (const Program& p : programs) {
      if (!p.monitor || p.light) continue;
      auto get = [&](const std::string& what, int decimals) {
        return Spread(r.values[key + what][p.name], decimals);
      };
      auto sent = [&](const std::string& what) {
        return Fixed(Median(r.values[key + what][p.name]), 0);
      };
      out << "| " << link << " bit/s | " << p.name << " | " << get("values lost", 0) << " (of "
          << sent("values sent") << ") | " << get("log lost", 0) << " (of " << sent("log sent")
          << ") | " << get("lag median", 0) << " | " << get("lag max", 0) << " |\n";
      if (!r.values[key + "serial dropped"][p.name].empty())
        out << "| | | serial bytes the line could not hand over: "
            << get("serial dropped", 0) << " | | | |\n";
    }
  }
  out << "\nFloors of the byte figures: " << r.floor_checked << " minimal streams fed to libvterm, "
      << r.floor_mismatched << " left a screen other than the program's.\n";
  for (const std::string& note : r.notes) out << "\nNote: " << note << "\n";
  return out.str();
}

Settings Parse(int argc, char** argv) {
  Settings cfg;
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (key == "--quick") cfg.quick = true;
    else if (key == "--repeats" && i + 1 < argc) cfg.repeats = std::max(1, std::atoi(argv[++i]));
    else if (key == "--out" && i + 1 < argc) cfg.out = argv[++i];
    else if (key == "--part" && i + 1 < argc) cfg.part = argv[++i];
    else if (key == "--dralvo" && i + 1 < argc) cfg.dralvo = argv[++i];
    else {
      std::cerr << "usage: bench_monitor [--quick] [--repeats N] [--part all|main|links]\n"
                   "                     [--dralvo PATH] [--out FILE]\n"
                   "       bench_monitor --relay BYTES_PER_SECOND -- PROGRAM [ARGS...]\n";
      std::exit(2);
    }
  }
  if (cfg.quick) {
    cfg.quiet_seconds = 3;
    cfg.syscall_seconds = 1.5;
    cfg.frames = 3;
    cfg.log_lines = 3;
    cfg.burst_trials = 1;
    cfg.gap_trials = 1;
    cfg.gaps = {199, 201, 202, 204, 207, 210, 214};
    cfg.link_seconds = 6;
    cfg.link_grace_seconds = 4;
  } else {
    for (int g = 196; g <= 220; ++g) cfg.gaps.push_back(g);
  }
  std::error_code error;
  cfg.self = std::filesystem::read_symlink("/proc/self/exe", error).string();
  return cfg;
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--relay" && std::string(argv[3]) == "--")
    return RunPacedRelay(std::atol(argv[2]), argv + 4);
  const Settings cfg = Parse(argc, argv);
  // The silences between frames are timed to a fraction of a millisecond.
  prctl(PR_SET_TIMERSLACK, 1000UL);
  const FloorCaps caps = LoadFloorCaps(kTerm);

  std::vector<Program> programs = {
      {"dralvo", true, cfg.dralvo, {}, "", false},
      {"literal loop", true, DRALVO_LITERAL_BINARY, {}, "", false},
      {"dralvo, recording", true, cfg.dralvo, {}, "DRALVO_RECORD", true},
  };
  Results results;
  for (const auto& [name, path, args] :
       std::vector<std::tuple<std::string, std::string, std::vector<std::string>>>{
           {"picocom", "/usr/bin/picocom", {"-q", "-b", "9600"}},
           {"tio", "/usr/bin/tio", {"-b", "9600"}}}) {
    if (access(path.c_str(), X_OK) == 0) programs.push_back({name, false, path, args, "", false});
    else results.Note(name + " is not installed (" + path + "): its column is empty");
  }

  // The slow links beside the rest: their figures are lags of hundreds of milliseconds.
  std::thread links([&] {
    if (cfg.part == "main") return;
    for (int rep = 0; rep < cfg.repeats; ++rep)
      for (long link : {9600L, 56000L})
        for (int m = 0; m < 2; ++m) MeasureLink(cfg, programs[(m + rep) % 2], link, results);
  });
  for (int rep = 0; rep < cfg.repeats && cfg.part != "links"; ++rep) {
    for (std::size_t k = 0; k < programs.size(); ++k) {
      const Program& p = programs[(k + rep) % programs.size()];
      std::cerr << "bench: repeat " << rep + 1 << "/" << cfg.repeats << ": " << p.name << "\n";
      if (p.monitor) MonitorRun(cfg, caps, p, results).Measure();
      else MeasureDump(cfg, p, results);
    }
  }
  std::cerr << "bench: waiting for the slow links\n";
  links.join();

  const std::string report = Report(cfg, results, programs);
  if (cfg.out == "-") std::cout << report;
  else std::ofstream(cfg.out) << report;
  return 0;
}

}  // namespace dralvo::bench

int main(int argc, char** argv) { return dralvo::bench::Main(argc, argv); }
