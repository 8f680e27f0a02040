// Micro-benchmarks of what a frame costs inside the monitor: the console writes, the two
// decoders, drawing the main screen, and turning the cell buffer into terminal bytes.
#include <benchmark/benchmark.h>

#include <string>

#include "decoding/channel_frame.h"
#include "decoding/power_frame.h"
#include "terminal/renderer.h"
#include "devices/text_console.h"
#include "screens/main_screen.h"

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

void BM_ShowChannelFrame(benchmark::State& state) {
  TextConsole con = MainScreen();
  for (auto _ : state) {
    ShowChannelFrame(con, *DecodeFrame(kRoomFrame, 0).channel);
    benchmark::DoNotOptimize(con.Cells().data());
  }
}
BENCHMARK(BM_ShowChannelFrame);

void BM_ShowPowerFrame(benchmark::State& state) {
  TextConsole con = MainScreen();
  for (auto _ : state) {
    ShowPowerFrame(con, *DecodeFrame(kPowerFrame, 0).power);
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
  const TerminalCaps caps = AnsiCaps(GlyphMode::Utf8, true);
  std::size_t bytes = 0;
  for (auto _ : state) {
    ShownScreen shown;
    const std::string out = RenderConsole(con, caps, shown);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(std::to_string(bytes) + " bytes");
}
BENCHMARK(BM_RenderFull);

// One room frame's changes to a terminal that shows the frame before; every other cell
// is compared and skipped.
void BM_RenderIncremental(benchmark::State& state) {
  TextConsole con = MainScreen();
  const TerminalCaps caps = AnsiCaps(GlyphMode::Utf8, true);
  ShownScreen shown;
  const ChannelFields room = *DecodeFrame(kRoomFrame, 0).channel;
  const ChannelFields room_changed = *DecodeFrame(kRoomFrameChanged, 0).channel;
  ShowChannelFrame(con, room);
  RenderConsole(con, caps, shown);
  bool changed = false;
  std::size_t bytes = 0;
  for (auto _ : state) {
    changed = !changed;
    ShowChannelFrame(con, changed ? room_changed : room);
    const std::string out = RenderConsole(con, caps, shown);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(std::to_string(bytes) + " bytes");
}
BENCHMARK(BM_RenderIncremental);

// A pass on a quiet line: the terminal layer asks whether anything changed.
void BM_NeedsRenderUnchanged(benchmark::State& state) {
  const TextConsole con = MainScreen();
  const TerminalCaps caps = AnsiCaps(GlyphMode::Utf8, true);
  ShownScreen shown;
  RenderConsole(con, caps, shown);
  for (auto _ : state) benchmark::DoNotOptimize(NeedsRender(con, shown));
}
BENCHMARK(BM_NeedsRenderUnchanged);

}  // namespace
}  // namespace dralvo
