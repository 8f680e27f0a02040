// bench_monitor: measures the real dralvo the way a user runs it, on a pseudo-terminal
// under libvterm with a second pseudo-terminal as its serial line, beside the baseline
// dralvo-literal (one poll a 1 ms pass, one byte a pass, every cell redrawn after each
// frame). Writes one tab-separated line a figure:
//   figure, dralvo, baseline, bound, ok ("yes", "NO", or "-" for a figure without bound)
// scripts/bench prints them as the table. Nothing here asserts; it reports.
#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace dralvo::bench {
namespace {

using e2e::Options;
using e2e::Session;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Ten bit times (start, eight data, stop) at 9600 baud.
constexpr long kByteNs = 10L * 1'000'000'000L / 9600;

struct Settings {
  int quiet_seconds = 30;
  int frames_seconds = 60;
  int soak_seconds = 600;
  int latency_frames = 40;
  int startups = 5;
  std::string out = "-";
};

struct Mode {
  const char* name;
  bool baseline;
};

Options MonitorOptions(bool baseline) {
  Options options;
  if (baseline) options.binary = DRALVO_LITERAL_BINARY;
  return options;
}

double SecondsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}
double MsSince(SteadyClock::time_point start) { return SecondsSince(start) * 1000.0; }

// CPU time the process has used, in nanoseconds: the scheduler's own count where the
// kernel keeps one (exact), else utime + stime in clock ticks.
double CpuNs(pid_t pid) {
  {
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
    double ns = 0;
    if (schedstat >> ns) return ns;
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) * 1e9 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

int OpenFiles(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double Max(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// Writes the frame one byte a bit-time apart, as a 9600 baud line delivers it; returns
// when the last byte has been written.
void SendPaced(Session& s, std::string_view frame) {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  long long offset = 0;
  for (char c : frame) {
    timespec due = start;
    const long long ns = due.tv_nsec + offset;
    due.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
    due.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
    s.SendSerial(std::string_view(&c, 1));
    offset += kByteNs;
  }
}

// Takes the program's output until `until`, calling `look` whenever the output has been
// still since the previous look (so a render cut by a read is never looked at half done).
void PumpUntil(Session& s, SteadyClock::time_point until, const std::function<void()>& look = {}) {
  std::size_t last_size = s.RawOutput().size();
  const auto left = std::chrono::duration_cast<milliseconds>(until - SteadyClock::now());
  if (left.count() <= 0) return;
  s.WaitFor(
      [&] {
        const std::size_t size = s.RawOutput().size();
        if (look && size == last_size) look();
        last_size = size;
        return SteadyClock::now() >= until;
      },
      left);
}

std::string RoomFrame(int room, int temperature, bool variant) {
  std::string f = "CH";
  const int v = variant ? 1 : 0;
  for (int b : {room, temperature, 40 + 30 * v, 0, v, 1 - v, v, 0, v, 1 + 2 * v, 3 - 2 * v})
    f.push_back(static_cast<char>(b));
  return f;
}

std::string ExternalFrame(int temperature, bool variant) {
  std::string f = "CH";
  const int v = variant ? 1 : 0;
  for (int b : {0, v, 1 - v, v, temperature, 2 + v, 3 - v, v}) f.push_back(static_cast<char>(b));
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

// The rows of the log window, without the window's margins.
std::vector<std::string> LogRows(const Session& s) {
  std::vector<std::string> rows;
  for (int row = 20; row <= 23; ++row) {
    std::string text = s.Text(row, 3, 78);
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    text = text.substr(first, text.find_last_not_of(' ') - first + 1);
    rows.push_back(text);
  }
  return rows;
}

bool LogShows(const Session& s, const std::string& marker) {
  for (const std::string& row : LogRows(s))
    if (row.find(marker) != std::string::npos) return true;
  return false;
}

struct Figures {
  double startup_ms = 0;
  double cpu_main = 0, cpu_help = 0, cpu_help_frames = 0, cpu_frames = 0;
  double quiet_bytes_per_s = 0;
  double room_bytes_max = 0, room_bytes_median = 0;
  double latency_median = 0, latency_max = 0;
  int frames_sent = 0, frames_lost = 0, frames_merged = 0;
  double pass_ms = 0;
  long peak_kib = 0, rss_growth_kib = 0;
  int fds_start = 0, fds_end = 0;
  double soak_minutes = 0;
};

double CpuPercentOver(Session& s, double seconds, const std::function<void()>& feed = {}) {
  const double cpu0 = CpuNs(s.Pid());
  const auto t0 = SteadyClock::now();
  const auto end = t0 + milliseconds(static_cast<long>(seconds * 1000));
  if (feed) {
    for (auto next = t0; next < end; next += milliseconds(250)) {
      PumpUntil(s, next);
      feed();
    }
  }
  PumpUntil(s, end);
  return (CpuNs(s.Pid()) - cpu0) / (SecondsSince(t0) * 1e9) * 100.0;
}

void MeasureStartup(const Settings& cfg, bool baseline, Figures& f) {
  std::vector<double> times;
  for (int i = 0; i < cfg.startups; ++i) {
    const auto t0 = SteadyClock::now();
    Session s(MonitorOptions(baseline));
    if (!s.WaitForMainScreen(milliseconds(10000))) {
      std::cerr << "bench: no main screen\n" << s.Dump();
      std::exit(1);
    }
    times.push_back(MsSince(t0));
  }
  f.startup_ms = Median(times);
}

void MeasureSession(const Settings& cfg, bool baseline, Figures& f) {
  Session s(MonitorOptions(baseline));
  if (!s.WaitForMainScreen(milliseconds(10000))) {
    std::cerr << "bench: no main screen\n" << s.Dump();
    std::exit(1);
  }
  PumpUntil(s, SteadyClock::now() + milliseconds(1500));

  // A quiet line on the main screen.
  {
    const std::size_t bytes0 = s.RawOutput().size();
    const auto t0 = SteadyClock::now();
    f.cpu_main = CpuPercentOver(s, cfg.quiet_seconds);
    f.quiet_bytes_per_s = static_cast<double>(s.RawOutput().size() - bytes0) / SecondsSince(t0);
  }

  // Room frames, every field changed from the one before: bytes and latency.
  {
    std::vector<double> bytes, latency;
    for (int i = 0; i < cfg.latency_frames; ++i) {
      const int temperature = 20 + i % 50;
      const std::size_t before = s.RawOutput().size();
      SendPaced(s, RoomFrame(1, temperature, i % 2 == 1));
      const auto sent = SteadyClock::now();
      const std::string shown = std::to_string(temperature);
      if (s.WaitFor([&] { return s.Text(3, 24, 25) == shown; }, milliseconds(2000)))
        latency.push_back(MsSince(sent));
      else
        latency.push_back(2000);
      PumpUntil(s, sent + milliseconds(320));
      bytes.push_back(static_cast<double>(s.RawOutput().size() - before));
      PumpUntil(s, sent + milliseconds(420));
    }
    f.room_bytes_max = Max(bytes);
    f.room_bytes_median = Median(bytes);
    f.latency_median = Median(latency);
    f.latency_max = Max(latency);
  }

  // Numbered log frames 250 ms apart at 9600 baud: each must appear once, alone, in order.
  {
    const int count = cfg.frames_seconds * 4;
    std::vector<bool> seen(count + 1, false);
    int highest = 0, misordered = 0, last_sent = 0;
    std::set<std::string> strange;
    auto look = [&] {
      for (const std::string& row : LogRows(s)) {
        int n = 0;
        char rest = 0;
        if (row.size() == 6 && std::sscanf(row.c_str(), "F%5d%c", &n, &rest) == 1 && n >= 1 &&
            n <= last_sent) {
          if (!seen[n]) {
            seen[n] = true;
            if (n < highest) ++misordered;
            highest = std::max(highest, n);
          }
        } else {
          strange.insert(row);
        }
      }
    };
    const double cpu0 = CpuNs(s.Pid());
    const auto t0 = SteadyClock::now();
    for (int k = 1; k <= count; ++k) {
      PumpUntil(s, t0 + milliseconds(250L * (k - 1)), look);
      char frame[16];
      std::snprintf(frame, sizeof frame, "F%05d", k);
      SendPaced(s, frame);
      last_sent = k;
    }
    PumpUntil(s, SteadyClock::now() + milliseconds(600), look);
    f.cpu_frames = (CpuNs(s.Pid()) - cpu0) / (SecondsSince(t0) * 1e9) * 100.0;
    f.frames_sent = count;
    f.frames_lost = static_cast<int>(std::count(seen.begin() + 1, seen.end(), false));
    f.frames_merged = static_cast<int>(strange.size()) + misordered;
    for (const std::string& row : strange) std::cerr << "bench: log row \"" << row << "\"\n";
  }

  // A frame sent in one burst is taken one byte a pass: the time a pass takes while bytes
  // wait, from a 5-byte and a 255-byte frame.
  {
    std::vector<double> short_ms, long_ms;
    for (int trial = 0; trial < 9; ++trial) {
      for (int length : {5, 255}) {
        char marker[16];
        std::snprintf(marker, sizeof marker, "%c%04d", length == 5 ? 'Q' : 'Z', trial);
        const std::string frame = std::string(length - 5, '.') + marker;
        s.SendSerial(frame);
        const auto sent = SteadyClock::now();
        s.WaitFor([&] { return LogShows(s, marker); }, milliseconds(3000));
        (length == 5 ? short_ms : long_ms).push_back(MsSince(sent));
        PumpUntil(s, SteadyClock::now() + milliseconds(300));
      }
    }
    f.pass_ms = (Median(long_ms) - Median(short_ms)) / 250.0;
  }

  // The help screen, on a quiet line and with frames arriving that it does not read.
  {
    s.SendKeys(";");
    if (!s.WaitForText(6, 3, " Help ", milliseconds(3000))) {
      std::cerr << "bench: no help screen\n" << s.Dump();
      std::exit(1);
    }
    PumpUntil(s, SteadyClock::now() + milliseconds(1500));
    f.cpu_help = CpuPercentOver(s, cfg.quiet_seconds);
    int i = 0;
    f.cpu_help_frames = CpuPercentOver(s, std::min(cfg.quiet_seconds, 20), [&] {
      ++i;
      SendPaced(s, RoomFrame(2, 20 + i % 50, i % 2 == 1));
    });
  }
}

// Ten minutes (or what is asked) of every kind of frame, a frame every 250 ms: the monitor's
// memory and open files must not grow.
void MeasureSoak(const Settings& cfg, bool baseline, Figures& f) {
  Session s(MonitorOptions(baseline));
  if (!s.WaitForMainScreen(milliseconds(10000))) {
    std::cerr << "bench: no main screen\n" << s.Dump();
    std::exit(1);
  }
  const auto t0 = SteadyClock::now();
  const auto end = t0 + std::chrono::seconds(cfg.soak_seconds);
  const auto warm = t0 + std::chrono::seconds(std::max(10, cfg.soak_seconds / 10));
  long rss_warm = -1;
  for (int k = 0;; ++k) {
    const auto next = t0 + milliseconds(250L * k);
    if (next >= end) break;
    PumpUntil(s, next);
    if (rss_warm < 0 && next >= warm) {
      rss_warm = StatusKiB(s.Pid(), "VmRSS");
      f.fds_start = OpenFiles(s.Pid());
    }
    std::string frame;
    switch (k % 11) {
      case 0: frame = ExternalFrame(k % 40, k % 22 == 0); break;
      case 9: frame = PowerFrame(k); break;
      case 10: {
        char text[32];
        std::snprintf(text, sizeof text, "soak line %07d", k);
        frame = text;
        break;
      }
      default: frame = RoomFrame(k % 11, 10 + k % 80, k % 2 == 0); break;
    }
    SendPaced(s, frame);
  }
  PumpUntil(s, SteadyClock::now() + milliseconds(500));
  f.rss_growth_kib = StatusKiB(s.Pid(), "VmRSS") - rss_warm;
  f.fds_end = OpenFiles(s.Pid());
  f.peak_kib = StatusKiB(s.Pid(), "VmHWM");
  f.soak_minutes = SecondsSince(t0) / 60.0;
}

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace

int Main(int argc, char** argv) {
  Settings cfg;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--quiet-seconds") cfg.quiet_seconds = std::stoi(value);
    else if (key == "--frames-seconds") cfg.frames_seconds = std::stoi(value);
    else if (key == "--soak-seconds") cfg.soak_seconds = std::stoi(value);
    else if (key == "--latency-frames") cfg.latency_frames = std::stoi(value);
    else if (key == "--out") cfg.out = value;
    else {
      std::cerr << "usage: bench_monitor [--quiet-seconds N] [--frames-seconds N] "
                   "[--soak-seconds N] [--latency-frames N] [--out FILE]\n";
      return 2;
    }
  }

  Figures fig[2];
  // The soaks run beside the other measurements, one thread each: they only watch memory.
  std::thread soaks([&] {
    std::thread baseline_soak([&] { MeasureSoak(cfg, true, fig[1]); });
    MeasureSoak(cfg, false, fig[0]);
    baseline_soak.join();
  });
  for (int m = 0; m < 2; ++m) {
    std::cerr << "bench: " << (m == 0 ? "dralvo" : "baseline") << " ...\n";
    MeasureStartup(cfg, m == 1, fig[m]);
    MeasureSession(cfg, m == 1, fig[m]);
  }
  std::cerr << "bench: waiting for the soak ...\n";
  soaks.join();

  std::ostringstream table;
  auto row = [&](const std::string& figure, const std::string& dralvo,
                 const std::string& baseline, const std::string& bound, int ok) {
    table << figure << '\t' << dralvo << '\t' << baseline << '\t' << bound << '\t'
          << (ok < 0 ? "-" : ok ? "yes" : "NO") << '\n';
  };
  const Figures& d = fig[0];
  const Figures& b = fig[1];
  row("CPU, quiet line, main screen (% of a core)", Fixed(d.cpu_main, 3), Fixed(b.cpu_main, 3),
      "<= 1 (aim 0.1)", d.cpu_main <= 1.0);
  row("CPU, quiet line, help screen (% of a core)", Fixed(d.cpu_help, 3), Fixed(b.cpu_help, 3),
      "<= 1 (aim 0.1)", d.cpu_help <= 1.0);
  row("CPU, help screen, frames arriving (%)", Fixed(d.cpu_help_frames, 3),
      Fixed(b.cpu_help_frames, 3), "<= 1", d.cpu_help_frames <= 1.0);
  row("CPU, frames 250 ms apart, main screen (%)", Fixed(d.cpu_frames, 3), Fixed(b.cpu_frames, 3),
      "-", -1);
  row("Bytes to the terminal, one room frame (max)", Fixed(d.room_bytes_max, 0),
      Fixed(b.room_bytes_max, 0), "<= 400", d.room_bytes_max <= 400);
  row("Bytes to the terminal, one room frame (median)", Fixed(d.room_bytes_median, 0),
      Fixed(b.room_bytes_median, 0), "-", -1);
  row("Bytes to the terminal per second, quiet line", Fixed(d.quiet_bytes_per_s, 1),
      Fixed(b.quiet_bytes_per_s, 1), "<= 60", d.quiet_bytes_per_s <= 60);
  row("Latency, last byte to values shown (ms, median)", Fixed(d.latency_median, 1),
      Fixed(b.latency_median, 1), "floor 201", -1);
  row("Latency, last byte to values shown (ms, max)", Fixed(d.latency_max, 1),
      Fixed(b.latency_max, 1), "<= 250", d.latency_max <= 250);
  row("Frames 250 ms apart, 9600 baud, " + std::to_string(d.frames_sent) + " sent: lost/merged",
      std::to_string(d.frames_lost) + "/" + std::to_string(d.frames_merged),
      std::to_string(b.frames_lost) + "/" + std::to_string(b.frames_merged), "0/0",
      d.frames_lost == 0 && d.frames_merged == 0);
  row("Pass with a byte waiting (ms)", Fixed(d.pass_ms, 3), Fixed(b.pass_ms, 3),
      "<= 1.042 (a byte at 9600)", d.pass_ms <= 10.0 / 9.6);
  row("Start-up to the full main screen (ms, median)", Fixed(d.startup_ms, 1),
      Fixed(b.startup_ms, 1), "-", -1);
  row("Peak memory, VmHWM (KiB)", std::to_string(d.peak_kib), std::to_string(b.peak_kib), "-",
      -1);
  row("Soak " + Fixed(d.soak_minutes, 1) + " min: RSS growth after warm-up (KiB)",
      std::to_string(d.rss_growth_kib), std::to_string(b.rss_growth_kib), "<= 64 (flat)",
      d.rss_growth_kib <= 64);
  row("Soak: open files, after warm-up -> end", std::to_string(d.fds_start) + " -> " +
      std::to_string(d.fds_end), std::to_string(b.fds_start) + " -> " + std::to_string(b.fds_end),
      "flat", d.fds_start == d.fds_end);

  if (cfg.out == "-") {
    std::cout << table.str();
  } else {
    std::ofstream(cfg.out) << table.str();
  }
  return 0;
}

}  // namespace dralvo::bench

int main(int argc, char** argv) { return dralvo::bench::Main(argc, argv); }
