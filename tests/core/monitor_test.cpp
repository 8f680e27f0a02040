// The control loop on fake devices: command line, start-up and shutdown, framing by
// silence, the frame cap, frame kinds, and the keys and clicks that end it.
#include "core/monitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  EXPECT_FALSE(f.serial.SerialDataReady());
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

// Runs single passes and records, after each, the time and whether row 20 shows text.
class Framing : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    f.monitor.batch_quiet_passes = GetParam();
    StartMonitor(f.monitor);
  }
  bool LogShows() const { return RowText(f.console, 20, 4, 6) != "   "; }
  FakeMonitor f;
};

TEST_P(Framing, EndsAfter201QuietPassesNotAfter200) {
  f.world.SendSerial(0, "abc");  // read in the passes at 0, 1 and 2 ms
  // Quiet passes run from 3 ms; the 200th ends at 203 ms, the 201st at 204 ms.
  while (f.world.now < 300) {
    ASSERT_TRUE(RunPass(f.monitor));
    ASSERT_EQ(LogShows(), f.world.now >= 204) << "after the pass ending at " << f.world.now << " ms";
  }
  EXPECT_EQ(RowText(f.console, 20, 4, 6), "abc");
}

TEST_P(Framing, AGapOf200PassesKeepsOneFrame) {
  f.world.SendSerial(0, "a");
  f.world.SendSerial(201, "b");  // 200 quiet passes (1 to 200) before it
  f.RunUntil(500);
  EXPECT_EQ(RowText(f.console, 20, 4, 6), "ab ");
  EXPECT_EQ(f.monitor.NextLogRow, 2);
}

TEST_P(Framing, ALongFrameIsCutTo255Characters) {
  std::string frame;
  for (int i = 0; i < 300; ++i) frame.push_back(static_cast<char>('a' + i % 26));
  f.world.SendSerial(0, frame);
  f.RunUntil(300 + 205);
  // 75 characters on row 20 from column 4, then 76 a row from column 3.
  EXPECT_EQ(RowText(f.console, 20, 4, 78), frame.substr(0, 75));
  EXPECT_EQ(RowText(f.console, 23, 3, 30), frame.substr(227, 28));
  EXPECT_EQ(RowText(f.console, 23, 31, 78), std::string(48, ' '));
}

TEST_P(Framing, FramesOfEveryKindGoToTheirHandler) {
  f.world.SendSerial(0, "C");
  f.world.SendSerial(300, "CH");  // too short for the channel decoder: shows nothing
  f.world.SendSerial(600, "S");
  f.RunUntil(1000);
  EXPECT_EQ(RowText(f.console, 20, 4, 5), "C ");
  EXPECT_EQ(RowText(f.console, 21, 4, 5), "S ");
  EXPECT_EQ(f.monitor.NextLogRow, 3);
}

TEST_P(Framing, QuietLineStillRefreshesTheHint) {
  f.RunUntil(250);
  EXPECT_EQ(RowText(f.console, 25, 46, 80), "Hint: move mouse cursor over value ");
}

INSTANTIATE_TEST_SUITE_P(Loop, Framing, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? "Batched" : "Literal"; });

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
