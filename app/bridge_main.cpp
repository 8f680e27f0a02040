// dralvo-bridge: the serial line to an MQTT broker. Opens the line as the monitor does, cuts
// it into frames by the same rule, and publishes every frame (dralvo-bridge(1)). No
// terminal: its notes go to standard error, one line each, for the journal.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "base/posix.h"
#include "base/signals.h"
#include "broker/bridge_options.h"
#include "broker/bridge_publisher.h"
#include "broker/bridge_service.h"
#include "broker/broker_url.h"
#include "broker/prefix_probe.h"
#include "core/bridge_loop.h"
#include "core/farm_state.h"
#include "core/line_frame_source.h"
#include "core/line_notes.h"
#include "devices/ports.h"
#include "history/bridge_history.h"
#include "history/store.h"
#include "metrics/bridge_metrics.h"
#include "notify/alarm_command.h"
#include "protocol/frame.h"
#include "recording/file_recorder.h"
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

// The alarm command, when one is set: --on-alarm over the settings' on_alarm. Its notes
// come from its own thread, each in one write.
std::unique_ptr<dralvo::notify::AlarmCommand> StartAlarmCommand(
    const dralvo::broker::BridgeOptions& options, const dralvo::Settings& settings,
    const std::string& prefix) {
  const std::string command = options.on_alarm ? *options.on_alarm : settings.on_alarm;
  if (command.empty()) return nullptr;
  dralvo::notify::AlarmCommand::Options o;
  o.command = command;
  o.prefix = prefix;
  o.timeout = std::chrono::milliseconds(settings.on_alarm_timeout_ms);
  o.journal = Note;
  Note("running the --on-alarm command for every alarm event, each for at most " +
       std::to_string(settings.on_alarm_timeout_ms / 1000) + " s");
  return std::make_unique<dralvo::notify::AlarmCommand>(std::move(o));
}

// What the metrics ask of the alarm command.
void CountAlarmCommands(const dralvo::notify::AlarmCommand* command,
                        dralvo::metrics::BrokerState& state) {
  if (!command) return;
  const dralvo::notify::AlarmCommand::Counts counts = command->counts();
  state.alarm_command = true;
  state.alarm_commands = counts.run;
  state.alarm_commands_failed = counts.failed;
  state.alarm_events_dropped = counts.dropped;
}

}  // namespace

