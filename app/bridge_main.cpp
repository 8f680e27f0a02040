// dralvo-bridge: the serial line to an MQTT broker. Opens the line as the monitor does, cuts
// it into frames by the same rule, and publishes every frame (dralvo-bridge(1)). No
// terminal: its notes go to standard error, one line each, for the journal.
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "base/posix.h"
#include "base/signals.h"
#include "broker/bridge_options.h"
#include "broker/bridge_publisher.h"
#include "broker/bridge_service.h"
#include "broker/broker_url.h"
#include "core/line_frame_source.h"
#include "core/screen_copy.h"
#include "devices/frame_source.h"
#include "devices/ports.h"
#include "metrics/bridge_metrics.h"
#include "protocol/frame.h"
#include "recording/file_recorder.h"
#include "screens/screen_encoding.h"
#include "serial/serial_port.h"

namespace {

using dralvo::Printable;

constexpr std::string_view kName = "dralvo-bridge: ";

// One line on standard error, in one write so that lines from two threads never mix.
void Note(std::string_view text) {
  dralvo::WriteAll(STDERR_FILENO, std::string(kName) + Printable(text) + "\n");
}

// The serial line's and the recording's messages are the monitor's: its name, its
// variables, and the port that --device stands in for. Here they are the bridge's, and
// name the device given.
std::string Ours(std::string text, const std::optional<std::string>& device) {
  if (text.starts_with("dralvo: ")) text.erase(0, 8);
  const std::string variable = " (DRALVO_RECORD)";
  if (const std::size_t at = text.find(variable); at != std::string::npos) {
    text.replace(at, variable.size(), " (--record)");
  }
  if (!device) return text;
  const std::string hint = "; set DRALVO_COM1 to the path of the serial device";
  if (const std::size_t at = text.find(hint); at != std::string::npos) text.erase(at, hint.size());
  for (const std::string& port : {"COM1 (" + *device + ")", std::string("COM1")}) {
    for (std::size_t at; (at = text.find(port)) != std::string::npos;) {
      text.replace(at, port.size(), *device);
    }
  }
  return text;
}

int WaitMs(std::optional<std::uint64_t> deadline_ns) {
  if (!deadline_ns) return -1;
  const std::uint64_t now = dralvo::MonotonicNs();
  if (*deadline_ns <= now) return 0;
  return static_cast<int>((*deadline_ns - now + 999999) / 1000000);
}

// The earlier of two deadlines, either of which may be missing.
std::optional<std::uint64_t> Earlier(std::optional<std::uint64_t> a,
                                     std::optional<std::uint64_t> b) {
  if (!a || !b) return a ? a : b;
  return std::min(*a, *b);
}

// The browser's screen, when it changed and its interval has passed.
void PublishScreen(dralvo::ScreenCopy& screen, dralvo::broker::BridgePublisher& publisher) {
  if (const auto cells = screen.Take(dralvo::MonotonicNs())) {
    publisher.PublishScreen(dralvo::ScreenJson(*cells, dralvo::WallMs()));
  }
}

// Takes frames from `source` and publishes them until a stop signal; the status follows
// the serial line.
void RunBridge(dralvo::FrameSource& source, dralvo::PosixSerialLine& line,
               dralvo::broker::BridgePublisher& publisher, dralvo::ScreenCopy& screen,
               dralvo::FrameRecorder* recorder, dralvo::metrics::BridgeMetrics* metrics,
               int signal_fd, const std::optional<std::string>& device) {
  for (;;) {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {source.WaitFd(), POLLIN, 0}};
    const int count = fds[1].fd >= 0 ? 2 : 1;
    const int wait_ms = WaitMs(Earlier(source.ServiceDeadlineNs(), screen.DueNs()));
    if (poll(fds, static_cast<nfds_t>(count), wait_ms) < 0 && errno != EINTR) {
      Note("poll failed: " + dralvo::ErrnoText(errno));
      return;
    }
    if (fds[0].revents & POLLIN) return;
    source.Service(dralvo::MonotonicNs());
    while (std::optional<dralvo::ReceivedFrame> frame = source.TakeFrame()) {
      const dralvo::Frame decoded = dralvo::DecodeFrame(frame->bytes, frame->arrival_ms);
      // Kept before it is sent, as the monitor keeps a frame before it draws it.
      if (recorder) recorder->Record(decoded);
      if (metrics) metrics->Observe(decoded);
      screen.Show(decoded);
      publisher.PublishFrame(*frame);
    }
    for (std::string event = source.TakeEvent(); !event.empty(); event = source.TakeEvent()) {
      if (recorder) recorder->Note(event);
      // The screen says it as a monitor on the line would; the journal names the device.
      screen.Note(event);
      Note(Ours(event, device));
    }
    if (recorder) {
      for (std::string event = recorder->TakeEvent(); !event.empty();
           event = recorder->TakeEvent()) {
        Note(event);
      }
    }
    publisher.SetStatus(line.Lost() ? dralvo::broker::kStatusSerialLost
                                    : dralvo::broker::kStatusOnline);
    if (metrics) metrics->SetSerialUp(!line.Lost());
    PublishScreen(screen, publisher);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  // Under the unit, its settings are checked first, so that a message can name them.
  const std::optional<dralvo::broker::ServiceSettings> service =
      dralvo::broker::ServiceSettingsFromEnvironment();
  if (service) {
    if (const std::optional<std::string> problem = dralvo::broker::SettingsProblem(*service)) {
      dralvo::WriteAll(STDERR_FILENO, std::string(kName) + *problem + "\n");  // escaped there
      return 1;
    }
  }
  dralvo::broker::BridgeOptions options;
  dralvo::broker::BrokerUrl url;
  try {
    options = dralvo::broker::ParseBridgeOptions(argc, argv,
                                                 dralvo::broker::AuthSettingsFromEnvironment());
    if (options.help) {
      dralvo::WriteAll(STDOUT_FILENO, dralvo::broker::kBridgeUsage);
      return 0;
    }
    url = dralvo::broker::ParseBrokerUrl(options.url);
  } catch (const std::exception& e) {
    dralvo::WriteAll(STDERR_FILENO,
                     std::string(kName) +
                         (service ? dralvo::broker::InSettings(*service, e.what()) : e.what()) +
                         "\nTry 'dralvo-bridge --help' for more information.\n");
    return 1;
  }
  // Stop signals wake the loop, so a stop always ends with the status "offline" published.
  constexpr int kStops[] = {SIGINT, SIGTERM, SIGHUP};
  signal(SIGPIPE, SIG_IGN);

  int port = options.port;
  if (!options.device && dralvo::broker::IsBrokerUrl(dralvo::PortPath(port))) {
    // A monitor's setting of DRALVO_COMn, seen by the bridge: it reads a line, not a broker.
    Note("DRALVO_COM" + std::to_string(port) + " names a broker, not a serial device: give " +
         "the bridge its device with --device PATH");
    return 1;
  }
  if (options.device) {
    // The device named as the monitor's port 1 is, so it is opened by the same code.
    setenv("DRALVO_COM1", options.device->c_str(), 1);
    port = 1;
  }
  try {
    dralvo::signals::Install("dralvo-bridge", kStops, nullptr);
    dralvo::broker::BrokerAuth auth = dralvo::broker::LoadAuth(options.auth, url.tls);
    // Refused before the line is taken, as the monitor refuses it before the terminal.
    std::optional<dralvo::FileRecorder> recorder;
    if (options.record_dir) recorder.emplace(*options.record_dir);
    dralvo::PosixSerialLine line;
    // The line as the monitor sets it.
    line.SerialOpen(dralvo::BaseForPort(port), dralvo::kLineControl8N1);
    line.SerialSetDivisor(dralvo::kDivisor9600);
    dralvo::LineFrameSource source(line);
    if (recorder) recorder->Note("bridge started on " + line.path());

    dralvo::broker::BridgePublisher publisher(url, std::move(auth), Note, options.discovery);
    std::optional<dralvo::metrics::BridgeMetrics> metrics;
    if (options.metrics_address) {
      metrics.emplace(*options.metrics_address, url.prefix, [&publisher] {
        const auto counts = publisher.counts();
        return dralvo::metrics::BrokerState{publisher.Connected(), counts.late, counts.dropped};
      });
      const std::string host =
          options.metrics_address->substr(0, options.metrics_address->rfind(':'));
      Note("serving metrics at http://" + host + ":" + std::to_string(metrics->port()) +
           "/metrics");
    }
    Note("reading " + line.path() + ", publishing to " + url.Where() + " under " + url.prefix);
    publisher.Start();
    dralvo::ScreenCopy screen;
    RunBridge(source, line, publisher, screen, recorder ? &*recorder : nullptr,
              metrics ? &*metrics : nullptr, dralvo::signals::WakeFd(), options.device);
    publisher.Stop();
    const auto counts = publisher.counts();
    Note("stopped after " + std::to_string(counts.frames) + " frames (" +
         std::to_string(counts.dropped) + " dropped while the broker was away)");
    return 0;
  } catch (const std::exception& e) {
    std::string text = Ours(e.what(), options.device);
    // A service already has the group dialout: what keeps it out is the device's setting.
    const std::string hint = "; add your user to the dialout group";
    if (const std::size_t at = text.find(hint);
        service && options.device && at != std::string::npos) {
      text.replace(at, hint.size(),
                   ": " + dralvo::broker::ServicePermissionAdvice(*options.device));
    }
    Note(text);
    return 2;
  }
}
