// Channel and power frames sent down the serial line, read back off the terminal.
#include <gtest/gtest.h>

#include <algorithm>

#include <initializer_list>
#include <string>
#include <vector>

#include "e2e/checks.h"
#include "e2e/harness.h"
#include "support/files.h"

namespace dralvo::e2e {
namespace {

std::string Frame(std::string_view kind, std::initializer_list<int> bytes) {
  std::string frame(kind);
  for (int b : bytes) frame += static_cast<char>(b);
  return frame;
}

struct At {
  int column, row;
  std::string text;
};

// The whole screen, glyphs and backgrounds, with the clock's digits and the hint masked,
// and with `mask_log` the log window's rows too.
std::string Picture(const Session& s, bool mask_log = false) {
  std::string out;
  for (int row = 1; row <= 25; ++row) {
    for (int column = 1; column <= 80; ++column) {
      bool clock = row == 1 && column >= 71 && column <= 78;
      bool hint = (row == 25 && column >= 30) || (mask_log && row >= 20 && row <= 23);
      ScreenCell cell = s.Cell(column, row);
      out += clock || hint ? "?" : cell.glyph;
      out += "(" + std::to_string(cell.bg) + ")";
    }
    out += "\n";
  }
  return out;
}

::testing::AssertionResult ShowsAll(Session& s, const std::vector<At>& expected) {
  for (const At& at : expected) {
    if (!s.WaitForText(at.column, at.row, at.text))
      return ::testing::AssertionFailure()
             << "expected \"" << at.text << "\" at (" << at.column << ", " << at.row << ")\n"
             << s.Dump();
  }
  return ::testing::AssertionSuccess();
}

struct ChannelCase {
  std::string name;
  std::string frame;
  std::vector<At> expected;
  // The rows of the channel's error flags that are 1: alarms, white on red, each a note.
  std::vector<int> alarm_rows = {};
  std::vector<std::string> notes = {};
};

void PrintTo(const ChannelCase& c, std::ostream* out) { *out << c.name << ": " << Hex(c.frame); }

class ChannelFrameTest : public testing::TestWithParam<ChannelCase> {};

TEST_P(ChannelFrameTest, ValuesStandInTheChannelsColumn) {
  const ChannelCase& c = GetParam();
  SCOPED_TRACE("frame " + Hex(c.frame));
  Session s;
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  const std::string top = s.Text(1, 1, 69);
  s.SendSerial(c.frame);
  ASSERT_TRUE(ShowsAll(s, c.expected));
  for (const At& at : c.expected) {
    ScreenCell cell = s.Cell(at.column, at.row);
    const bool alarm = std::count(c.alarm_rows.begin(), c.alarm_rows.end(), at.row) > 0;
    EXPECT_EQ(PcColour(cell.bg), alarm ? 4 : 1) << "(" << at.column << ", " << at.row << ")";
  }
  // The frame went to its cells alone: the box and the status bar are untouched.
  EXPECT_EQ(s.Text(1, 1, 69), top);
  EXPECT_EQ(s.Text(4, 8, 16), std::string(9, ' '));
  for (int row : {3, 5, 10, 13, 15}) {
    EXPECT_EQ(s.Text(row, 17, 17), "│") << "row " << row;
    EXPECT_EQ(s.Text(row, 80, 80), "│") << "row " << row;
  }
  EXPECT_EQ(s.Text(25, 1, 18), " F1 Help  ESC Exit");
  // The frame itself is not logged, only the alarms it raised.
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string line = i < c.notes.size() ? " " + c.notes[i] : "";
    EXPECT_EQ(s.Text(20 + static_cast<int>(i), 3, 78), line + std::string(76 - line.size(), ' '));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ChannelFrameTest,
    testing::Values(
        // BE 1, LP 0, HP 1, T 18, T1 on by override, T2 off by override, T3 no override.
        ChannelCase{"External",
                    Frame("CH", {0x00, 0x01, 0x00, 0x01, 0x12, 0x03, 0x02, 0x00}),
                    {{8, 3, "18 °C "},
                     {8, 5, "1"},
                     {8, 6, "0"},
                     {8, 7, "1"},
                     {8, 8, "1"},
                     {8, 9, "0"},
                     {8, 10, "0"},
                     {8, 13, "on   "},
                     {8, 14, "off  "},
                     {8, 15, "neut."}},
                    {5, 7},
                    {"External channel: breaker error", "External channel: high water pressure"}},
        // The last room, next to the right border; positions 6 and 10 are not shown.
        ChannelCase{"Room8",
                    Frame("CH", {0x08, 0x19, 0x50, 0xff, 0x01, 0x00, 0x01, 0x1b, 0x03, 0x02, 0x00}),
                    {{73, 3, "25 °C  │"},
                     {73, 4, "80%    │"},
                     {73, 5, "M"},
                     {73, 6, "A"},
                     {73, 7, "1"},
                     {73, 8, "1"},
                     {73, 9, "0"},
                     {73, 10, "0"},
                     {73, 13, "on     │"},
                     {73, 14, "off    │"},
                     {73, 15, "neut.  │"}},
                    {7},
                    {"Room 8: breaker error"}},
        // Control bytes as values are numbers; a flag of 5 leaves its cell blank.
        ChannelCase{"Room1ControlBytes",
                    Frame("CH", {0x01, 0xff, 0x0a, 0x0d, 0x00, 0xff, 0x00, 0x9b, 0x01, 0x00, 0x05}),
                    {{24, 3, "255 °C "},
                     {24, 4, "10% "},
                     {24, 5, "H"},
                     {24, 6, "M"},
                     {24, 7, "0"},
                     {24, 8, "1"},
                     {24, 9, "0"},
                     {24, 10, " "},
                     {24, 13, "neut."},
                     {24, 14, "neut."},
                     {24, 15, "neut."}}}),
    [](const testing::TestParamInfo<ChannelCase>& param) { return param.param.name; });

// The six blanked value cells lose a longer older text; the flow cell is not blanked.
TEST(PowerFrame, ScaledValuesReplaceTheLastFramesValues) {
  Session s;
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  std::initializer_list<int> lowest = {0x80, 0x00, 0x80, 0x00, 0x80, 0x00, 0x80, 0x00,
                                       0x80, 0x00, 0x80, 0x00, 0x80, 0x00};
  std::initializer_list<int> half = {0x40, 0x00, 0x40, 0x00, 0x40, 0x00, 0x40, 0x00,
                                     0x40, 0x00, 0x40, 0x00, 0x40, 0x00};
  const std::string first = Frame("SP", lowest);
  SCOPED_TRACE("first frame " + Hex(first));
  s.SendSerial(first);
  ASSERT_TRUE(ShowsAll(s, {{9, 17, "-367.71 V"}, {9, 18, "-81.60 A"}, {30, 18, "-30000.92 W"},
                           {46, 17, "-30000.92 VAr"}, {46, 18, "-30000.92 VA"},
                           {30, 17, "-1.0000"}, {67, 17, "-100.00 l/min│"}}));

  const std::string second = Frame("SP", half);
  SCOPED_TRACE("second frame " + Hex(second));
  s.SendSerial(second);
  ASSERT_TRUE(ShowsAll(s, {{9, 17, "183.86 V     "}, {9, 18, "40.80 A      "},
                           {30, 18, "15000.46 W  "}, {46, 17, "15000.46 VAr    "},
                           {46, 18, "15000.46 VA     "}, {30, 17, "0.5000      "},
                           {67, 17, "50.00 l/minin│"}}));
  EXPECT_EQ(s.Text(17, 3, 8), "Urms: ");
  EXPECT_EQ(s.Text(17, 23, 29), "cosFi: ");
  EXPECT_EQ(s.Text(17, 63, 66), "qv: ");
  ScreenCell cell = s.Cell(46, 17);
  EXPECT_EQ(PcColour(cell.bg), 1);
  EXPECT_EQ(PcColour(cell.fg) | (cell.bold ? 8 : 0), 15);
  EXPECT_EQ(s.Text(20, 3, 78), std::string(76, ' ')) << "a power frame is not logged";
}

struct UnshownCase {
  std::string name;
  std::string frame;
};

// Frames that their decoder ignores: no channel column for 9 and up, and frames too short.
TEST(Frames, IgnoredFramesChangeNothing) {
  const UnshownCase cases[] = {
      {"channel 9", Frame("CH", {0x09, 0x63, 0x63, 0x00, 0x01, 0x00, 0x01, 0x00, 0x03, 0x02,
                                 0x00})},
      {"channel 200", Frame("CH", {0xc8, 0x63, 0x63, 0x00, 0x01, 0x00, 0x01, 0x00, 0x03,
                                   0x02, 0x00})},
      {"channel frame of 9 characters",
       Frame("CH", {0x00, 0x01, 0x01, 0x01, 0x12, 0x03, 0x03})},
      {"power frame of 15 characters",
       Frame("SP", {0x40, 0x00, 0x40, 0x00, 0x40, 0x00, 0x40, 0x00, 0x40, 0x00, 0x40, 0x00,
                    0x40})},
  };
  // Recorded, the frames show when they have ended.
  const dralvo::testing::TempDir records("dralvo-e2e-frames");
  Options options;
  options.env["DRALVO_RECORD"] = records.path();
  Session s(options);
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  const std::string before = Picture(s, true);
  // Frames are handled in order: a log line sent after the frame has ended shows that the
  // frame has been handled.
  int marker = 0;
  for (const UnshownCase& c : cases) {
    SCOPED_TRACE(c.name + ": " + Hex(c.frame));
    s.SendSerial(c.frame);
    const std::size_t recorded = static_cast<std::size_t>(2 * marker + 1);
    ASSERT_TRUE(s.WaitFor([&] { return RecordedFrames(records.path()) == recorded; }))
        << "the frame never ended alone";
    const std::string text = "handled " + std::to_string(++marker);
    s.SendSerial(text);
    ASSERT_TRUE(s.WaitFor([&] {
      for (int row = 20; row <= 23; ++row)
        if (s.Text(row, 4, 3 + static_cast<int>(text.size())) == text) return true;
      return false;
    })) << s.Dump();
    EXPECT_EQ(Picture(s, true), before) << s.Dump();
  }
}

}  // namespace
}  // namespace dralvo::e2e
