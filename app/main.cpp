// dralvo: the monitor on a terminal. Picks the port from the command line, opens the serial
// line, then runs the control loop with the terminal as screen, keyboard, mouse and clock.
#include <sys/prctl.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "core/monitor.h"
#include "devices/serial_port.h"
#include "devices/terminal_devices.h"
#include "devices/text_console.h"

namespace {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// DRALVO_BASELINE=1, a measurement aid for scripts/bench: the loop as first written, one
// poll a 1 ms pass, and every cell redrawn after each frame. What the normal mode is
// measured against; the normal mode does not pay for it.
bool BaselineRequested() {
  const char* value = std::getenv("DRALVO_BASELINE");
  return value != nullptr && std::string_view(value) == "1";
}

int RunBaseline(dralvo::Monitor& m, dralvo::TerminalDevices& terminal) {
  m.batch_quiet_passes = false;
  dralvo::StartMonitor(m);
  for (;;) {
    const bool collecting = !m.FrameBuffer.empty();
    if (!dralvo::RunPass(m)) break;
    if (collecting && m.FrameBuffer.empty()) terminal.ForceFullRedraw();  // a frame ended
  }
  dralvo::ShutDownMonitor(m);
  return 0;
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

  dralvo::PosixSerialLine serial;
  dralvo::TextConsole console;
  // The terminal is taken at the first wait, after the serial line has been opened: an
  // error opening it is then written on the shell's own screen.
  dralvo::TerminalDevices terminal(console, STDIN_FILENO, STDOUT_FILENO);
  terminal.WatchSerialFd([&serial] { return serial.fd(); });
  dralvo::Monitor monitor(dralvo::Devices{console, terminal, terminal, serial, terminal});
  monitor.ComBase = *com_base;

  // A pass waits 1 ms for each byte; the kernel's default timer slack of 50 us would make
  // it last longer than a byte takes at 9600 baud (1.04 ms), and long frames would lag.
  prctl(PR_SET_TIMERSLACK, 1000UL);  // 1 us

  try {
    const int status =
        BaselineRequested() ? RunBaseline(monitor, terminal) : dralvo::RunMonitor(monitor);
    // Without an alternate screen the shell comes back on ours: leave it cleared.
    if (terminal.Started() && !terminal.HasAlternateScreen()) terminal.Present();
    terminal.Restore();
    return status;
  } catch (const dralvo::SerialOpenError& e) {
    terminal.Restore();
    WriteAll(STDERR_FILENO, e.what());
    WriteAll(STDERR_FILENO, "\n");
    return 2;
  } catch (const dralvo::CtrlBreak&) {
    terminal.Restore();
    WriteAll(STDOUT_FILENO, "^C\r\n");
    return 255;
  } catch (const dralvo::TerminalGone& gone) {
    terminal.Restore();
    return gone.exit_status;
  } catch (const std::exception& e) {
    terminal.Restore();
    WriteAll(STDERR_FILENO, e.what());
    WriteAll(STDERR_FILENO, "\n");
    return 2;
  }
}
