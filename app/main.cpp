// dralvo: the monitor on a terminal. Picks the port from the command line, opens the serial
// line, then runs the control loop with the terminal as screen, keyboard, mouse and clock.
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/line_frame_source.h"
#include "core/monitor.h"
#include "devices/program_end.h"
#include "devices/text_console.h"
#include "recording/file_recorder.h"
#include "serial/serial_port.h"
#include "terminal/terminal_devices.h"

namespace {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One line on error output, the program's name first.
void WriteError(std::string_view what) {
  constexpr std::string_view kName = "dralvo: ";
  if (!what.starts_with(kName)) WriteAll(STDERR_FILENO, kName);
  WriteAll(STDERR_FILENO, what);
  WriteAll(STDERR_FILENO, "\n");
}

// DRALVO_MOUSE: "off" runs without mouse reporting; unset, empty or "on" with it.
std::optional<bool> MouseReportingFromEnvironment() {
  const char* value = std::getenv("DRALVO_MOUSE");
  if (value == nullptr || *value == '\0' || std::string_view(value) == "on") return true;
  if (std::string_view(value) == "off") return false;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  const auto com_base = dralvo::ComBaseFromArguments(argc, argv);
  if (!com_base) {
    WriteAll(STDOUT_FILENO, dralvo::kUsageText);
    return 1;
  }
  const auto report_mouse = MouseReportingFromEnvironment();
  if (!report_mouse) {
    WriteError(std::string("DRALVO_MOUSE must be on or off, not \"") + std::getenv("DRALVO_MOUSE") +
               "\"");
    return 2;
  }
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    WriteAll(STDERR_FILENO, "dralvo: standard input and output must be a terminal\n");
    return 2;
  }

  // DRALVO_RECORD: the folder to record into, refused now if it cannot be used.
  std::optional<dralvo::FileRecorder> recorder;
  if (const char* dir = std::getenv("DRALVO_RECORD"); dir != nullptr && *dir != '\0') {
    try {
      recorder.emplace(dir);
    } catch (const dralvo::RecordingError& e) {
      WriteAll(STDERR_FILENO, std::string(e.what()) + "\n");
      return 2;
    }
  }

  dralvo::PosixSerialLine serial;
  dralvo::LineFrameSource frames(serial);
  dralvo::TextConsole console;
  // The terminal is taken at the first wait, after the serial line has been opened: an
  // error opening it is then written on the shell's own screen.
  dralvo::TerminalDevices terminal(console, STDIN_FILENO, STDOUT_FILENO);
  terminal.ReportMouse(*report_mouse);
  terminal.ServeFrames(frames);
  dralvo::Monitor monitor(dralvo::Devices{console, terminal, terminal, serial, terminal, frames});
  monitor.ComBase = *com_base;
  if (recorder) monitor.recorder = &*recorder;

  // Every way out gives the terminal back before anything else is written.
  try {
    const int status = dralvo::RunMonitor(monitor);
    // The screen is left cleared in the terminal's own colours, not in the console's.
    terminal.Restore();
    return status;
  } catch (const dralvo::CtrlBreak&) {
    terminal.RestoreAfterBreak();
    return 255;
  } catch (const dralvo::TerminalGone& gone) {
    terminal.Restore();
    return gone.exit_status;
  } catch (const std::exception& e) {
    // A serial device that cannot be opened, a terminal that cannot be set up, or worse.
    terminal.Restore();
    WriteError(e.what());
    return 2;
  } catch (...) {
    terminal.Restore();
    WriteError("unexpected error");
    return 2;
  }
}
