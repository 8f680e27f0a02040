// bench_broker: the monitor on a broker measured as a farm runs it: dralvo-bridge on a
// pseudo-terminal as its serial line, a real mosquitto on 127.0.0.1, monitors on the
// broker under libvterm. Prints one table; asserts nothing, and bounds its own time.
//
//   bench_broker [--quick] [--out FILE]
//
// - latency: a room frame written on two lines at once, the bridge's and a monitor's of
//   its own; from the write (its last byte) to the value on each screen. The difference
//   is what the broker adds: the bridge frames by silence as the monitor does, and the
//   monitor on the broker takes the frame whole, without framing it again.
// - a monitor started late: from its main screen to every value shown (retained frames).
// - fan-out: 100 subscribers (the monitor's broker source, each its own connection), one
//   frame every 250 ms; every subscriber must get every frame, in order.
// - the bridge's CPU: run time (/proc/PID/schedstat) per frame over the fan-out, and a
//   second of a broker that is away.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
  int latency_trials = 20, late_trials = 5, fanout_frames = 120, subscribers = 100;
  int away_seconds = 10;
};

using Line = e2e::SerialPty;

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

struct Table {
  std::vector<std::string> rows;
  void Add(const std::string& figure, const std::string& value, const std::string& note) {
    rows.push_back("| " + figure + " | " + value + " | " + note + " |");
  }
};

void MeasureLatency(const Settings& s, testing::TestBroker& broker, Table& table) {
  Line bridge_line, direct_line;
  Process bridge({DRALVO_BRIDGE_BINARY, "--device", bridge_line.path, broker.Url("bench/hall")});
  if (!bridge.WaitStderr("connected to broker")) throw std::runtime_error(bridge.Stderr());
  Options direct_options;
  direct_options.serial_device = direct_line.path;
  Session direct(direct_options);
  Session remote(OnBroker(broker.Url("bench/hall")));
  if (!direct.WaitForMainScreen() || !remote.WaitForMainScreen()) {
    throw std::runtime_error("a monitor did not start");
  }
  std::this_thread::sleep_for(1s);  // subscribed

  std::vector<double> line_ms, broker_ms, added_ms;
  for (int trial = 0; trial < s.latency_trials; ++trial) {
    const int temperature = 10 + trial % 80;
    const std::string shown = std::to_string(temperature) + " \u00b0C";
    const auto start = SteadyClock::now();
    bridge_line.Write(Room(1, temperature));
    direct_line.Write(Room(1, temperature));
    std::optional<double> at_line, at_broker;
    while ((!at_line || !at_broker) && SteadyClock::now() - start < 5s) {
      direct.Pump(1ms);
      remote.Pump(1ms);
      const auto now = SteadyClock::now();
      if (!at_line && direct.Text(3, 24, 29).starts_with(shown)) at_line = Ms(now - start);
      if (!at_broker && remote.Text(3, 24, 29).starts_with(shown)) at_broker = Ms(now - start);
    }
    if (at_line && at_broker) {
      line_ms.push_back(*at_line);
      broker_ms.push_back(*at_broker);
      added_ms.push_back(*at_broker - *at_line);
    }
    std::this_thread::sleep_for(300ms);
  }
  table.Add("last byte to value shown, monitor on the line (ms)", Figure(line_ms, 1),
            "floor 201: the silence that ends a frame");
  table.Add("last byte to value shown, monitor on the broker (ms)", Figure(broker_ms, 1),
            "the bridge frames as the monitor does");
  table.Add("what the broker adds (ms)", Figure(added_ms, 1),
            "bridge to broker to monitor, give or take the ~2 ms between reading the two "
            "screens; no second framing: the frame comes whole");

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
  table.Add("a monitor started late: main screen to its values (ms)", Figure(late_ms, 0),
            "retained last frames, held 100 ms to put them in order");
  direct.SendKeys("\x1b");
  remote.SendKeys("\x1b");
}

