// The control loop: start-up, one polling pass at a time, framing by silence, shutdown.
// All program-wide state lives in one Monitor, so a test can make a fresh one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/frame_recorder.h"
#include "decoding/frame.h"
#include "devices/devices.h"

namespace dralvo {

inline constexpr std::uint8_t IdleLimit = 200;      // a frame ends after 201 quiet passes
inline constexpr std::size_t kFrameCapacity = 255;  // characters beyond are dropped
struct Monitor {
  explicit Monitor(Devices devices) : dev(devices) {}

  Devices dev;
  // The loop's own state.
  std::uint16_t ComBase = 0x3F8;
  std::uint8_t KeyCode = kNoKey;
  std::string FrameBuffer;  // bytes exactly as received, at most kFrameCapacity
  std::int64_t FrameArrivalMs = 0;  // wall clock of FrameBuffer's first byte
  std::uint8_t IdleCount = 0;
  // The log window's next row (1 to 5), the clock's last drawn time, the help screen's copy.
  std::uint8_t NextLogRow = 1;
  std::optional<TimeOfDay> LastShownTime;
  ScreenBuffer SavedScreen{};

  // A quiet stretch is waited out in one wait for input instead of one 1 ms poll a pass;
  // the passes it stands for are counted, so framing and what is shown are unchanged.
  bool batch_quiet_passes = true;
  // Where every frame and the loop's own notes are recorded; none when recording is off.
  FrameRecorder* recorder = nullptr;
};

// The usage text, written when the first argument is not "1" to "4". Written before the
// terminal is taken, so "\n" is the line end: the terminal adds the carriage return, and a
// pipe or file gets plain lines.
inline constexpr std::string_view kUsageText =
    "Usage: dralvo.exe [1..4]\n  1..4: COM #1..#4 port\n";

// The UART base the command line selects, or nothing for the usage text. Only the first
// argument counts, compared as exact text.
std::optional<std::uint16_t> ComBaseFromArguments(int argc, const char* const* argv);

void StartMonitor(Monitor& m);                        // start-up steps after the port choice
bool RunPass(Monitor& m);                             // one pass; false once ESC ended it
// Records the frame, then shows it by its kind.
void HandleFrame(Monitor& m, const Frame& frame);
void ShutDownMonitor(Monitor& m);
// Start-up, passes until ESC, shutdown; returns the exit code (0).
int RunMonitor(Monitor& m);

}  // namespace dralvo
