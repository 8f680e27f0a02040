// The bridge's copy of the screen: the same cells as the monitor's for the same frames and
// notes, given when they changed at most every quarter second, and the line's events in
// the monitor's words.
#include "core/screen_copy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/line_notes.h"
#include "screens/layout.h"
#include "screens/log_window.h"
#include "support/fakes.h"
#include "support/hex.h"

namespace dralvo {
namespace {

using testing::Bytes;
using testing::FakeMonitor;
using testing::RowText;

const std::vector<std::string> kFrames = {
    Bytes({'C', 'H', 0, 11, 0, 0, 0, 0, 1, 0, 0}),
    Bytes({'C', 'H', 3, 21, 88, 0, 1, 0, 0, 0, 1, 3, 0}),
    Bytes({'C', 'H', 8, 0xF6, 40, 1, 0, 1, 2, 3, 1, 1, 1}),
    Bytes({'S', 'P', 0x40, 0, 0x10, 0, 0x20, 0, 0, 0x10, 0x20, 0x10, 0x7F, 0xFF, 0x01, 0x00}),
    "Controller started", "Room 3: lamp on", "Room 8: heater off",
    "Water tube 1 opened", "Room 2: \x1b[31m not a sequence",  // more than the log's four rows
};

TEST(ScreenCopy, ShowsWhatTheMonitorShowsForTheSameFramesAndNotes) {
  FakeMonitor f;
  StartMonitor(f.monitor);
  ASSERT_TRUE(f.RunUntil(1));  // a pass: the clock and the hint drawn
  ScreenCopy copy;
  for (const std::string& bytes : kFrames) {
    HandleFrame(f.monitor, DecodeFrame(bytes, 0));
    copy.Show(DecodeFrame(bytes, 0));
  }
  AddLogLine(f.console, f.monitor.NextLogRow, "COM1 back");
  FarmEvent back;
  back.text = "COM1 back";
  copy.Tell(back);
  for (int row = 1; row <= kRows; ++row) {
    for (int column = 1; column <= kColumns; ++column) {
      const bool clock_digit = row == layout::kClockRow && column >= layout::kClockColumns[0] &&
                               column <= layout::kClockColumns[2] + 1 &&
                               f.console.At(column, row).ch != ':';
      if (clock_digit) continue;  // the page's own
      EXPECT_EQ(copy.console().At(column, row), f.console.At(column, row))
          << "(" << column << ", " << row << ")";
    }
  }
  EXPECT_EQ(RowText(copy.console(), 1, 70, 79), " HH:MM:SS ");
}

TEST(ScreenCopy, GivesItsCellsWhenTheyChangedAtMostEveryQuarterSecond) {
  constexpr std::uint64_t kMs = 1000000;
  ScreenCopy copy;
  EXPECT_EQ(copy.DueNs(), std::optional<std::uint64_t>(0));
  ASSERT_TRUE(copy.Take(1000 * kMs));  // the empty screen, at once
  EXPECT_FALSE(copy.Take(1001 * kMs)) << "nothing changed";
  EXPECT_EQ(copy.DueNs(), std::nullopt);

  copy.Show(DecodeFrame(kFrames[1], 0));
  EXPECT_FALSE(copy.Take(1100 * kMs)) << "too soon after the last";
  EXPECT_EQ(copy.DueNs(), std::optional<std::uint64_t>(1250 * kMs));
  copy.Show(DecodeFrame(kFrames[2], 0));  // more in the meantime: one screen for both
  const std::optional<ScreenBuffer> cells = copy.Take(1250 * kMs);
  ASSERT_TRUE(cells);
  EXPECT_EQ(*cells, copy.console().Cells());
  // The same frame again draws the same cells: nothing to give.
  copy.Show(DecodeFrame(kFrames[2], 0));
  EXPECT_EQ(copy.DueNs(), std::nullopt);
  EXPECT_FALSE(copy.Take(5000 * kMs));
}

TEST(ScreenCopy, TellsTheEventsInTheMonitorsWords) {
  ScreenCopy copy;
  SerialLineEvent lost;
  lost.port = 1;
  lost.path = "/dev/ttyUSB0";
  FarmEvent line;
  line.kind = FarmEventKind::kLine;
  line.line = lost;
  FarmEvent note;
  note.text = "No frame from the controller since 12:00:00";  // the source's own
  FarmEvent alarm;
  alarm.kind = FarmEventKind::kAlarmRaised;
  alarm.alarm = Alarm{AlarmKind::kBreaker, 3, 1, std::nullopt, 0};
  for (const FarmEvent& e : {line, note, alarm}) copy.Tell(e);
  const auto row = [&](int n) { return RowText(copy.console(), layout::kLogWindow.y1 + n - 1, 4, 60); };
  EXPECT_EQ(row(1).substr(0, SerialLogNote(lost).size()), SerialLogNote(lost));
  EXPECT_EQ(row(2).substr(0, 43), "No frame from the controller since 12:00:00");
  EXPECT_EQ(row(3).substr(0, 21), "Room 3: breaker error");
}

}  // namespace
}  // namespace dralvo
