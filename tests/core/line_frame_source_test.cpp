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

// Log row 1 is screen row 20, and columns 4 to 78 are 75 characters. Padded fills to that same
// width, so a comparison also proves the rest of the row blank.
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
  // The frame ends only after its silence of 201 ms, well after both notes, hence the third row.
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
  // A source that took its own construction for time zero would report arrivals 40 ms off.
  world.Advance(40);  // the clocks are mapped at construction
  LineFrameSource source(serial, clock);
  world.source = &source;
  serial.SerialOpen(0x3F8, 3);
  world.SendSerial(100, "CH", 0);
  // 50 ms after the first chunk, so still the same frame, and the arrival stays that of the first
  // chunk.
  world.SendSerial(150, "\x01\x02", 0);
  world.RunTo(1000);
  const auto frame = source.TakeFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->bytes, "CH\x01\x02");
  EXPECT_EQ(frame->arrival_ms, FakeWorld::kWallAtZero + 100);
  EXPECT_FALSE(source.TakeFrame());
  // The deadline for the frame's end must be gone once the frame is complete; what may remain is
  // due no earlier than 60 s, here in nanoseconds.
  EXPECT_FALSE(source.ServiceDeadlineNs() && *source.ServiceDeadlineNs() < 60000000000ull)
      << "nothing due but the no-frame note";
}

// A frame's first byte wakes the wait; the rest is read at the pace, in a few chunks, until
// a read finds the line empty or brings less than a pace holds; the silence that ends the
// frame counts from its last byte's arrival, as the line's speed dates it, not from the read
// that took it.
TEST(LineSource, AFramesBytesAreReadAtThePaceNotOneByOne) {
  static_assert(LineFrameSource::kReadPaceNs == 4'000'000, "the table's times are a 4 ms pace");
  struct Case {
    const char* name;
    std::size_t length;       // bytes a millisecond apart from 100 ms
    unsigned long polled_at;  // the line handed back to the wait
  };
  const Case cases[] = {
      // Reads at 100 (1 byte), 104, 108, 112 (4 each), 116 (none).
      {"the line found empty", 13, 116},
      // The read at 116 brings 1 byte, less than a pace holds: it came at 113.
      {"a read short of a pace", 14, 116},
      // The read at 112 brings 3 bytes (109-111), which came at 111.
      {"a read of a pace's worth, then the line found empty", 12, 116},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld world;
    testing::FakeSerial serial(world);
    testing::FakeSourceClock clock(world);
    LineFrameSource source(serial, clock);
    world.source = &source;
    serial.SerialOpen(0x3F8, 3);
    std::string frame = "CH";
    while (frame.size() < c.length) frame.push_back(static_cast<char>(frame.size()));
    const unsigned long last_byte = world.SendSerial(100, frame);
    world.RunTo(101);
    EXPECT_EQ(world.services, 1u) << "woken by the first byte";
    EXPECT_EQ(source.WaitFd(), -1) << "the line is not polled between the paced reads";
    EXPECT_EQ(source.ServiceDeadlineNs(), 104 * 1000000ull);
    world.RunTo(c.polled_at - 1);
    EXPECT_EQ(source.WaitFd(), -1);
    world.RunTo(c.polled_at);
    EXPECT_EQ(world.services, 5u) << "a read at 100 and every 4 ms to " << c.polled_at;
    EXPECT_GE(source.WaitFd(), 0);
    EXPECT_EQ(source.ServiceDeadlineNs(), (last_byte + 201) * 1000000ull);
    world.RunTo(last_byte + 200);
    EXPECT_FALSE(source.TakeFrame());
    world.RunTo(last_byte + 201);
    const auto got = source.TakeFrame();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, frame);
    EXPECT_EQ(got->arrival_ms, FakeWorld::kWallAtZero + 100);
    EXPECT_EQ(world.services, 6u);
  }
}

// A paced read held up (the process stopped) may have missed a pause between bytes: its
// chunk is dated by the read, so the frame cannot end before 201 ms after its last byte.
TEST(LineSource, AHeldUpPacedReadIsDatedByTheRead) {
  FakeWorld world;
  testing::FakeSerial serial(world);
  testing::FakeSourceClock clock(world);
  LineFrameSource source(serial, clock);
  world.source = &source;
  serial.SerialOpen(0x3F8, 3);
  world.SendSerial(100, "ab");
  world.SendSerial(118, "c");  // a pause within the frame
  world.Stop(101, 120);        // the paced read at 104 comes at 120
  world.RunTo(120);
  EXPECT_EQ(world.services, 2u);
  EXPECT_EQ(source.ServiceDeadlineNs(), 321 * 1000000ull) << "from the read at 120";
  world.RunTo(320);
  EXPECT_FALSE(source.TakeFrame());
  world.RunTo(321);
  const auto got = source.TakeFrame();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, "abc");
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

  // The frame at 130 s is logged before the note of its return and starts a new count: the next
  // note is due at 190 s and names 08:02:10, the time of this frame.
  f.world.SendSerial(130000, "x");
  f.RunUntil(131000);
  EXPECT_EQ(LogRow(f, 2), Padded("x"));
  EXPECT_EQ(LogRow(f, 3), Padded("Frames again"));
  f.RunUntil(189900);
  EXPECT_EQ(LogRow(f, 4), Padded(""));
  f.RunUntil(191000);
  EXPECT_EQ(LogRow(f, 4), Padded("No frame from the controller since 08:02:10"));
}

// The count starts afresh when the line returns at 100 s, so the note is due at 160 s, not at 65
// s. Carrying over the 5 s of silence before the loss would bring it at 155 s and fail the check
// at 159 s. The note still names the last frame's time, 08:00:05.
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
