// dralvo: the monitor on a terminal. Picks the port from the command line, opens the serial
// line, then runs the control loop with the terminal as screen, keyboard, mouse and clock.
#include <sys/prctl.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  const auto com_base = dralvo::ComBaseFromArguments(argc, argv);
  if (!com_base) {
    WriteAll(STDOUT_FILENO, dralvo::kUsageText);
    return 1;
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
  dralvo::TextConsole console;
  // The terminal is taken at the first wait, after the serial line has been opened: an
  // error opening it is then written on the shell's own screen.
  dralvo::TerminalDevices terminal(console, STDIN_FILENO, STDOUT_FILENO);
  terminal.WatchSerial(serial);
  dralvo::Monitor monitor(dralvo::Devices{console, terminal, terminal, serial, terminal});
  monitor.ComBase = *com_base;
  if (recorder) monitor.recorder = &*recorder;

  // A pass waits 1 ms for each byte; the kernel's default timer slack of 50 us would make
  // it last longer than a byte takes at 9600 baud (1.04 ms), and long frames would lag.
  prctl(PR_SET_TIMERSLACK, 1000UL);  // 1 us

  try {
    const int status = dralvo::RunMonitor(monitor);
    // Without an alternate screen the shell comes back on ours: leave it cleared.
    if (terminal.Started() && !terminal.HasAlternateScreen()) terminal.Present();
    terminal.Restore();
    return status;
  } catch (const dralvo::CtrlBreak&) {
    terminal.Restore();
    WriteAll(STDOUT_FILENO, "^C\r\n");
    return 255;
  } catch (const dralvo::TerminalGone& gone) {
    terminal.Restore();
    return gone.exit_status;
  } catch (const std::exception& e) {
    // A serial device that cannot be opened, or a terminal that cannot be set up.
    terminal.Restore();
    WriteAll(STDERR_FILENO, e.what());
    WriteAll(STDERR_FILENO, "\n");
    return 2;
  }
}