void MeasureFanOut(const Settings& s, testing::TestBroker& broker, Table& table) {
  Line line;
  Process bridge({DRALVO_BRIDGE_BINARY, "--device", line.path, broker.Url("bench/fan")});
  if (!bridge.WaitStderr("connected to broker")) throw std::runtime_error(bridge.Stderr());
  std::vector<std::unique_ptr<broker::BrokerFrameSource>> subscribers;
  for (int i = 0; i < s.subscribers; ++i) {
    subscribers.push_back(std::make_unique<broker::BrokerFrameSource>(
        broker::ParseBrokerUrl(broker.Url("bench/fan")), broker::BrokerAuth{}));
  }
  std::this_thread::sleep_for(2s);  // all subscribed

  std::vector<std::vector<std::string>> got(subscribers.size());
  const auto take = [&](std::chrono::milliseconds for_how_long) {
    const auto until = SteadyClock::now() + for_how_long;
    std::vector<pollfd> fds;
    for (auto& source : subscribers) fds.push_back({source->WaitFd(), POLLIN, 0});
    while (SteadyClock::now() < until) {
      ::poll(fds.data(), fds.size(), 10);
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const std::uint64_t now_ns = static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull +
                                   static_cast<std::uint64_t>(now.tv_nsec);
      for (std::size_t i = 0; i < subscribers.size(); ++i) {
        subscribers[i]->Service(now_ns);
        while (auto frame = subscribers[i]->TakeFrame()) got[i].push_back(frame->bytes);
      }
    }
  };

  const std::uint64_t cpu_before = RunTimeNs(bridge.pid());
  std::vector<std::string> sent;
  for (int i = 0; i < s.fanout_frames; ++i) {
    const std::string frame = "fan-out frame " + std::to_string(i);
    line.Write(frame);
    sent.push_back(frame);
    take(250ms);
  }
  take(1s);
  const std::uint64_t cpu_after = RunTimeNs(bridge.pid());

  int complete = 0;
  std::size_t lost = 0;
  for (const auto& frames : got) {
    complete += frames == sent;
    lost += sent.size() - std::min(sent.size(), frames.size());
  }
  table.Add("fan-out: subscribers that got every frame, in order",
            std::to_string(complete) + " of " + std::to_string(subscribers.size()),
            std::to_string(s.fanout_frames) + " frames, one every 250 ms; " + std::to_string(lost) +
                " frames lost in all");
  char per_frame[64];
  std::snprintf(per_frame, sizeof per_frame, "%.0f",
                double(cpu_after - cpu_before) / 1000.0 / s.fanout_frames);
  table.Add("the bridge's CPU per frame (us)", per_frame,
            "run time over the fan-out, framing and publishing included");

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
  table.Add("the bridge's CPU while the broker is away (% of a core)", away,
            std::to_string(s.away_seconds) + " s, a frame every 250 ms meanwhile");
  bridge.WaitStderr(" back: ", 30s);
}

}  // namespace
}  // namespace dralvo::bench

int main(int argc, char** argv) {
  using namespace dralvo::bench;
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      s.quick = true;
      s.latency_trials = 6;
      s.late_trials = 2;
      s.fanout_frames = 40;
      s.away_seconds = 3;
    } else if (arg == "--out" && i + 1 < argc) {
      s.out = argv[++i];
    } else {
      std::cerr << "usage: bench_broker [--quick] [--out FILE]\n";
      return 2;
    }
  }
  Table table;
  try {
    dralvo::testing::TestBroker broker;
    MeasureLatency(s, broker, table);
    MeasureFanOut(s, broker, table);
  } catch (const std::exception& e) {
    std::cerr << "bench_broker: " << e.what() << "\n";
    return 1;
  }
  std::string text = "| monitor on a broker | median [min-max] | note |\n|---|---|---|\n";
  for (const std::string& row : table.rows) text += row + "\n";
  if (s.out == "-") {
    std::cout << text;
  } else {
    std::ofstream(s.out) << text;
  }
  return 0;
}
