// Frames and notes from the serial line through the line source and the control loop: the
// line's own notes, the frames' arrival times, and the note for a controller gone silent.
#include "core/line_frame_source.h"

#include <gtest/gtest.h>

#include <string>

#include "core/monitor.h"
#include "support/fakes.h"
#include "support/hex.h"

namespace dralvo {
namespace {

using testing::FakeMonitor;
using testing::FakeWorld;
using testing::RowText;

std::string LogRow(const FakeMonitor& f, int row) { return RowText(f.console, 19 + row, 4, 78); }
std::string Padded(std::string text) {
  text.resize(75, ' ');
  return text;
}

TEST(LineSource, TheLinesNotesGoToTheLogEachOnceInOrder) {
  FakeMonitor f;
  StartMonitor(f.monitor);
  SerialLineEvent lost, back;
  lost.port = back.port = 1;
  lost.path = back.path = "/dev/ttyUSB0";
  back.kind = SerialLineEvent::Kind::kBack;
  f.world.line_events = {{5, lost}, {5, back}};
  f.world.SendSerial(10, "log");
  f.RunUntil(3000);
  EXPECT_EQ(LogRow(f, 1), Padded("COM1 (/dev/ttyUSB0) lost: device gone; retrying"));
  EXPECT_EQ(LogRow(f, 2), Padded("COM1 back"));
  EXPECT_EQ(LogRow(f, 3), Padded("log"));
  EXPECT_EQ(f.monitor.NextLogRow, 4);
}

TEST(LineSource, AFrameArrivesWhenItsFirstChunkIsRead) {
  FakeWorld world;
  testing::FakeSerial serial(world);
  testing::FakeSourceClock clock(world);
  world.Advance(40);  // the clocks are mapped at construction
  LineFrameSource source(serial, clock);
  world.source = &source;
  serial.SerialOpen(0x3F8, 3);
  world.SendSerial(100, "CH", 0);
  world.SendSerial(150, "\x01\x02", 0);
  world.RunTo(1000);
  const auto frame = source.TakeFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->bytes, "CH\x01\x02");
  EXPECT_EQ(frame->arrival_ms, FakeWorld::kWallAtZero + 100);
  EXPECT_FALSE(source.TakeFrame());
  EXPECT_FALSE(source.ServiceDeadlineNs() && *source.ServiceDeadlineNs() < 60000000000ull)
      << "nothing due but the no-frame note";
}

TEST(LineSource, ASilentControllerIsNotedOnceAndItsReturnToo) {
  FakeMonitor f;
  f.world.time_at_zero = {8, 0, 0, 0};
  StartMonitor(f.monitor);
  f.RunUntil(59900);
  EXPECT_EQ(LogRow(f, 1), Padded("")) << "not before 60 s";
  f.RunUntil(130000);
  EXPECT_EQ(LogRow(f, 1), Padded("No frame from the controller since 08:00:00"));
  EXPECT_EQ(LogRow(f, 2), Padded("")) << "said once";

  f.world.SendSerial(130000, "x");
  f.RunUntil(131000);
  EXPECT_EQ(LogRow(f, 2), Padded("x"));
  EXPECT_EQ(LogRow(f, 3), Padded("Frames again"));
  f.RunUntil(189900);
  EXPECT_EQ(LogRow(f, 4), Padded(""));
  f.RunUntil(191000);
  EXPECT_EQ(LogRow(f, 4), Padded("No frame from the controller since 08:02:10"));
}

TEST(LineSource, ALostLineCountsNoSilence) {
  FakeMonitor f;
  f.world.time_at_zero = {8, 0, 0, 0};
  StartMonitor(f.monitor);
  f.world.SendSerial(5000, "x");
  f.RunUntil(10000);
  f.world.line_lost = true;  // unplugged from 10 s to 100 s
  f.RunUntil(100000);
  EXPECT_EQ(LogRow(f, 2), Padded("")) << "the line was not open";
  f.world.line_lost = false;
  f.RunUntil(159000);
  EXPECT_EQ(LogRow(f, 2), Padded(""));
  f.RunUntil(161000);
  EXPECT_EQ(LogRow(f, 2), Padded("No frame from the controller since 08:00:05"));
}

// The help screen holds the frames and the notes back; they come in the order they came.
TEST(LineSource, NotesKeepTheirPlaceAmongTheFramesAcrossTheHelpScreen) {
  FakeMonitor f;
  StartMonitor(f.monitor);
  SerialLineEvent lost, back;
  lost.port = back.port = 1;
  lost.path = back.path = "/dev/ttyUSB0";
  back.kind = SerialLineEvent::Kind::kBack;
  f.world.PressKeys(100, std::string("\0;", 2));  // F1
  f.world.SendSerial(500, "frame-A");
  f.world.line_events = {{1000, lost}, {1500, back}};
  f.world.SendSerial(2000, "frame-B");
  f.world.PressKeys(3000, "\x1b");  // closes the help
  ASSERT_TRUE(f.RunUntil(4000));
  EXPECT_EQ(LogRow(f, 1), Padded("frame-A"));
  EXPECT_EQ(LogRow(f, 2), Padded("COM1 (/dev/ttyUSB0) lost: device gone; retrying"));
  EXPECT_EQ(LogRow(f, 3), Padded("COM1 back"));
  EXPECT_EQ(LogRow(f, 4), Padded("frame-B"));
}

// NTP setting the clock at a farm PC's boot, or a hand setting it back: the times of the
// frames after show the step, the ages never do.
TEST(LineSource, AWallClockStepShowsInTheNextFramesTimeAndNeverInAnAge) {
  FakeMonitor f;
  StartMonitor(f.monitor);
  const std::string room5 = testing::Bytes({'C', 'H', 5, 21, 88, 0, 1, 0, 0, 0, 1, 3, 0});
  const std::string room6 = testing::Bytes({'C', 'H', 6, 21, 88, 0, 1, 0, 0, 0, 1, 3, 0});
  for (unsigned long t = 1000; t < 700000; t += 3000) {
    f.world.SendSerial(t, room6);
    if (t < 100000) f.world.SendSerial(t + 500, room5);
  }
  f.RunUntil(30000);
  const std::int64_t before = f.monitor.state.Slot(5).frame.arrival_ms;
  f.world.wall_step_ms = 10 * 60 * 1000;  // ten minutes ahead
  f.RunUntil(40000);
  EXPECT_FALSE(f.monitor.state.Stale(5)) << "fed every 3 s";
  EXPECT_GE(f.monitor.state.Slot(5).frame.arrival_ms, before + 10 * 60 * 1000)
      << "the next frame's time shows the step";
  EXPECT_EQ(LogRow(f, 1), Padded(""));

  f.world.wall_step_ms = -3600 * 1000;  // an hour back; room 5 falls silent at 100 s
  f.RunUntil(400000);
  EXPECT_FALSE(f.monitor.state.Stale(6));
  EXPECT_TRUE(f.monitor.state.Stale(5)) << "silent for five minutes by the monotonic clock";
  EXPECT_EQ(LogRow(f, 1), Padded("Room 5: no frame since 11:01:37"));
}

}  // namespace
}  // namespace dralvo
