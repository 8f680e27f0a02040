// dralvo-literal: the control loop taken literally, for scripts/bench to measure dralvo
// against: one 1 ms poll a pass, one byte a pass, and every cell redrawn after each frame.
// Built only with the benchmarks; it is not installed.
#include <sys/prctl.h>
#include <unistd.h>

#include <clocale>
#include <string>
#include <string_view>

#include "base/posix.h"
#include "core/line_notes.h"
#include "core/monitor.h"
#include "devices/frame_source.h"
#include "screens/clock_display.h"
#include "screens/help_screen.h"
#include "screens/hints.h"
#include "screens/log_window.h"
#include "serial/serial_port.h"
#include "terminal/run_on_terminal.h"
#include "terminal/terminal_devices.h"

namespace {

// This loop reads the line itself, a byte a pass: no frame source is served.
class NoFrames final : public dralvo::FrameSource {
 public:
  int WaitFd() override { return -1; }
  std::optional<std::uint64_t> ServiceDeadlineNs() override { return std::nullopt; }
  void Service(std::uint64_t) override {}
  std::optional<dralvo::ReceivedFrame> TakeFrame() override { return std::nullopt; }
  std::string TakeEvent() override { return {}; }
};

// The pass as first described: a frame ends after more than IdleLimit passes without a byte.
struct LiteralState {
  std::string FrameBuffer;
  std::int64_t FrameArrivalMs = 0;  // wall clock of FrameBuffer's first byte
  std::uint8_t IdleCount = 0;
  std::string Received;  // read from the line, not yet taken by a pass
};

bool LiteralPass(dralvo::Monitor& m, LiteralState& st, dralvo::TerminalDevices& terminal) {
  using namespace dralvo;
  Devices& d = m.dev;
  TakeKeyCode(m);
  if (m.KeyCode == kKeyHelp) ShowHelp(d, m.LastShownTime, m.SavedScreen);
  // The line is read in chunks; a pass takes one byte of what was read.
  if (st.Received.empty()) d.serial.SerialReadAvailable(st.Received);
  if (!st.Received.empty()) {
    const char c = st.Received.front();
    st.Received.erase(0, 1);
    if (st.FrameBuffer.empty()) st.FrameArrivalMs = WallMs();
    if (st.FrameBuffer.size() < kFrameCapacity) st.FrameBuffer.push_back(c);
    st.IdleCount = 0;
  } else {
    ++st.IdleCount;
  }
  d.clock.WaitMs(1);
  if (st.IdleCount > IdleLimit) {
    const std::string frame = st.FrameBuffer;
    HandleFrame(m, DecodeFrame(frame, st.FrameArrivalMs),
                FrameArrival{MonotonicNs(), 0, std::nullopt});
    st.FrameBuffer.clear();
    st.IdleCount = 0;
    if (const auto line_event = d.serial.TakeLineEvent())
      AddLogLine(d.console, m.NextLogRow, dralvo::SerialLogNote(*line_event));
    UpdateClock(d.console, d.clock, m.LastShownTime);
    const int column = d.mouse.MouseColumn();
    const int row = d.mouse.MouseRow();
    ShowHint(d.console, column, row);
    if (!frame.empty()) terminal.RedrawAll();
  }
  return m.KeyCode != kKeyExit;
}

int RunLiteral(dralvo::Monitor& m, dralvo::TerminalDevices& terminal) {
  dralvo::StartMonitor(m);
  LiteralState state;
  while (LiteralPass(m, state, terminal)) {
  }
  dralvo::ShutDownMonitor(m);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  const auto com_base = dralvo::ComBaseFromArguments(argc, argv);
  if (!com_base) {
    dralvo::WriteAll(STDOUT_FILENO, dralvo::kUsageText);
    return 1;
  }
  dralvo::PosixSerialLine serial;
  dralvo::TextConsole console;
  dralvo::TerminalDevices terminal(console, STDIN_FILENO, STDOUT_FILENO);
  NoFrames frames;
  dralvo::Monitor monitor(dralvo::Devices{console, terminal, terminal, serial, terminal, frames});
  monitor.ComBase = *com_base;
  // A pass waits 1 ms for each byte; the kernel's default timer slack of 50 us would make
  // it last longer than a byte takes at 9600 baud (1.04 ms).
  prctl(PR_SET_TIMERSLACK, 1000UL);  // 1 us
  return dralvo::RunOnTerminal(terminal, [&] { return RunLiteral(monitor, terminal); });
}
