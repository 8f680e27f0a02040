// bench_broker: the monitor on a broker measured as a farm runs it, beside the monitor on
// the line: dralvo-bridge on a pseudo-terminal as its serial line, a real mosquitto on
// 127.0.0.1, monitors under libvterm. Prints one table; asserts nothing, bounds its time.
//
//   bench_broker [--quick] [--out FILE]
//   bench_broker --subscribers URL N SECONDS   (a fan-out worker: N subscribers of its own)
//
// - latency: a room frame written on two lines at once, the bridge's and a monitor's of
//   its own; from its last byte to the value on each screen. Whole frames (written in one
//   go) and frames paced as 9600 baud delivers them (a byte every 1.042 ms); and the first
//   frame through a bridge just started, which goes through a connection just made.
// - a quiet line: wake-ups a second (voluntary context switches of all threads) and CPU of
//   the monitor on the broker beside the one on the line.
// - a monitor started late: from its main screen to every value shown (retained frames).
// - a long link: the bridge 200 ms from its broker each way; last byte to a subscriber.
// - fan-out: 100 and 1000 subscribers (the monitor's broker source, each its own connection,
//   in worker processes of 200), a frame every 250 ms; every subscriber must get every
//   frame, in order; the time from a frame's last byte to each subscriber, p50 and p99.
// - the bridge's CPU per frame: run time (/proc/PID/schedstat) over whole and paced frames,
//   and while the broker is away.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/posix.h"
#include "bench/proc_stats.h"
#include "broker/broker_frame_source.h"
#include "broker/test_broker.h"
#include "e2e/harness.h"
#include "e2e/process.h"
#include "e2e/serial_pty.h"

namespace dralvo::bench {
namespace {

using namespace std::chrono_literals;
using e2e::Options;
using e2e::Process;
using e2e::Session;
using SteadyClock = std::chrono::steady_clock;

struct Settings {
  bool quick = false;
  std::string out = "-";
  int latency_trials = 20, first_trials = 5, late_trials = 5, fanout_frames = 120;
  std::vector<int> fanouts = {100, 1000};
  // A whole keep-alive period of the monitor (30 s), whose ping is part of its wake-ups.
  int away_seconds = 10, quiet_seconds = 30;
};

constexpr long kByteNs = 10L * 1'000'000'000L / 9600;  // start, 8 data, stop bits at 9600
constexpr int kPerWorker = 200;  // subscribers a process: their descriptors stay below 1024

using Line = e2e::SerialPty;

// Two lines written at once, paced or whole: the paced bytes of both go out together.
void WriteBoth(const Line& a, const Line& b, const std::string& frame, bool paced) {
  if (!paced) {
    a.Write(frame);
    b.Write(frame);
    return;
  }
  const auto start = SteadyClock::now();
  for (std::size_t i = 0; i < frame.size(); ++i) {
    std::this_thread::sleep_until(start + std::chrono::nanoseconds(kByteNs * long(i)));
    a.Write(frame.substr(i, 1));
    b.Write(frame.substr(i, 1));
  }
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t at = std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())));
  return v[at];
}

std::string Room(int n, int temperature) {
  const int bytes[] = {'C', 'H', n, temperature, 80, 0, 0, 0, 0, 0, 0, 0, 0};
  std::string frame;
  for (const int b : bytes) frame.push_back(static_cast<char>(b));
  return frame;
}

