// dralvo-bridge: the serial line to an MQTT broker. Opens the line as the monitor does, cuts
// it into frames by the same rule, and publishes every frame (dralvo-bridge(1)). No
// terminal: its notes go to standard error, one line each, for the journal.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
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
#include <vector>

#include "base/posix.h"
#include "broker/bridge_options.h"
#include "broker/bridge_publisher.h"
#include "broker/broker_url.h"
#include "core/line_frame_source.h"
#include "core/value_watch.h"
#include "devices/frame_source.h"
#include "devices/ports.h"
#include "protocol/frame.h"
#include "recording/file_recorder.h"
#include "screens/cp437.h"
#include "serial/serial_port.h"
#include "settings/settings_file.h"

namespace {

using dralvo::Printable;

constexpr std::string_view kName = "dralvo-bridge: ";
// The line as the monitor sets it: 8 data bits, no parity, 1 stop bit, 9600 baud.
constexpr std::uint8_t kLineControl8N1 = 3;
constexpr std::uint16_t kDivisor9600 = 12;
constexpr std::uint16_t kPortBases[] = {0x3F8, 0x2F8, 0x2E8, 0x3E8};

// One line on standard error, in one write so that lines from two threads never mix. The
// watch's notes are screen text: a degree sign goes out in UTF-8.
void Note(std::string_view text) {
  dralvo::WriteAll(STDERR_FILENO, std::string(kName) + dralvo::PrintableNote(text) + "\n");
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

// The watch's news after frames or a wait: its notes to standard error and the recording,
// the alarms and their events and the stale flags onto the broker. A value turns current
// only with a new frame, which carries its flag: only turning stale is published alone.
void ShowWatch(dralvo::ValueWatch& watch, dralvo::FrameSource& source,
               dralvo::broker::BridgePublisher& publisher, dralvo::FrameRecorder* recorder) {
  watch.Check(source.CanDeliver());
  for (std::string note = watch.TakeNote(); !note.empty(); note = watch.TakeNote()) {
    if (recorder) recorder->Note(note);
    Note(note);
  }
  const std::vector<dralvo::AlarmEvent> events = watch.TakeAlarmEvents();
  for (const dralvo::AlarmEvent& event : events) publisher.PublishAlarmEvent(event);
  if (!events.empty()) publisher.PublishAlarms(watch.Alarms());
  watch.TakeNewAlarms();  // the bell is a terminal's
  const std::uint32_t changed = watch.TakeChangedSlots();
  for (int slot = 0; slot < dralvo::kSlots; ++slot) {
    if (changed >> slot & 1u) publisher.SetStale(slot, watch.Stale(slot));
  }
}

// Takes frames from `source` and publishes them until a stop signal; the status follows
// the serial line.
void RunBridge(dralvo::FrameSource& source, dralvo::PosixSerialLine& line,
               dralvo::broker::BridgePublisher& publisher, dralvo::ValueWatch& watch,
               dralvo::FrameRecorder* recorder, int signal_fd,
               const std::optional<std::string>& device) {
  for (;;) {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {source.WaitFd(), POLLIN, 0}};
    const int count = fds[1].fd >= 0 ? 2 : 1;
    if (poll(fds, static_cast<nfds_t>(count), WaitMs(source.ServiceDeadlineNs(), watch)) < 0 &&
        errno != EINTR) {
      Note("poll failed: " + dralvo::ErrnoText(errno));
      return;
    }
    if (fds[0].revents & POLLIN) return;
    source.Service(dralvo::MonotonicNs());
    while (std::optional<dralvo::ReceivedFrame> frame = source.TakeFrame()) {
      const dralvo::Frame decoded = dralvo::DecodeFrame(frame->bytes, frame->arrival_ms);
      // Kept before it is sent, as the monitor keeps a frame before it draws it.
      if (recorder) recorder->Record(decoded);
      watch.OnFrame(decoded, frame->late_ms);
      ShowWatch(watch, source, publisher, recorder);
      publisher.PublishFrame(*frame);
    }
    for (std::string event = source.TakeEvent(); !event.empty(); event = source.TakeEvent()) {
      if (recorder) recorder->Note(event);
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
    ShowWatch(watch, source, publisher, recorder);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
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
    dralvo::WriteAll(STDERR_FILENO, std::string(kName) + e.what() +
                                        "\nTry 'dralvo-bridge --help' for more information.\n");
    return 1;
  }
  // Stop signals are read from a descriptor by the loop, so a stop always ends with the
  // status "offline" published. Blocked before any thread starts, so none takes them.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGHUP);
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  const int signal_fd = signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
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
    dralvo::broker::BrokerAuth auth = dralvo::broker::LoadAuth(options.auth, url.tls);
    dralvo::ValueWatch watch(dralvo::LoadSettings(options.config));
    // Refused before the line is taken, as the monitor refuses it before the terminal.
    std::optional<dralvo::FileRecorder> recorder;
    if (options.record_dir) recorder.emplace(*options.record_dir);
    dralvo::PosixSerialLine line;
    line.SerialOpen(kPortBases[port - 1], kLineControl8N1);
    line.SerialSetDivisor(kDivisor9600);
    dralvo::LineFrameSource source(line);
    if (recorder) recorder->Note("bridge started on " + line.path());

    dralvo::broker::BridgePublisher publisher(url, std::move(auth), Note);
    Note("reading " + line.path() + ", publishing to " + url.Where() + " under " + url.prefix);
    publisher.Start();
    RunBridge(source, line, publisher, watch, recorder ? &*recorder : nullptr, signal_fd,
              options.device);
    publisher.Stop();
    const auto counts = publisher.counts();
    Note("stopped after " + std::to_string(counts.frames) + " frames (" +
         std::to_string(counts.dropped) + " dropped while the broker was away)");
    return 0;
  } catch (const std::exception& e) {
    Note(Ours(e.what(), options.device));
    return 2;
  }
}
