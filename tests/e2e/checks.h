// Checks that end-to-end tests share; the harness itself stays free of GoogleTest so that
// the benchmarks can drive the program with it.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "e2e/harness.h"
#include "recording/record_line.h"
#include "screens/layout.h"

namespace dralvo::e2e {

// The state a shell needs its terminal back in, checked after every orderly exit: the main
// screen, the cursor shown, no mouse reporting, and echo, line editing, signal keys and
// output processing on.
inline void ExpectTerminalGivenBack(const Session& s) {
  EXPECT_FALSE(s.AltScreen());
  EXPECT_TRUE(s.CursorVisible());
  EXPECT_EQ(s.MouseMode(), VTERM_PROP_MOUSE_NONE);
  for (int mode : {1000, 1002, 1003, 1006})
    EXPECT_NE(s.PrivateMode(mode), std::optional<bool>(true)) << "mouse mode " << mode;
  const std::optional<TtyModes> modes = s.Modes();
  ASSERT_TRUE(modes.has_value()) << "the terminal's modes cannot be read";
  EXPECT_TRUE(modes->echo) << "echo";
  EXPECT_TRUE(modes->canonical) << "line editing";
  EXPECT_TRUE(modes->signals) << "signal keys";
  EXPECT_TRUE(modes->output_processing) << "output processing";
}

// The frames a monitor started with DRALVO_RECORD=`dir` has recorded so far. A frame is
// recorded once the monitor has seen the silence that ends it, before it is shown: the
// count growing is the proof that a frame has ended, where the screen shows nothing.
inline std::size_t RecordedFrames(const std::string& dir) {
  std::size_t frames = 0;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);)
      frames += ParseRecordLine(line).frame.has_value();
  }
  return frames;
}

// The log window's rows, one a line, from the column its text starts at.
inline std::string Log(const Session& s) {
  constexpr int kFirst = layout::kLogWindow.x1 + layout::kLogTextColumn - 1;
  std::string log;
  for (int row = layout::kLogWindow.y1; row <= layout::kLogWindow.y2; ++row)
    log += s.Text(row, kFirst, layout::kLogWindow.x2) + "\n";
  return log;
}

// `text` somewhere in the log window.
inline bool LogHas(const Session& s, std::string_view text) {
  return Log(s).find(text) != std::string::npos;
}

// One of the log window's rows begins with `text`.
inline bool LogShows(const Session& s, std::string_view text) {
  const std::string log = "\n" + Log(s);
  return log.find("\n" + std::string(text)) != std::string::npos;
}

}  // namespace dralvo::e2e