int main(int argc, char** argv) {
  // A stop ends the bridge at every moment. Until its loop waits on the signals, at once
  // and with its status: no step of the start (a settings file's open, the line's) holds it,
  // and nothing has been published that a stop would take back.
  constexpr int kStops[] = {SIGINT, SIGTERM, SIGHUP};
  constexpr dralvo::signals::ExitOn kStopsWhileStarting[] = {
      {SIGINT, 0}, {SIGTERM, 0}, {SIGHUP, 0}};
  dralvo::signals::EndAtOnceWhileStarting(kStopsWhileStarting);
  try {
    dralvo::signals::Install("dralvo-bridge", kStops, nullptr);
  } catch (const dralvo::signals::SetupError& e) {
    Note(e.what());
    return 2;
  }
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
    if (service && !options.history) options.history = dralvo::broker::ServiceHistory(*service);
  } catch (const std::exception& e) {
    dralvo::WriteAll(STDERR_FILENO,
                     std::string(kName) +
                         (service ? dralvo::broker::InSettings(*service, e.what()) : e.what()) +
                         "\nTry 'dralvo-bridge --help' for more information.\n");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);

  const int port = options.port;
  if (!options.device && dralvo::broker::IsBrokerUrl(dralvo::PortPath(port))) {
    // A monitor's setting of DRALVO_COMn, seen by the bridge: it reads a line, not a broker.
    Note("DRALVO_COM" + std::to_string(port) + " names a broker, not a serial device: give " +
         "the bridge its device with --device PATH");
    return 1;
  }
  try {
    dralvo::broker::BrokerAuth auth = dralvo::broker::LoadAuth(options.auth, url.tls);
    dralvo::FarmState state(dralvo::LoadSettings(options.config));
    // Refused before the line is taken, as the monitor refuses it before the terminal.
    std::optional<dralvo::FileRecorder> recorder;
    if (options.record_dir) recorder.emplace(*options.record_dir);
    // A store it cannot use is refused here, untouched, before anything is published.
    std::optional<dralvo::history::Store> store;
    std::optional<dralvo::history::BridgeStoreHistory> history;
    if (options.history) {
      store.emplace(*options.history, dralvo::history::Store::Access::kWrite);
      history.emplace(*store, state.settings());
    }
    // A prefix another bridge holds online is not taken over. A bridge started again takes
    // up the screen where its last run left it, from the last frames kept on the broker,
    // each at its own time: a page never sees the screen blank out for a cycle. Looked at
    // before the line is opened: the controller's frames would wait in it meanwhile, and
    // come as one chunk, glued.
    const dralvo::broker::BridgeIdentity identity = dralvo::broker::ThisBridge(
        options.device ? *options.device : dralvo::PortPath(port));
    std::vector<dralvo::Frame> kept;
    if (const auto prefix = dralvo::broker::ReadPrefix(url, auth, kProbeTimeout)) {
      if (const auto other = dralvo::broker::HeldByAnother(*prefix, identity)) {
        Note(dralvo::broker::OtherBridgeText(*other) + " holds " + Printable(url.prefix) + " on " +
             url.Where() +
             ", online: not taken over; stop that bridge, or give this "
             "one a prefix of its own");
        return kPrefixHeld;
      }
      for (const dralvo::ReceivedFrame& frame : prefix->last_frames) {
        kept.push_back(dralvo::DecodeFrame(frame.bytes, frame.arrival_ms));
      }
    }
    dralvo::PosixSerialLine line;
    // The line as the monitor sets it.
    if (options.device) {
      line.OpenPath(*options.device, dralvo::kLineControl8N1);
    } else {
      line.SerialOpen(dralvo::BaseForPort(port), dralvo::kLineControl8N1);
    }
    line.SerialSetDivisor(dralvo::kDivisor9600);
    // The line's events go to the farm state as data: each output words them.
    dralvo::LineFrameSource source(line, dralvo::SystemClock(), dralvo::LineEventsInto(state));
    if (recorder) recorder->Note("bridge started on " + Printable(line.path()));

    const std::unique_ptr<dralvo::notify::AlarmCommand> alarm_command =
        StartAlarmCommand(options, state.settings(), url.prefix);
    dralvo::broker::BridgePublisher publisher(url, std::move(auth), Note, options.discovery,
                                              options.will_delay_s);
    publisher.Describe(identity);
    std::optional<dralvo::metrics::BridgeMetrics> metrics;
    if (options.metrics_address) {
      metrics.emplace(*options.metrics_address, url.prefix, [&publisher, &alarm_command] {
        const auto counts = publisher.counts();
        dralvo::metrics::BrokerState broker;
        broker.connected = publisher.Connected();
        broker.frames_late = counts.late;
        broker.frames_dropped = counts.dropped;
        broker.frames_refused = counts.refused;
        CountAlarmCommands(alarm_command.get(), broker);
        return broker;
      });
      const std::string host =
          options.metrics_address->substr(0, options.metrics_address->rfind(':'));
      Note("serving metrics at http://" + host + ":" + std::to_string(metrics->port()) +
           "/metrics");
    }
    Note("reading " + Printable(line.path()) + ", publishing to " + url.Where() + " under " +
         Printable(url.prefix) +
         (store ? ", keeping the history in " + Printable(store->path()) : std::string()));
    // From here a stop wakes the loop, which ends with the status "offline" published.
    dralvo::signals::Started();
    publisher.Start();
    dralvo::BridgeLoop loop({
        .source = source,
        .state = state,
        .outlet = publisher,
        .recorder = recorder ? &*recorder : nullptr,
        .gauges = metrics ? &*metrics : nullptr,
        .notifier = alarm_command.get(),
        .journal = Note,
        .line_lost = [&line] { return line.Lost(); },
        .history = history ? &*history : nullptr,
    });
    loop.Resume(kept);
    const bool stopped = dralvo::RunBridgeLoop(loop, source, dralvo::signals::WakeFd(), Note);
    loop.Finish();
    // A command that runs is ended with the bridge, not waited for.
    if (alarm_command) alarm_command->Stop();
    history.reset();  // the last minute written
    publisher.Stop();
    const auto counts = publisher.counts();
    Note("stopped after " + std::to_string(counts.frames) + " frames (" +
         std::to_string(counts.dropped) + " dropped, " + std::to_string(counts.unconfirmed) +
         " not confirmed by the broker, " + std::to_string(counts.refused) + " refused)");
    return stopped ? 0 : 2;
  } catch (const dralvo::SerialOpenError& e) {
    Note(OpenErrorNote(e, service.has_value()));
    return 2;
  } catch (const dralvo::history::StoreError& e) {
    Note("cannot use the history store " + Printable(e.path) + " (--history): " + e.reason);
    return 2;
  } catch (const dralvo::RecordingError& e) {
    Note("cannot record into " + Printable(e.dir) + " (--record): " + e.reason);
    return 2;
  } catch (const std::exception& e) {
    Note(e.what());
    return 2;
  }
}
