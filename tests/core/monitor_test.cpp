// The control loop on fake devices: command line, start-up and shutdown, framing by
// silence, the frame cap, frame kinds, frames kept while the loop is elsewhere, the waits,
// and the keys and clicks that end it.
#include "core/monitor.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "screens/clock_display.h"
#include "support/fakes.h"

namespace dralvo {
namespace {

using testing::FakeMonitor;
using testing::RowText;

TEST(CommandLine, SelectsPortOrUsage) {
  struct Case { std::vector<const char*> args; std::optional<std::uint16_t> base; };
  const Case cases[] = {
      {{}, 0x3F8},       {{"1"}, 0x3F8},      {{"2"}, 0x2F8},    {{"3"}, 0x2E8},
      {{"4"}, 0x3E8},    {{"2", "9"}, 0x2F8}, {{"5"}, {}},       {{"0"}, {}},
      {{"01"}, {}},      {{"COM1"}, {}},      {{"1x"}, {}},      {{""}, {}},
      {{"9", "1"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"dralvo"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const char* a : c.args) shown += std::string("'") + a + "' ";
    EXPECT_EQ(ComBaseFromArguments(static_cast<int>(argv.size()), argv.data()), c.base) << shown;
  }
}

TEST(FrameKinds, ByTheFirstTwoBytes) {
  const std::pair<std::string, FrameKind> cases[] = {
      {"", FrameKind::LogFrame},         {"C", FrameKind::LogFrame},
      {"S", FrameKind::LogFrame},        {"CH", FrameKind::ChannelFrame},
      {"SP", FrameKind::PowerFrame},     {"CH\x01\x02", FrameKind::ChannelFrame},
      {"ch\x01", FrameKind::LogFrame},   {"Sp", FrameKind::LogFrame},
      {" CH", FrameKind::LogFrame},      {"SPCH", FrameKind::PowerFrame},
  };
  for (const auto& [frame, kind] : cases) EXPECT_EQ(ClassifyFrame(frame), kind) << '"' << frame << '"';
}

TEST(StartUp, OpensTheLineThenDrawsAndShowsThePointer) {
  FakeMonitor f;
  f.world.SendSerial(0, "stale");  // waiting before the line is opened
  f.monitor.ComBase = 0x2E8;
  StartMonitor(f.monitor);
  EXPECT_EQ(f.world.opened, (std::vector<std::string>{"SerialOpen 744 3", "SerialSetDivisor 12"}));
  EXPECT_FALSE(f.console.CursorVisible());
  EXPECT_EQ(f.world.shows, std::vector<bool>{true});
  EXPECT_EQ(f.monitor.NextLogRow, 1);
  EXPECT_FALSE(f.serial.DataReady());
}

// The recording's first note quotes the port's path, which the environment gives, escaped:
// a backslash in it is not taken for an escape.
TEST(StartUp, TheRecordingNoteQuotesThePathEscaped) {
  struct Notes final : FrameRecorder {
    void Record(const Frame&) override {}
    void Retry() override {}
    void Note(std::string_view text) override { notes.emplace_back(text); }
    std::string TakeEvent() override { return {}; }
    std::vector<std::string> notes;
  } recorder;
  ::setenv("DRALVO_COM1", "/dev/a\\x1b\x1b", 1);
  FakeMonitor f;
  f.monitor.recorder = &recorder;
  StartMonitor(f.monitor);
  ::unsetenv("DRALVO_COM1");
  EXPECT_EQ(recorder.notes, std::vector<std::string>{"started on COM1 (/dev/a\\x5cx1b\\x1b)"});
}

TEST(ShutDown, ClearsTheScreenShowsTheCursorHidesThePointer) {
  FakeMonitor f;
  f.world.PressKeys(5, "\x1b");
  EXPECT_EQ(RunMonitor(f.monitor), 0);
  for (int y = 1; y <= kRows; ++y)
    for (int x = 1; x <= kColumns; ++x)
      ASSERT_EQ(f.console.At(x, y), (Cell{' ', MakeAttr(7, 0)})) << x << "," << y;
  EXPECT_TRUE(f.console.CursorVisible());
  EXPECT_EQ(f.world.shows.back(), false);
}

// The loop over the line source on the fake timeline: frames end when the line has been
// quiet for 201 ms, whatever the loop was doing meanwhile.
class Framing : public ::testing::Test {
 protected:
  void SetUp() override { StartMonitor(f.monitor); }
  bool LogShows() const { return RowText(f.console, 20, 4, 6) != "   "; }
  std::string LogRow(int row, int width = 12) const { return RowText(f.console, 19 + row, 4, 3 + width); }
  FakeMonitor f;
};

TEST_F(Framing, EndsWhenTheLineWasQuietFor201MsNotBefore) {
  f.world.SendSerial(10, "abc");  // 1 ms apart: the last read at 12 ms
  bool passed_at_the_end = false;
  while (f.world.now < 400) {
    const unsigned long at = f.world.now;
    passed_at_the_end = passed_at_the_end || at == 213;
    ASSERT_TRUE(RunPass(f.monitor));
    ASSERT_EQ(LogShows(), at >= 213) << "after the pass at " << at << " ms";
  }
  EXPECT_TRUE(passed_at_the_end) << "the frame's end woke the loop";
  EXPECT_EQ(RowText(f.console, 20, 4, 6), "abc");
}

TEST_F(Framing, AGapOf200MsKeepsOneFrameAndOf201MsSplits) {
  f.world.SendSerial(10, "a");
  f.world.SendSerial(210, "b");  // 200 ms after "a"
  f.world.SendSerial(1000, "c");
  f.world.SendSerial(1201, "d");  // 201 ms after "c"
  f.RunUntil(2000);
  EXPECT_EQ(LogRow(1, 3), "ab ");
  EXPECT_EQ(LogRow(2, 3), "c  ");
  EXPECT_EQ(LogRow(3, 3), "d  ");
  EXPECT_EQ(f.monitor.NextLogRow, 4);
}

TEST_F(Framing, ALongFrameIsCutTo255Characters) {
  std::string frame;
  for (int i = 0; i < 300; ++i) frame.push_back(static_cast<char>('a' + i % 26));
  f.world.SendSerial(10, frame);
  f.RunUntil(300 + 215);
  // 75 characters on row 20 from column 4, then 76 a row from column 3.
  EXPECT_EQ(RowText(f.console, 20, 4, 78), frame.substr(0, 75));
  EXPECT_EQ(RowText(f.console, 23, 3, 30), frame.substr(227, 28));
  EXPECT_EQ(RowText(f.console, 23, 31, 78), std::string(48, ' '));
}

TEST_F(Framing, FramesOfEveryKindGoToTheirHandler) {
  f.world.SendSerial(10, "C");
  f.world.SendSerial(300, "CH");  // too short for the channel decoder: shows nothing
  f.world.SendSerial(600, "S");
  f.RunUntil(1000);
  EXPECT_EQ(RowText(f.console, 20, 4, 5), "C ");
  EXPECT_EQ(RowText(f.console, 21, 4, 5), "S ");
  EXPECT_EQ(f.monitor.NextLogRow, 3);
}

TEST_F(Framing, AStoppedProcessDoesNotSplitAFrame) {
  // "def" comes 140 ms after "abc" while the process is stopped for 300 ms: it waited in
  // the kernel, so no silence was watched between them.
  f.world.SendSerial(10, "abc");
  f.world.Stop(50, 350);
  f.world.SendSerial(150, "def");
  f.RunUntil(1000);
  EXPECT_EQ(LogRow(1, 7), "abcdef ");
  EXPECT_EQ(f.monitor.NextLogRow, 2);
}

TEST_F(Framing, QuietLineWakesOnceASecondOnTheSecondWithClockAndHint) {
  f.world.time_at_zero = {12, 0, 0, 40};  // the first new second 600 ms in
  ASSERT_TRUE(RunPass(f.monitor));        // the pass at start
  while (f.world.now < 10600) {
    ASSERT_EQ((f.world.now + 400) % 1000, 0u) << "a pass off the second at " << f.world.now;
    const TimeOfDay t = f.clock.ReadClock();
    ASSERT_TRUE(RunPass(f.monitor));
    ASSERT_EQ(RowText(f.console, 1, 71, 78), "12:00:" + TwoDigits(t.second));
  }
  EXPECT_EQ(f.world.waits, 11u);
  EXPECT_EQ(RowText(f.console, 25, 46, 80), "Hint: move mouse cursor over value ");
}

TEST_F(Framing, TheHintFollowsThePointerAtOnce) {
  f.world.MoveMouse(250, 20, 4, 0);  // over "RH:"
  f.RunUntil(250);
  ASSERT_EQ(f.world.now, 250u) << "the pointer's move ends the wait";
  ASSERT_TRUE(RunPass(f.monitor));
  EXPECT_EQ(RowText(f.console, 25, 49, 79), "internal relative humidity in %");
}

// Frames that come while the loop is elsewhere are kept and shown afterwards, each on its
// own and in order; while the help screen is open, nothing is drawn over it.
class KeptFrames : public Framing {
 protected:
  void SendThreeFrames() {
    f.world.SendSerial(200, "frame-A");
    f.world.SendSerial(450, "frame-B");
    f.world.SendSerial(700, "frame-C");  // ends at 907 ms
  }
  void ExpectThreeFramesInOrder() const {
    EXPECT_EQ(LogRow(1, 8), "frame-A ");
    EXPECT_EQ(LogRow(2, 8), "frame-B ");
    EXPECT_EQ(LogRow(3, 8), "frame-C ");
    EXPECT_EQ(f.monitor.NextLogRow, 4);
  }
  // Whether the console holds "frame-" anywhere.
  bool AnyFrameShown() const {
    for (int row = 1; row <= kRows; ++row)
      if (RowText(f.console, row).find("frame-") != std::string::npos) return true;
    return false;
  }
};

// A keyboard that notes, whenever the help loop looks for a key, whether a frame shows.
class WatchingKeyboard : public Keyboard {
 public:
  WatchingKeyboard(Keyboard& inner, std::function<bool()> frame_shown)
      : inner_(inner), frame_shown_(std::move(frame_shown)) {}
  bool KeyWaiting() override {
    ++looks;
    if (frame_shown_()) ++looks_with_frame;
    return inner_.KeyWaiting();
  }
  std::uint8_t ReadKeyByte() override { return inner_.ReadKeyByte(); }
  int looks = 0, looks_with_frame = 0;

 private:
  Keyboard& inner_;
  std::function<bool()> frame_shown_;
};

TEST_F(KeptFrames, FramesDuringTheHelpScreenAreShownInOrderWhenItCloses) {
  WatchingKeyboard keyboard(f.keyboard, [this] { return AnyFrameShown(); });
  Monitor m(Devices{f.console, keyboard, f.mouse, f.serial, f.clock, f.frames});
  StartMonitor(m);
  f.world.PressKeys(100, std::string("\0;", 2));  // F1
  SendThreeFrames();
  f.world.PressKeys(1500, "\x1b");
  while (f.world.now < 1500) ASSERT_TRUE(RunPass(m));
  EXPECT_GT(keyboard.looks, 3);
  EXPECT_EQ(keyboard.looks_with_frame, 0) << "a frame was drawn over the help screen";
  EXPECT_EQ(LogRow(1, 8), "frame-A ");
  EXPECT_EQ(LogRow(2, 8), "frame-B ");
  EXPECT_EQ(LogRow(3, 8), "frame-C ");
  EXPECT_EQ(m.NextLogRow, 4);
}

TEST_F(KeptFrames, FramesDuringAHeldClickAreShownInOrder) {
  f.world.MoveMouse(100, 14, 25, 1);  // "ESC Exit" pressed, released at 1000
  f.world.MoveMouse(1000, 14, 25, 0);
  SendThreeFrames();
  EXPECT_FALSE(f.RunUntil(5000));
  EXPECT_EQ(f.world.now, 1000u);
  ExpectThreeFramesInOrder();
}

TEST_F(KeptFrames, TheNewestFewDozenAreKept) {
  f.world.PressKeys(100, std::string("\0;", 2));
  for (unsigned long i = 0; i < kMaxCompletedFrames + 3; ++i)
    f.world.SendSerial(200 + 300 * i, "frame-" + std::to_string(i));
  const unsigned long closed = 300 * (kMaxCompletedFrames + 4);
  f.world.PressKeys(closed, "\x1b");
  while (f.world.now < closed) ASSERT_TRUE(RunPass(f.monitor));
  // The log's four rows end with the newest four.
  for (int row = 1; row <= 4; ++row) {
    const std::string want = "frame-" + std::to_string(kMaxCompletedFrames - 2 + row);
    EXPECT_EQ(LogRow(row, static_cast<int>(want.size())), want);
  }
}

TEST(Keys, EscAndTheExitFieldEndTheLoopAtTheEndOfThePass) {
  struct Case { const char* name; std::string keys; int click_column; bool ends; };
  const Case cases[] = {
      {"ESC", "\x1b", 0, true},
      {"extended key with code 27", std::string("\0\x1b", 2), 0, true},
      {"other key", "x", 0, false},
      {"click at column 11", "", 11, true},
      {"click at column 18", "", 18, true},
      {"click at column 19", "", 19, false},
      {"click at column 9", "", 9, false},
      {"click at column 10", "", 10, false},
      {"key and click on ESC Exit", "x", 14, true},
  };
  for (const Case& c : cases) {
    FakeMonitor f;
    StartMonitor(f.monitor);
    f.world.PressKeys(10, c.keys);
    if (c.click_column) f.world.Click(10, c.click_column, 25, 3);
    EXPECT_EQ(f.RunUntil(400), !c.ends) << c.name;
  }
}

TEST(Keys, F1WithAClickOnExitEndsWithoutHelp) {
  FakeMonitor f;
  StartMonitor(f.monitor);
  f.world.PressKeys(10, std::string("\0;", 2));
  f.world.Click(10, 12, 25, 3);
  EXPECT_FALSE(f.RunUntil(400));
  EXPECT_EQ(f.world.shows, std::vector<bool>{true}) << "the help screen would hide and show the pointer";
}

}  // namespace
}  // namespace dralvo
