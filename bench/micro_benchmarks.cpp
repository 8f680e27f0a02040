// Micro-benchmarks of what a frame costs inside the monitor: the console writes, the two
// decoders, drawing the main screen, and turning the cell buffer into terminal bytes with
// the strings the terminal layer loads from terminfo for xterm-256color.
#include <benchmark/benchmark.h>
#include <pty.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "devices/text_console.h"
#include "protocol/frame.h"
#include "screens/channel_view.h"
#include "screens/log_window.h"
#include "screens/main_screen.h"
#include "screens/meter_view.h"
#include "terminal/renderer.h"
#include "terminal/terminal.h"

namespace dralvo {
namespace {

// Room 3 with every field set, and the same room with every field changed.
const std::string kRoomFrame("CH\x03\x17\x55\x00\x01\x00\x00\x00\x01\x02\x03", 13);
const std::string kRoomFrameChanged("CH\x03\x21\x48\x00\x00\x01\x01\x00\x00\x03\x02", 13);
const std::string kPowerFrame("SP\x50\x00\x20\x00\x10\x00\x08\x00\x18\x00\x70\x00\x30\x00", 16);

TextConsole MainScreen() {
  TextConsole con;
  DrawScreen(con, 1);
  return con;
}

TextConsole MainScreenShowing(const std::string& frame) {
  TextConsole con = MainScreen();
  ShowChannelFrame(con, *DecodeFrame(frame, 0).channel);
  return con;
}

// The capabilities as the terminal layer loads them when it takes a terminal: started on a
// pseudo-terminal of the size the monitor wants, then given back.
TerminalCaps LoadCapsAsTheTerminalDoes() {
  setenv("TERM", "xterm-256color", 1);
  std::setlocale(LC_ALL, "C.UTF-8");
  int master = -1, slave = -1;
  winsize size{};
  size.ws_row = kRows;
  size.ws_col = kColumns;
  if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) std::abort();
  TerminalCaps caps;
  {
    Terminal terminal(slave, slave);
    terminal.Start();
    caps = terminal.Caps();
    terminal.Stop();
  }
  close(slave);
  close(master);
  return caps;
}

const TerminalCaps& Caps() {
  static const TerminalCaps caps = LoadCapsAsTheTerminalDoes();
  return caps;
}

void BM_WriteText(benchmark::State& state) {
  TextConsole con = MainScreen();
  for (auto _ : state) {
    con.MoveCursor(24, 5);
    con.WriteText("neut.");
    benchmark::DoNotOptimize(con.Cells().data());
  }
}
BENCHMARK(BM_WriteText);

void BM_WriteReal(benchmark::State& state) {
  TextConsole con = MainScreen();
  for (auto _ : state) {
    con.MoveCursor(9, 17);
    con.WriteReal(229.87, 1);
    benchmark::DoNotOptimize(con.Cells().data());
  }
}
BENCHMARK(BM_WriteReal);

// Decoding a frame into its fields, and drawing decoded fields: timed apart.
void BM_DecodeRoomFrame(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(DecodeFrame(kRoomFrame, 0));
}
BENCHMARK(BM_DecodeRoomFrame);

void BM_DecodePowerFrame(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(DecodeFrame(kPowerFrame, 0));
}
BENCHMARK(BM_DecodePowerFrame);

void BM_ShowChannelFrame(benchmark::State& state) {
  TextConsole con = MainScreen();
  const ChannelFields room = *DecodeFrame(kRoomFrame, 0).channel;
  for (auto _ : state) {
    ShowChannelFrame(con, room);
    benchmark::DoNotOptimize(con.Cells().data());
  }
}
BENCHMARK(BM_ShowChannelFrame);

void BM_ShowPowerFrame(benchmark::State& state) {
  TextConsole con = MainScreen();
  const PowerValues meter = *DecodeFrame(kPowerFrame, 0).power;
  for (auto _ : state) {
    ShowPowerFrame(con, meter);
    benchmark::DoNotOptimize(con.Cells().data());
  }
}
BENCHMARK(BM_ShowPowerFrame);

void BM_DrawScreen(benchmark::State& state) {
  TextConsole con;
  for (auto _ : state) {
    DrawScreen(con, 1);
    benchmark::DoNotOptimize(con.Cells().data());
  }
}
BENCHMARK(BM_DrawScreen);

// The whole main screen to a terminal that shows nothing known.
void BM_RenderFull(benchmark::State& state) {
  const TextConsole con = MainScreen();
  std::size_t bytes = 0;
  for (auto _ : state) {
    ShownScreen shown;
    const std::string out = RenderConsole(con, Caps(), shown);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(std::to_string(bytes) + " bytes");
}
BENCHMARK(BM_RenderFull);

// The terminal update for one room frame, every field changed: the console alternates
// between two screens decoded beforehand, so only the update itself is timed.
void BM_RenderRoomFrame(benchmark::State& state) {
  const TextConsole before = MainScreenShowing(kRoomFrame);
  const TextConsole after = MainScreenShowing(kRoomFrameChanged);
  ShownScreen shown;
  RenderConsole(before, Caps(), shown);
  bool changed = false;
  std::size_t bytes = 0;
  for (auto _ : state) {
    changed = !changed;
    const std::string out = RenderConsole(changed ? after : before, Caps(), shown);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(std::to_string(bytes) + " bytes");
}
BENCHMARK(BM_RenderRoomFrame);

// The terminal update for a log line in a full log window: the window scrolls. Writing the
// line into the console is left out of the time.
void BM_RenderLogLine(benchmark::State& state) {
  static const char* const kLines[] = {
      "Room 3: heater override on, humidity below the set point",
      "Meter reading 00042 taken",
      "ALARM low water pressure, channel 0 (5)",
      "Ventilator of room 7 overridden off by the operator",
      "Mushroom mode started in room 2, lamps follow the schedule",
  };
  TextConsole con = MainScreen();
  std::uint8_t next_row = 1;
  for (int i = 0; i < 4; ++i) AddLogLine(con, next_row, kLines[i]);
  ShownScreen shown;
  RenderConsole(con, Caps(), shown);
  // The lines differ in length: the bytes are the mean over the iterations, not those of
  // whichever line the last one happened to take.
  std::size_t bytes = 0, rounds = 0;
  int i = 4;
  for (auto _ : state) {
    state.PauseTiming();
    AddLogLine(con, next_row, kLines[i++ % 5]);
    state.ResumeTiming();
    const std::string out = RenderConsole(con, Caps(), shown);
    bytes += out.size();
    ++rounds;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(std::to_string(rounds ? bytes / rounds : 0) + " bytes");
}
BENCHMARK(BM_RenderLogLine);

// A pass on a quiet line: the terminal layer asks whether anything changed.
void BM_NeedsRenderUnchanged(benchmark::State& state) {
  const TextConsole con = MainScreen();
  ShownScreen shown;
  RenderConsole(con, Caps(), shown);
  for (auto _ : state) benchmark::DoNotOptimize(NeedsRender(con, shown));
}
BENCHMARK(BM_NeedsRenderUnchanged);

}  // namespace
}  // namespace dralvo