std::uint64_t RunTimeNs(pid_t pid) {
  std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
  std::uint64_t ns = 0;
  schedstat >> ns;
  return ns;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string Figure(const std::vector<double>& v, int decimals) {
  if (v.empty()) return "n/a";
  char text[96];
  std::snprintf(text, sizeof text, "%.*f [%.*f-%.*f]", decimals, Median(v), decimals,
                *std::min_element(v.begin(), v.end()), decimals,
                *std::max_element(v.begin(), v.end()));
  return text;
}

double Ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

Options OnBroker(const std::string& url) {
  Options options;
  options.serial_port = 0;
  options.env["DRALVO_COM1"] = url;
  return options;
}

// A figure on the line beside the same on the broker ("-" where one does not apply).
struct Table {
  std::vector<std::string> rows;
  void Add(const std::string& figure, const std::string& line, const std::string& broker,
           const std::string& note) {
    rows.push_back("| " + figure + " | " + line + " | " + broker + " | " + note + " |");
  }
};

// The value of room 1 on a screen starts with `shown`.
bool Shows(const Session& s, const std::string& shown) {
  return s.Text(3, 24, 29).starts_with(shown);
}

// A room frame on both lines at once; the time from its last byte to each screen.
std::optional<std::pair<double, double>> Trial(const Line& bridge_line, const Line& direct_line,
                                               Session& direct, Session& remote, int temperature,
                                               bool paced) {
  const std::string shown = std::to_string(temperature) + " \u00b0C";
  WriteBoth(bridge_line, direct_line, Room(1, temperature), paced);
  const auto start = SteadyClock::now();
  std::optional<double> at_line, at_broker;
  while ((!at_line || !at_broker) && SteadyClock::now() - start < 5s) {
    direct.Pump(1ms);
    remote.Pump(1ms);
    const auto now = SteadyClock::now();
    if (!at_line && Shows(direct, shown)) at_line = Ms(now - start);
    if (!at_broker && Shows(remote, shown)) at_broker = Ms(now - start);
  }
  if (!at_line || !at_broker) return std::nullopt;
  return std::pair{*at_line, *at_broker};
}

std::vector<std::string> BridgeArgs(const Line& line, const std::string& url) {
  return {DRALVO_BRIDGE_BINARY, "--device", line.path, url};
}

void MeasureLatency(const Settings& s, testing::TestBroker& broker, Table& table) {
  Line bridge_line, direct_line;
  Options direct_options;
  direct_options.serial_device = direct_line.path;
  Session direct(direct_options);
  Session remote(OnBroker(broker.Url("bench/hall")));
  if (!direct.WaitForMainScreen() || !remote.WaitForMainScreen()) {
    throw std::runtime_error("a monitor did not start");
  }
  int temperature = 10;
  const auto next = [&] { return temperature = temperature % 80 + 11; };

  // The first frame through a bridge just started (and connected), each trial a new one.
  std::vector<double> first_line, first_broker;
  for (int trial = 0; trial < s.first_trials; ++trial) {
    Process bridge(BridgeArgs(bridge_line, broker.Url("bench/hall")));
    if (!bridge.WaitStderr("connected to broker")) throw std::runtime_error(bridge.Stderr());
    remote.Pump(300ms);
    if (auto t = Trial(bridge_line, direct_line, direct, remote, next(), false)) {
      first_line.push_back(t->first);
      first_broker.push_back(t->second);
    }
    bridge.Stop();
    remote.Pump(300ms);
  }

  Process bridge(BridgeArgs(bridge_line, broker.Url("bench/hall")));
  if (!bridge.WaitStderr("connected to broker")) throw std::runtime_error(bridge.Stderr());
  remote.Pump(1s);
  std::vector<double> line_ms[2], broker_ms[2], added_ms[2];
  std::uint64_t cpu[2] = {0, 0};
  int frames[2] = {0, 0};
  for (int trial = 0; trial < 2 * s.latency_trials; ++trial) {
    const int paced = trial % 2;
    const std::uint64_t before = RunTimeNs(bridge.pid());
    const auto t = Trial(bridge_line, direct_line, direct, remote, next(), paced == 1);
    cpu[paced] += RunTimeNs(bridge.pid()) - before;
    ++frames[paced];
    if (t) {
      line_ms[paced].push_back(t->first);
      broker_ms[paced].push_back(t->second);
      added_ms[paced].push_back(t->second - t->first);
    }
    std::this_thread::sleep_for(300ms);
  }
  for (int paced = 0; paced < 2; ++paced) {
    const std::string how = paced ? "paced, a byte every 1.04 ms" : "whole frames";
    table.Add("last byte to value shown, " + how + " (ms)", Figure(line_ms[paced], 1),
              Figure(broker_ms[paced], 1),
              "floor 201: the silence that ends a frame; the bridge frames as the monitor does");
    table.Add("what the broker adds, " + how + " (ms)", "-", Figure(added_ms[paced], 1),
              "bridge to broker to monitor, give or take the ~2 ms between reading the two "
              "screens");
  }
  table.Add("the first frame through a bridge just started (ms)", Figure(first_line, 1),
            Figure(first_broker, 1), "a new bridge each trial, connected before the frame");
  for (int paced = 0; paced < 2; ++paced) {
    char text[64];
    std::snprintf(text, sizeof text, "%.0f", double(cpu[paced]) / 1000.0 / frames[paced]);
    table.Add(
        std::string("the bridge's CPU per room frame, ") + (paced ? "paced" : "whole") + " (us)",
        "-", text, "run time of the bridge over the frame and its publishing");
  }

  // A quiet line: what each monitor costs to wait.
  direct.Pump(1s);
  const double wakes0[2] = {WakeUps(direct.Pid()), WakeUps(remote.Pid())};
  const std::uint64_t cpu0[2] = {RunTimeNs(direct.Pid()), RunTimeNs(remote.Pid())};
  const auto quiet_start = SteadyClock::now();
  while (SteadyClock::now() - quiet_start < std::chrono::seconds(s.quiet_seconds)) {
    direct.Pump(50ms);
    remote.Pump(50ms);
  }
  const double seconds = Ms(SteadyClock::now() - quiet_start) / 1000;
  char wakes[2][32], idle[2][32];
  const pid_t pids[2] = {direct.Pid(), remote.Pid()};
  for (int i = 0; i < 2; ++i) {
    std::snprintf(wakes[i], sizeof wakes[i], "%.2f", (WakeUps(pids[i]) - wakes0[i]) / seconds);
    std::snprintf(idle[i], sizeof idle[i], "%.4f",
                  double(RunTimeNs(pids[i]) - cpu0[i]) / 1e9 / seconds * 100);
  }
  table.Add("wake-ups a second, quiet line", wakes[0], wakes[1],
            "floor 1 (the clock's second); on the broker also its keep-alive ping and its "
            "answer, every 30 s");
  table.Add("idle CPU, quiet line (% of a core)", idle[0], idle[1],
            std::to_string(s.quiet_seconds) + " s of main screen");

  // Monitors started late: the retained frames are on the broker now.
  std::vector<double> late_ms;
  for (int trial = 0; trial < s.late_trials; ++trial) {
    Session late(OnBroker(broker.Url("bench/hall")));
    if (!late.WaitForMainScreen()) continue;
    const auto start = SteadyClock::now();
    if (late.WaitFor([&] { return late.Text(3, 24, 29).find("\u00b0C") != std::string::npos; },
                     5s)) {
      late_ms.push_back(Ms(SteadyClock::now() - start));
    }
    late.SendKeys("\x1b");
    late.WaitExit();
  }
  table.Add("a monitor started late: main screen to its values (ms)", "-", Figure(late_ms, 0),
            "retained last frames, held 100 ms to put them in order");
  direct.SendKeys("\x1b");
  remote.SendKeys("\x1b");
}

// The worker: `count` subscribers on `url` for `seconds`; prints "ready" once they are
// subscribed, then at the end one line a frame taken: subscriber, time (CLOCK_MONOTONIC
// ns), the frame's bytes.
int RunSubscribers(const std::string& url, int count, int seconds) {
  std::vector<std::unique_ptr<broker::BrokerFrameSource>> subscribers;
  for (int i = 0; i < count; ++i) {
    subscribers.push_back(std::make_unique<broker::BrokerFrameSource>(broker::ParseBrokerUrl(url),
                                                                      broker::BrokerAuth{}));
  }
  std::this_thread::sleep_for(3s);  // all connected and subscribed
  std::cout << "ready" << std::endl;
  std::vector<pollfd> fds;
  for (auto& source : subscribers) fds.push_back({source->WaitFd(), POLLIN, 0});
  std::ostringstream taken;
  const auto until = SteadyClock::now() + std::chrono::seconds(seconds);
  while (SteadyClock::now() < until) {
    ::poll(fds.data(), fds.size(), 10);
    const std::uint64_t now = dralvo::MonotonicNs();
    for (std::size_t i = 0; i < subscribers.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      subscribers[i]->Service(now);
      while (auto frame = subscribers[i]->TakeFrame()) {
        taken << i << " " << now << " " << frame->bytes << "\n";
      }
    }
  }
  std::cout << taken.str() << std::flush;
  return 0;
}

void MeasureFanOut(const Settings& s, int count, testing::TestBroker& broker,
                   const std::string& self, Table& table) {
  Line line;
  const std::string url = broker.Url("bench/fan" + std::to_string(count));
  Process bridge(BridgeArgs(line, url));
  if (!bridge.WaitStderr("connected to broker")) throw std::runtime_error(bridge.Stderr());
  const int seconds = s.fanout_frames / 4 + 15;
  std::vector<std::unique_ptr<Process>> workers;
  std::vector<int> sizes;
  for (int left = count; left > 0; left -= kPerWorker) {
    sizes.push_back(std::min(left, kPerWorker));
    workers.push_back(std::make_unique<Process>(std::vector<std::string>{
        self, "--subscribers", url, std::to_string(sizes.back()), std::to_string(seconds)}));
  }
  for (auto& worker : workers) {
    if (!worker->WaitOutput("ready\n", 60s))
      throw std::runtime_error("a fan-out worker: " + worker->Stderr());
  }

  std::vector<std::string> sent;
  std::map<std::string, std::uint64_t> written_ns;
  const std::uint64_t cpu_before = RunTimeNs(bridge.pid());
  for (int i = 0; i < s.fanout_frames; ++i) {
    const std::string frame = "fan-out frame " + std::to_string(i);
    line.Write(frame);
    written_ns[frame] = dralvo::MonotonicNs();
    sent.push_back(frame);
    std::this_thread::sleep_for(250ms);
  }
  const std::uint64_t cpu_after = RunTimeNs(bridge.pid());

  std::vector<double> latency_ms;
  int complete = 0;
  std::size_t lost = 0;
  for (std::size_t w = 0; w < workers.size(); ++w) {
    Process* worker = workers[w].get();
    worker->WaitExit(std::chrono::seconds(seconds + 60));
    std::map<int, std::vector<std::string>> got;
    std::istringstream lines(worker->Output());
    std::string text;
    std::getline(lines, text);  // ready
    for (std::string row; std::getline(lines, row);) {
      std::istringstream fields(row);
      int who = 0;
      std::uint64_t at = 0;
      fields >> who >> at;
      std::string frame;
      std::getline(fields, frame);
      if (!frame.empty()) frame.erase(0, 1);
      got[who].push_back(frame);
      if (auto it = written_ns.find(frame); it != written_ns.end() && at > it->second) {
        latency_ms.push_back(double(at - it->second) / 1e6);
      }
    }
    for (int i = 0; i < sizes[w]; ++i) {
      complete += got[i] == sent;
      lost += sent.size() - std::min(sent.size(), got[i].size());
    }
  }
  const std::string n = std::to_string(count);
  table.Add("fan-out to " + n + ": subscribers that got every frame, in order", "-",
            std::to_string(complete) + " of " + n,
            std::to_string(s.fanout_frames) + " frames, one every 250 ms; " + std::to_string(lost) +
                " frames lost in all");
  char figure[96];
  std::snprintf(figure, sizeof figure, "%.1f / %.1f", Percentile(latency_ms, 0.5),
                Percentile(latency_ms, 0.99));
  table.Add("fan-out to " + n + ": last byte to the subscriber, p50 / p99 (ms)", "-", figure,
            "whole frames; floor 201, the silence that ends a frame");
  std::snprintf(figure, sizeof figure, "%.0f",
                double(cpu_after - cpu_before) / 1000.0 / s.fanout_frames);
  table.Add("fan-out to " + n + ": the bridge's CPU per frame (us)", "-", figure,
            "5-byte log frames, whole");
}

// The bridge 200 ms from its broker each way (a relay that delays), a subscriber beside the
// broker: a frame should take the line's 201 ms and one crossing, no more.
void MeasureLongLink(const Settings& s, testing::TestBroker& broker, Table& table) {
  testing::TestRelay relay(broker.port(), 200ms);
  Line line;
  Process bridge(BridgeArgs(line, relay.Url("bench/far")));
  if (!bridge.WaitStderr("connected to broker", 30s)) throw std::runtime_error(bridge.Stderr());
  broker::BrokerFrameSource subscriber(broker::ParseBrokerUrl(broker.Url("bench/far")), {});
  std::this_thread::sleep_for(1s);
  std::vector<double> ms;
  for (int i = 0; i < s.latency_trials; ++i) {
    const std::string frame = Room(1, 10 + i);
    line.Write(frame);
    const std::uint64_t written = dralvo::MonotonicNs();
    const auto until = SteadyClock::now() + 5s;
    bool got = false;
    while (!got && SteadyClock::now() < until) {
      pollfd p{subscriber.WaitFd(), POLLIN, 0};
      ::poll(&p, 1, 5);
      subscriber.Service(dralvo::MonotonicNs());
      while (auto taken = subscriber.TakeFrame()) {
        if (taken->bytes != frame) continue;
        ms.push_back(double(dralvo::MonotonicNs() - written) / 1e6);
        got = true;
      }
    }
    std::this_thread::sleep_for(300ms);
  }
  table.Add("a bridge 200 ms from its broker: last byte to a subscriber (ms)", "-", Figure(ms, 1),
            "floor 401: the line's 201 and one crossing; room frames, whole");
}

void MeasureAway(const Settings& s, testing::TestBroker& broker, Table& table) {
  Line line;
  Process bridge(BridgeArgs(line, broker.Url("bench/away")));
  if (!bridge.WaitStderr("connected to broker")) throw std::runtime_error(bridge.Stderr());
  // A broker that is away: the bridge retries with back-off and keeps the newest frames.
  broker.Stop();
  const std::uint64_t away_before = RunTimeNs(bridge.pid());
  for (int i = 0; i < s.away_seconds * 4; ++i) {
    line.Write("frame while the broker is away");
    std::this_thread::sleep_for(250ms);
  }
  const std::uint64_t away_after = RunTimeNs(bridge.pid());
  broker.Start();
  char away[64];
  std::snprintf(away, sizeof away, "%.3f",
                double(away_after - away_before) / 1e9 / s.away_seconds * 100.0);
  table.Add("the bridge's CPU while the broker is away (% of a core)", "-", away,
            std::to_string(s.away_seconds) + " s, a frame every 250 ms meanwhile");
  bridge.WaitStderr(" back: ", 30s);
}

}  // namespace
}  // namespace dralvo::bench

