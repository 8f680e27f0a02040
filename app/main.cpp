// dralvo: the monitor on a terminal. Picks the port from the command line, opens the serial
// line, then runs the control loop with the terminal as screen, keyboard, mouse and clock.
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/posix.h"
#include "broker/broker_frame_source.h"
#include "core/line_frame_source.h"
#include "core/monitor.h"
#include "devices/ports.h"
#include "devices/text_console.h"
#include "history/monitor_history.h"
#include "history/store.h"
#include "protocol/text.h"
#include "recording/file_recorder.h"
#include "serial/serial_port.h"
#include "settings/settings_file.h"
#include "terminal/run_on_terminal.h"
#include "terminal/terminal_devices.h"

namespace {

// DRALVO_MOUSE: "off" runs without mouse reporting; unset, empty or "on" with it.
std::optional<bool> MouseReportingFromEnvironment() {
  const char* value = std::getenv("DRALVO_MOUSE");
  if (value == nullptr || *value == '\0' || std::string_view(value) == "on") return true;
  if (std::string_view(value) == "off") return false;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    dralvo::TerminalDevices::EndAtOnceUntilStarted();
  } catch (const std::exception& e) {
    dralvo::WriteErrorLine(e.what());
    return 2;
  }
  std::setlocale(LC_ALL, "");
  const auto com_base = dralvo::ComBaseFromArguments(argc, argv);
  if (!com_base) {
    dralvo::WriteAll(STDOUT_FILENO, dralvo::kUsageText);
    return 1;
  }
  const auto report_mouse = MouseReportingFromEnvironment();
  if (!report_mouse) {
    dralvo::WriteErrorLine("DRALVO_MOUSE must be on or off, not \"" +
                           dralvo::Printable(std::getenv("DRALVO_MOUSE")) + "\"");
    return 2;
  }
  // The settings file (DRALVO_CONFIG, else the user's, else the system's): refused now,
  // with its line, while the shell still has its terminal.
  dralvo::Settings settings;
  try {
    settings = dralvo::LoadSettings();
  } catch (const dralvo::SettingsError& e) {
    dralvo::WriteErrorLine(e.what());
    return 2;
  }
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    dralvo::WriteErrorLine("standard input and output must be a terminal");
    return 2;
  }

  // DRALVO_RECORD: the folder to record into, refused now if it cannot be used.
  std::optional<dralvo::FileRecorder> recorder;
  if (const char* dir = std::getenv("DRALVO_RECORD"); dir != nullptr && *dir != '\0') {
    try {
      recorder.emplace(dir);
    } catch (const dralvo::RecordingError& e) {
      dralvo::WriteErrorLine("cannot record into " + dralvo::Printable(e.dir) +
                             " (DRALVO_RECORD): " + e.reason);
      return 2;
    }
  }

  dralvo::PosixSerialLine serial_line;
  dralvo::LineFrameSource line_frames(serial_line);
  // DRALVO_COMn may name a broker instead: the frames of a bridge's topics, and no line.
  std::unique_ptr<dralvo::broker::BrokerPort> broker;
  try {
    broker = dralvo::broker::OpenBrokerPort(dralvo::PortForBase(*com_base));
  } catch (const dralvo::broker::BrokerConfigError& e) {
    dralvo::WriteErrorLine(e.what());
    return 2;
  }
  dralvo::SerialLine& serial =
      broker ? broker->line : static_cast<dralvo::SerialLine&>(serial_line);
  dralvo::FrameSource& frames =
      broker ? broker->frames : static_cast<dralvo::FrameSource&>(line_frames);
  // DRALVO_HISTORY: the store the monitor keeps a serial line's history in and reads the
  // trends from, refused now if it cannot be used. A monitor on a broker keeps none: the
  // bridge on the line keeps it, and its trends come from the bridge's retained days.
  std::optional<dralvo::history::Store> store;
  std::optional<dralvo::history::MonitorHistory> history;
  if (const char* db = std::getenv("DRALVO_HISTORY"); db != nullptr && *db != '\0') {
    if (broker) {
      dralvo::WriteErrorLine(
          "DRALVO_HISTORY keeps the history of a serial line, and COM" +
          std::to_string(dralvo::PortForBase(*com_base)) +
          " names a broker: the bridge on the line keeps it (dralvo-bridge --history)");
      return 2;
    }
    try {
      store.emplace(db, dralvo::history::Store::Access::kWrite);
    } catch (const dralvo::history::StoreError& e) {
      dralvo::WriteErrorLine("cannot use the history store " + dralvo::Printable(e.path) +
                             " (DRALVO_HISTORY): " + e.reason);
      return 2;
    }
    history.emplace(*store, settings);
  }

  dralvo::TextConsole console;
  // The terminal is taken at the first wait, after the serial line has been opened: an
  // error opening it is then written on the shell's own screen.
  dralvo::TerminalDevices terminal(console, STDIN_FILENO, STDOUT_FILENO);
  terminal.ReportMouse(*report_mouse);
  terminal.ServeFrames(frames);
  dralvo::Monitor monitor(dralvo::Devices{console, terminal, terminal, serial, terminal, frames},
                          settings);
  monitor.ComBase = *com_base;
  if (recorder) monitor.recorder = &*recorder;
  if (history) monitor.history = &*history;
  if (broker) monitor.history = &broker->history;  // the bridge's retained days

  // Every way out gives the terminal back before anything else is written.
  return dralvo::RunOnTerminal(terminal, [&monitor] { return dralvo::RunMonitor(monitor); });
}
