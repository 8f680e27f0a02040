// dralvo-literal: the control loop taken literally, for scripts/bench to measure dralvo
// against: one 1 ms poll a pass, one byte a pass, and every cell redrawn after each frame.
// Built only with the benchmarks; it is not installed.
#include <sys/prctl.h>
#include <unistd.h>

#include <clocale>
#include <exception>
#include <string_view>

#include "core/monitor.h"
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

int RunLiteral(dralvo::Monitor& m, dralvo::TerminalDevices& terminal) {
  m.batch_quiet_passes = false;
  dralvo::StartMonitor(m);
  for (;;) {
    const bool collecting = !m.FrameBuffer.empty();
    if (!dralvo::RunPass(m)) break;
    if (collecting && m.FrameBuffer.empty()) terminal.RedrawAll();  // a frame ended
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
  dralvo::PosixSerialLine serial;
  dralvo::TextConsole console;
  dralvo::TerminalDevices terminal(console, STDIN_FILENO, STDOUT_FILENO);
  terminal.WatchSerial(serial);
  dralvo::Monitor monitor(dralvo::Devices{console, terminal, terminal, serial, terminal});
  monitor.ComBase = *com_base;
  prctl(PR_SET_TIMERSLACK, 1000UL);
  try {
    const int status = RunLiteral(monitor, terminal);
    terminal.Restore();
    return status;
  } catch (const dralvo::CtrlBreak&) {
    terminal.Restore();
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
