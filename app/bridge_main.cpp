// dralvo-bridge: the serial line to an MQTT broker. Opens the line as the monitor does, cuts
// it into frames by the same rule, and publishes every frame (dralvo-bridge(1)). No
// terminal: its notes go to standard error, one line each, for the journal.
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "base/posix.h"
#include "base/signals.h"
#include "broker/bridge_options.h"
#include "broker/bridge_publisher.h"
#include "broker/bridge_service.h"
#include "broker/broker_url.h"
#include "broker/prefix_probe.h"
#include "core/line_frame_source.h"
#include "core/line_notes.h"
#include "core/screen_copy.h"
#include "core/value_watch.h"
#include "devices/frame_source.h"
#include "devices/ports.h"
#include "metrics/bridge_metrics.h"
#include "protocol/frame.h"
#include "recording/file_recorder.h"
#include "screens/cp437.h"
#include "screens/screen_encoding.h"
#include "serial/serial_port.h"
#include "settings/settings_file.h"

namespace {

using dralvo::Printable;

constexpr std::string_view kName = "dralvo-bridge: ";
// Another bridge holds the prefix online: not taken over (dralvo-bridge(1), EXIT STATUS).
constexpr int kPrefixHeld = 3;
// How long the look at the prefix before the start waits for the broker.
constexpr std::chrono::milliseconds kProbeTimeout{4000};

// One line on standard error, in one write so that lines from two threads never mix. What
// a line quotes (paths, broker reasons) was escaped where it was quoted, once.
void Note(std::string_view text) {
  dralvo::WriteAll(STDERR_FILENO, std::string(kName) + std::string(text) + "\n");
}

// The bridge's own sentences for its serial line and its recording, as they go to Note():
// the device by the path of --device, or as the port of --port with its path.
std::string LineEventNote(const dralvo::SerialLineEvent& event) {
  // The monitor's sentence whole, not cut to a log row. Our words are printable ASCII:
  // escaping the sentence escapes what it quotes.
  return Printable(dralvo::SerialEventText(event));
}

// `service`: run by its unit, which already has the group dialout.
std::string OpenErrorNote(const dralvo::SerialOpenError& e, bool service) {
  const bool denied = e.problem.kind == dralvo::SerialProblem::Kind::kSystem &&
                      (e.problem.err == EACCES || e.problem.err == EPERM);
  if (service && e.port == 0 && denied) {
    // What keeps the service out is the device's setting, not its user's groups.
    return dralvo::SerialCannot(e.step) + " " + Printable(dralvo::SerialWhere(e.port, e.path)) +
           ": permission denied: " + dralvo::broker::ServicePermissionAdvice(e.path);
  }
  // --port reads DRALVO_COMn as the monitor does; --device names the device itself.
  return dralvo::SerialOpenErrorText(e);
}

// The earlier of two deadlines, either of which may be missing.
std::optional<std::uint64_t> Earlier(std::optional<std::uint64_t> a,
                                     std::optional<std::uint64_t> b) {
  if (!a || !b) return a ? a : b;
  return std::min(*a, *b);
}

// Milliseconds to the earlier of the source's deadline (monotonic) and the watch's next
// check (wall clock); -1 for none.
int WaitMs(std::optional<std::uint64_t> deadline_ns, const dralvo::ValueWatch& watch) {
  const std::uint64_t now = dralvo::MonotonicNs();
  if (const auto check = watch.NextCheckMs()) {
    const std::int64_t in_ms = std::max<std::int64_t>(0, *check - watch.NowMs());
    const std::uint64_t at = now + static_cast<std::uint64_t>(in_ms) * 1000000u;
    deadline_ns = deadline_ns ? std::min(*deadline_ns, at) : at;
  }
  if (!deadline_ns) return -1;
  if (*deadline_ns <= now) return 0;
  return static_cast<int>((*deadline_ns - now + 999999) / 1000000);
}

// The browser's screen, when it changed and its interval has passed.
void PublishScreen(dralvo::ScreenCopy& screen, dralvo::broker::BridgePublisher& publisher) {
  if (const auto cells = screen.Take(dralvo::MonotonicNs())) {
    publisher.PublishScreen(dralvo::ScreenJson(*cells, dralvo::WallMs()));
  }
}

// The watch's news after frames or a wait: its notes to standard error, the recording and
// the screen's log window, the alarms and their events and the stale flags onto the broker,
// the forms onto the screen. A value turns current only with a new frame, which carries its
// flag: only turning stale is published alone.
void ShowWatch(dralvo::ValueWatch& watch, dralvo::FrameSource& source,
               dralvo::broker::BridgePublisher& publisher, dralvo::ScreenCopy& screen,
               dralvo::FrameRecorder* recorder) {
  watch.Check(source.CanDeliver());
  for (std::string note = watch.TakeNote(); !note.empty(); note = watch.TakeNote()) {
    if (recorder) recorder->Note(note);
    screen.Note(note);
    // Screen text: escaped here, its degree signs in UTF-8.
    Note(dralvo::PrintableNote(note));
  }
  const std::vector<dralvo::AlarmEvent> events = watch.TakeAlarmEvents();
  for (const dralvo::AlarmEvent& event : events) publisher.PublishAlarmEvent(event);
  if (!events.empty()) publisher.PublishAlarms(watch.Alarms());
  watch.TakeNewAlarms();  // the bell is a terminal's
  const std::uint32_t changed = watch.TakeChangedSlots();
  for (int slot = 0; slot < dralvo::kSlots; ++slot) {
    if (changed >> slot & 1u) publisher.SetStale(slot, watch.Stale(slot));
  }
  screen.ShowLooks(watch, changed);
}

// Takes frames from `source` and publishes them until a stop signal (true) or a wait that
// fails (false, said); the status follows the serial line.
bool RunBridge(dralvo::FrameSource& source, dralvo::PosixSerialLine& line,
               dralvo::broker::BridgePublisher& publisher, dralvo::ValueWatch& watch,
               dralvo::ScreenCopy& screen, dralvo::FrameRecorder* recorder,
               dralvo::metrics::BridgeMetrics* metrics, int signal_fd) {
  for (;;) {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {source.WaitFd(), POLLIN, 0}};
    const int count = fds[1].fd >= 0 ? 2 : 1;
    const int wait_ms = WaitMs(Earlier(source.ServiceDeadlineNs(), screen.DueNs()), watch);
    if (poll(fds, static_cast<nfds_t>(count), wait_ms) < 0 && errno != EINTR) {
      Note("poll failed: " + dralvo::ErrnoText(errno));
      return false;
    }
    if (fds[0].revents & POLLIN) return true;
    source.Service(dralvo::MonotonicNs());
    while (std::optional<dralvo::ReceivedFrame> frame = source.TakeFrame()) {
      const dralvo::Frame decoded = dralvo::DecodeFrame(frame->bytes, frame->arrival_ms);
      // Kept before it is sent, as the monitor keeps a frame before it draws it.
      if (recorder) recorder->Record(decoded);
      if (metrics) metrics->Observe(decoded);
      screen.Show(decoded);
      watch.OnFrame(decoded, frame->late_ms);
      ShowWatch(watch, source, publisher, screen, recorder);
      publisher.PublishFrame(*frame);
    }
    for (std::string event = source.TakeEvent(); !event.empty(); event = source.TakeEvent()) {
      if (recorder) recorder->Note(event);
      screen.Note(event);
      Note(event);
    }
    if (recorder) {
      for (std::string event = recorder->TakeEvent(); !event.empty();
           event = recorder->TakeEvent()) {
        Note(event);
      }
    }
    // The values gone stale with a lost line first: the status is the last word.
    ShowWatch(watch, source, publisher, screen, recorder);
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

  const int port = options.port;
  if (!options.device && dralvo::broker::IsBrokerUrl(dralvo::PortPath(port))) {
    // A monitor's setting of DRALVO_COMn, seen by the bridge: it reads a line, not a broker.
    Note("DRALVO_COM" + std::to_string(port) + " names a broker, not a serial device: give " +
         "the bridge its device with --device PATH");
    return 1;
  }
  try {
    dralvo::signals::Install("dralvo-bridge", kStops, nullptr);
    dralvo::broker::BrokerAuth auth = dralvo::broker::LoadAuth(options.auth, url.tls);
    dralvo::ValueWatch watch(dralvo::LoadSettings(options.config));
    // Refused before the line is taken, as the monitor refuses it before the terminal.
    std::optional<dralvo::FileRecorder> recorder;
    if (options.record_dir) recorder.emplace(*options.record_dir);
    dralvo::PosixSerialLine line;
    // The line as the monitor sets it.
    if (options.device) {
      line.OpenPath(*options.device, dralvo::kLineControl8N1);
    } else {
      line.SerialOpen(dralvo::BaseForPort(port), dralvo::kLineControl8N1);
    }
    line.SerialSetDivisor(dralvo::kDivisor9600);
    // The screen tells the line's events in the monitor's words, the journal in ours.
    dralvo::ScreenCopy screen;
    dralvo::LineFrameSource source(line, dralvo::SystemClock(), screen.Tell(LineEventNote));
    if (recorder) recorder->Note("bridge started on " + Printable(line.path()));

    // A prefix another bridge holds online is not taken over. A bridge started again takes
    // up the screen where its last run left it, from the last frames kept on the broker,
    // each at its own time: a page never sees the screen blank out for a cycle.
    const dralvo::broker::BridgeIdentity identity = dralvo::broker::ThisBridge(line.path());
    if (const auto prefix = dralvo::broker::ReadPrefix(url, auth, kProbeTimeout)) {
      if (const auto other = dralvo::broker::HeldByAnother(*prefix, identity)) {
        Note(dralvo::broker::OtherBridgeText(*other) + " holds " + Printable(url.prefix) + " on " +
             url.Where() +
             ", online: not taken over; stop that bridge, or give this "
             "one a prefix of its own");
        return kPrefixHeld;
      }
      for (const dralvo::ReceivedFrame& kept : prefix->last_frames) {
        const dralvo::Frame decoded = dralvo::DecodeFrame(kept.bytes, kept.arrival_ms);
        screen.Show(decoded);
        watch.OnFrame(decoded);
      }
      // Stale until a new frame comes, as a monitor on the broker shows them: nothing could
      // come between the two runs. Their alarms were told by the last run; the alarms in
      // force are published anew.
      if (!prefix->last_frames.empty()) watch.Check(false);
      watch.TakeAlarmEvents();
      watch.TakeNewAlarms();
    }
    dralvo::broker::BridgePublisher publisher(url, std::move(auth), Note, options.discovery);
    publisher.Describe(identity);
    if (!watch.Alarms().empty()) publisher.PublishAlarms(watch.Alarms());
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
    Note("reading " + Printable(line.path()) + ", publishing to " + url.Where() + " under " +
         Printable(url.prefix));
    publisher.Start();
    const bool stopped =
        RunBridge(source, line, publisher, watch, screen, recorder ? &*recorder : nullptr,
                  metrics ? &*metrics : nullptr, dralvo::signals::WakeFd());
    publisher.Stop();
    const auto counts = publisher.counts();
    Note("stopped after " + std::to_string(counts.frames) + " frames (" +
         std::to_string(counts.dropped) + " dropped, " + std::to_string(counts.unconfirmed) +
         " not confirmed by the broker)");
    return stopped ? 0 : 2;
  } catch (const dralvo::SerialOpenError& e) {
    Note(OpenErrorNote(e, service.has_value()));
    return 2;
  } catch (const dralvo::RecordingError& e) {
    Note("cannot record into " + Printable(e.dir) + " (--record): " + e.reason);
    return 2;
  } catch (const std::exception& e) {
    Note(e.what());
    return 2;
  }
}
