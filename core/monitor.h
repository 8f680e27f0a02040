// The control loop: start-up, one pass at a time, shutdown. A pass takes at most one key,
// tests the two click regions, shows every frame the frame source completed since the last
// pass, refreshes the clock and the hint, and waits for the next input or second. All
// program-wide state lives in one Monitor, so a test can make a fresh one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/farm_history.h"
#include "core/farm_state.h"
#include "core/frame_recorder.h"
#include "core/framing.h"
#include "core/line_frame_source.h"
#include "core/settings.h"
#include "devices/devices.h"
#include "protocol/frame.h"

namespace dralvo {

struct Monitor {
  // `clock` is the one the frames' times and ages are on.
  explicit Monitor(Devices devices, const Settings& settings = {},
                   SourceClock& clock = SystemClock())
      : dev(devices), source_clock(clock), state(settings, clock) {}

  Devices dev;
  // The loop's own state.
  std::uint16_t ComBase = 0x3F8;
  std::uint8_t KeyCode = kNoKey;
  // The log window's next row (1 to 5), the clock's last drawn time, the help screen's copy.
  std::uint8_t NextLogRow = 1;
  std::optional<TimeOfDay> LastShownTime;
  ScreenBuffer SavedScreen{};

  // Where every frame and the loop's own notes are recorded; none when recording is off.
  FrameRecorder* recorder = nullptr;
  SourceClock& source_clock;
  // The farm as the frames tell it: its events go to the log and the recording in the
  // log's words, its looks onto the value cells.
  FarmState state;
  // Where the frames and the farm state's events are kept and a channel's day is read
  // back (on a broker, the bridge's retained days); none for a monitor without one.
  FarmHistory* history = nullptr;
  // The trend screen's channel while it is open. The main screen goes on meanwhile, every
  // frame drawn, on `main_screen`, a console of its own the terminal does not show; closing
  // the trend puts it back on the terminal's.
  std::optional<int> trend_slot;
  TextConsole main_screen;
  // The five-minute step the trend was drawn in: it is drawn again in the next.
  std::int64_t trend_step = 0;
  // When the bell last rang for an alarm, while one calls (monotonic ns): it rings again
  // each bell_repeat_s until acknowledged.
  std::optional<std::uint64_t> last_bell_ns;
};

// What a monitor with no history shows where a channel's day would be.
inline constexpr std::string_view kNoHistoryText =
    "No history here: this monitor keeps no store (see DRALVO_HISTORY).";

// The usage text, written when the first argument is not "1" to "4". Written before the
// terminal is taken, so "\n" is the line end: the terminal adds the carriage return, and a
// pipe or file gets plain lines.
inline constexpr std::string_view kUsageText =
    "Usage: dralvo.exe [1..4]\n  1..4: COM #1..#4 port\n";

// The UART base the command line selects, or nothing for the usage text. Only the first
// argument counts, compared as exact text.
std::optional<std::uint16_t> ComBaseFromArguments(int argc, const char* const* argv);

void StartMonitor(Monitor& m);                        // start-up steps after the port choice
// The start of a pass: KeyCode from at most one key (an extended key's second byte), then a
// click on "F1 Help" or "ESC Exit" over it.
void TakeKeyCode(Monitor& m);
// One pass; false once ESC ended it (then without a wait). Frames are shown in the order
// they arrived, never while the help screen is open: they wait in the source's queue. A
// click on a channel's number ("#3" in either CH row) opens its trend; while the trend is
// open, ESC or a click on "ESC Close" closes it, and the frames go on being drawn on the
// main screen it hides.
bool RunPass(Monitor& m);
// The trend of `slot` over the main screen, which is kept as it is; and the main screen
// back, as the frames since left it.
void OpenTrend(Monitor& m, int slot);
void CloseTrend(Monitor& m);
// Records the frame, then shows it by its kind, and hands it to the farm state with how it
// came (FrameArrival: when, how old, how late from a broker).
void HandleFrame(Monitor& m, const Frame& frame, const FrameArrival& arrival = {});
void ShutDownMonitor(Monitor& m);
// Start-up, passes until ESC, shutdown; returns the exit code (0).
int RunMonitor(Monitor& m);

}  // namespace dralvo