int main(int argc, char** argv) {
  using namespace dralvo::bench;
  if (argc == 5 && std::string(argv[1]) == "--subscribers") {
    return RunSubscribers(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  }
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      s.quick = true;
      s.latency_trials = 6;
      s.first_trials = 2;
      s.late_trials = 2;
      s.fanout_frames = 40;
      s.fanouts = {100};
      s.away_seconds = 3;
      s.quiet_seconds = 3;
    } else if (arg == "--out" && i + 1 < argc) {
      s.out = argv[++i];
    } else {
      std::cerr << "usage: bench_broker [--quick] [--out FILE]\n";
      return 2;
    }
  }
  std::error_code error;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
  Table table;
  try {
    dralvo::testing::TestBroker broker;
    MeasureLatency(s, broker, table);
    MeasureLongLink(s, broker, table);
    for (const int count : s.fanouts) MeasureFanOut(s, count, broker, self, table);
    MeasureAway(s, broker, table);
  } catch (const std::exception& e) {
    std::cerr << "bench_broker: " << e.what() << "\n";
    return 1;
  }
  std::string text = "| figure | monitor on the line | on the broker | note |\n|---|---|---|---|\n";
  for (const std::string& row : table.rows) text += row + "\n";
  if (s.out == "-") {
    std::cout << text;
  } else {
    std::ofstream(s.out) << text;
  }
  return 0;
}
