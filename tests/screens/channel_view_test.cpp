// Channel frames on a screen of marker cells: every cell the frame should write is listed
// with its text, and every other cell must still hold its marker.
#include "screens/channel_view.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>
#include "support/case_names.h"
#include "support/constants.h"
#include "support/screen_checks.h"

namespace dralvo {
namespace {

using dralvo::testing::ExpectCells;
using dralvo::testing::ExpectConsoleLeftAs;
using dralvo::testing::Hex;
using dralvo::testing::kDegree;
using dralvo::testing::kMarker;
using dralvo::testing::kWhiteOnBlue;
using dralvo::testing::MarkedConsole;

// "CH" and the given field bytes (position 3 onwards).
std::string Frame(std::initializer_list<int> bytes) {
  // Field byte i of the list, counted from 1, lands at position i + 2, so the first one is the
  // channel and seven of them make a frame of 9 characters. Building from numbers also keeps
  // zeros, at which a string made from a plain literal would end.
  std::string f = "CH";
  for (int b : bytes) f.push_back(static_cast<char>(b));
  return f;
}

// The frame as the loop hands it on: decoded, and shown when it holds fields.
void ShowDecoded(TextConsole& con, const std::string& bytes) {
  // Time 0 will do, since only the channel fields go to the screen. When channel is empty nothing
  // is drawn, and it must not be dereferenced.
  const auto frame = DecodeFrame(bytes, 0);
  if (frame.channel) ShowChannelFrame(con, *frame.channel);
}

// Column and row count from 1, and the text runs to the right from there, one cell for each byte.
struct Text {
  int column, row;
  std::string text;
};

// Checks the listed texts in white on blue and the marker everywhere else.
void ExpectScreen(const TextConsole& con, const std::vector<Text>& expected,
                  const std::string& context) {
  ScreenBuffer want;
  want.fill(kMarker);
  // Cells are stored row by row, so on 80 columns a text at column 38, row 3 starts at index 2 *
  // 80 + 37 = 197.
  for (const Text& t : expected)
    for (std::size_t i = 0; i < t.text.size(); ++i)
      want[(t.row - 1) * kColumns + t.column - 1 + i] =
          Cell{static_cast<std::uint8_t>(t.text[i]), kWhiteOnBlue};
  ExpectCells(con, want, context);
}

struct FramesCase {
  const char* name;
  // All go to one console without clearing in between, so a shorter text leaves the tail of a
  // longer one: 85% followed by 8% reads 8%%.
  std::vector<std::string> frames;  // shown one after another
  // The state after the last frame, including what earlier ones left behind; an empty list means
  // that the whole screen keeps its markers. An external temperature ends in a blank, a room's
  // does not: after 100, an external 99 covers the old C, while 9 is two cells shorter than 100
  // and leaves it.
  std::vector<Text> expected;
};

// GoogleTest finds this function through the namespace of the type and prints the name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const FramesCase& c, std::ostream* os) { *os << c.name; }

class ShowChannelFrameTest : public ::testing::TestWithParam<FramesCase> {};

TEST_P(ShowChannelFrameTest, WritesExactlyTheListedCells) {
  const FramesCase& c = GetParam();
  TextConsole con = MarkedConsole();
  std::string context = std::string(c.name) + ", frames:\n";
  // The context gathers each frame in hex, in the order shown, so a wrong cell can be traced back
  // to the bytes.
  for (const std::string& f : c.frames) {
    ShowDecoded(con, f);
    context += "  " + Hex(f) + "\n";
  }
  ExpectScreen(con, c.expected, context);
}

// Room column 7n + 17 for rooms 1 to 8.
const std::vector<Text> kRoom3Full = {{38, 3, "21 " + kDegree + "C"},
                                      {38, 4, "85%"},
                                      {38, 5, "M"},
                                      {38, 6, "A"},
                                      {38, 7, "1"},
                                      {38, 8, "0"},
                                      {38, 9, "0"},
                                      {38, 10, "1"},
                                      {38, 13, "off  "},
                                      {38, 14, "neut."},
                                      {38, 15, "on   "}};
// What a complete external frame (0, 1, 0, 3, 25, 2, 3, 0) shows.
const std::vector<Text> kExternalFull = {{8, 3, "25 " + kDegree + "C "},
                                         {8, 5, "1"},
                                         {8, 6, "0"},
                                         {8, 7, "1"},
                                         {8, 8, "0"},
                                         {8, 9, "1"},
                                         {8, 10, "0"},
                                         {8, 13, "off  "},
                                         {8, 14, "on   "},
                                         {8, 15, "neut."}};

// A frame under 10 characters draws nothing. In a room frame position 4 is the temperature, 5 the
// humidity, 7 and 8 the modes and 9 the flag in row 7; positions 11 to 13 (lamp, ventilator,
// heater) count only when present. Each of those three feeds two cells, a flag in rows 8 to 10 and
// an override in rows 13 to 15: lamp 2 gives 0 in row 8 and 'off' in row 13. An external frame
// does the same with positions 8 to 10, while 4 to 6 are flags for rows 5 to 7 and 7 is the
// temperature.
INSTANTIATE_TEST_SUITE_P(
    Frames, ShowChannelFrameTest,
    ::testing::Values(
        FramesCase{"external frame of 9 characters", {Frame({0, 1, 1, 1, 20, 1, 1})}, {}},
        FramesCase{"room frame of 9 characters", {Frame({1, 20, 50, 0, 1, 0, 1})}, {}},
        FramesCase{"empty and head-only frames", {"", "CH", Frame({0})}, {}},
        FramesCase{"external frame of 10 characters",
                   {Frame({0, 1, 0, 3, 25, 2, 3, 0})},
                   kExternalFull},
        FramesCase{"external frame: characters past position 10 are ignored",
                   {Frame({0, 1, 0, 3, 25, 2, 3, 0, 1, 1, 1, 1, 1, 255})},
                   kExternalFull},
        FramesCase{"external temperature 255 takes seven cells",
                   {Frame({0, 0, 0, 0, 255, 0, 0, 0})},
                   {{8, 3, "255 " + kDegree + "C "},
                    {8, 5, "0"},
                    {8, 6, "0"},
                    {8, 7, "0"},
                    {8, 8, "0"},
                    {8, 9, "0"},
                    {8, 10, "0"},
                    {8, 13, "neut."},
                    {8, 14, "neut."},
                    {8, 15, "neut."}}},
        FramesCase{"complete room frame; positions 6 and 10 and past 13 are ignored",
                   {Frame({3, 21, 85, 0xAA, 1, 0, 1, 0x55, 2, 0, 3, 7, 7})},
                   kRoom3Full},
        FramesCase{"room 8 temperature 255 and humidity 255 are unsigned",
                   {Frame({8, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255})},
                   {{73, 3, "255 " + kDegree + "C"},
                    {73, 4, "255%"},
                    {73, 5, "D"},
                    {73, 6, "M"},
                    {73, 13, "neut."},
                    {73, 14, "neut."},
                    {73, 15, "neut."}}},
        FramesCase{"room frame of 10 characters shows positions 4 to 9 only",
                   {Frame({1, 128, 0, 9, 0, 1, 3, 9})},
                   {{24, 3, "128 " + kDegree + "C"},
                    {24, 4, "0%"},
                    {24, 5, "H"},
                    {24, 6, "M"},
                    {24, 7, "1"}}},
        FramesCase{"room frame of 11 characters adds the lamp",
                   {Frame({1, 5, 6, 0, 2, 1, 0, 0, 3})},
                   {{24, 3, "5 " + kDegree + "C"},
                    {24, 4, "6%"},
                    {24, 5, "D"},
                    {24, 6, "M"},
                    {24, 7, "0"},
                    {24, 8, "1"},
                    {24, 13, "on   "}}},
        FramesCase{"room frame of 12 characters adds lamp and ventilator",
                   {Frame({2, 5, 6, 0, 1, 0, 0, 0, 3, 2})},
                   {{31, 3, "5 " + kDegree + "C"},
                    {31, 4, "6%"},
                    {31, 5, "M"},
                    {31, 6, "A"},
                    {31, 7, "0"},
                    {31, 8, "1"},
                    {31, 9, "0"},
                    {31, 13, "on   "},
                    {31, 14, "off  "}}},
        FramesCase{"short room frame keeps the older lamp, ventilator and heater cells",
                   {Frame({3, 21, 85, 0, 1, 0, 1, 0, 2, 0, 3}), Frame({3, 7, 8, 0, 0, 1, 0, 0})},
                   {{38, 3, "7 " + kDegree + "CC"},
                    {38, 4, "8%%"},
                    {38, 5, "H"},
                    {38, 6, "M"},
                    {38, 7, "0"},
                    {38, 8, "0"},
                    {38, 9, "0"},
                    {38, 10, "1"},
                    {38, 13, "off  "},
                    {38, 14, "neut."},
                    {38, 15, "on   "}}},
        FramesCase{"channel 9 is ignored", {Frame({9, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1})}, {}},
        FramesCase{"channel 10 is ignored", {Frame({10, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1})}, {}},
        FramesCase{"channel 255 is ignored", {Frame({255, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1})}, {}},
        FramesCase{"room temperature 100 then 99 leaves 99 \xF8"
                   "CC, humidity 99%%",
                   {Frame({5, 100, 100, 0, 0, 0, 0, 0, 0, 0, 0}),
                    Frame({5, 99, 99, 0, 0, 0, 0, 0, 0, 0, 0})},
                   {{52, 3, "99 " + kDegree + "CC"},
                    {52, 4, "99%%"},
                    {52, 5, "H"},
                    {52, 6, "A"},
                    {52, 7, "0"},
                    {52, 8, "0"},
                    {52, 9, "0"},
                    {52, 10, "0"},
                    {52, 13, "neut."},
                    {52, 14, "neut."},
                    {52, 15, "neut."}}},
        FramesCase{"external temperature 100 then 99: the trailing blank covers the C",
                   {Frame({0, 0, 0, 0, 100, 0, 0, 0}), Frame({0, 0, 0, 0, 99, 0, 0, 0})},
                   {{8, 3, "99 " + kDegree + "C  "},
                    {8, 5, "0"},
                    {8, 6, "0"},
                    {8, 7, "0"},
                    {8, 8, "0"},
                    {8, 9, "0"},
                    {8, 10, "0"},
                    {8, 13, "neut."},
                    {8, 14, "neut."},
                    {8, 15, "neut."}}},
        FramesCase{"external temperature 100 then 9 leaves 9 \xF8"
                   "C C",
                   {Frame({0, 0, 0, 0, 100, 0, 0, 0}), Frame({0, 0, 0, 0, 9, 0, 0, 0})},
                   {{8, 3, "9 " + kDegree + "C C "},
                    {8, 5, "0"},
                    {8, 6, "0"},
                    {8, 7, "0"},
                    {8, 8, "0"},
                    {8, 9, "0"},
                    {8, 10, "0"},
                    {8, 13, "neut."},
                    {8, 14, "neut."},
                    {8, 15, "neut."}}},
        FramesCase{"flags above 3 keep the status cell, override shows neut.",
                   {Frame({0, 1, 3, 1, 20, 3, 2, 1}), Frame({0, 4, 255, 128, 20, 4, 5, 255})},
                   {{8, 3, "20 " + kDegree + "C "},
                    {8, 5, "1"},
                    {8, 6, "1"},
                    {8, 7, "1"},
                    {8, 8, "1"},
                    {8, 9, "0"},
                    {8, 10, "1"},
                    {8, 13, "neut."},
                    {8, 14, "neut."},
                    {8, 15, "neut."}}},
        FramesCase{"a frame too short for its kind leaves earlier values",
                   {Frame({3, 21, 85, 0xAA, 1, 0, 1, 0x55, 2, 0, 3}), Frame({3, 1, 1, 1, 1, 1, 1})},
                   kRoom3Full}),
    testing::NameOfCase());

TEST(ShowChannelFrameTest, LeavesWhiteOnBlueAndTheFullScreenWindow) {
  TextConsole con = MarkedConsole();
  // A window in rows 20 to 23 holds none of the channel cells, which lie in rows 3 to 15, so the
  // drawing cannot stay inside it, and a window that was not set back would show in the final
  // check.
  con.SetWindow(3, 20, 78, 23);
  // Eleven field bytes make a complete frame of 13 characters, so the lamp, ventilator and heater
  // are reached as well.
  ShowDecoded(con, Frame({4, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // The numbers are the foreground and background colours left set, white 15 on blue 1.
  ExpectConsoleLeftAs(con, 15, 1);
}

// Each writer over every byte value: the listed values, and the last rule for the rest.
struct WriterCase {
  const char* name;
  // The three numbers are the value, the column and the row, in that order; the call below passes
  // 45 and 9 for the last two.
  std::function<void(TextConsole&, std::uint8_t, std::uint8_t, std::uint8_t)> write;
  std::vector<std::pair<int, std::string>> listed;
  std::string otherwise;  // empty: nothing written
};

TEST(CellWritersTest, EveryValueFollowsItsTable) {
  // A flag cell shows 0 for 0 and 2, 1 for 1 and 3, and writes nothing above 3, so an unknown
  // value keeps the older digit. The override texts are all five characters wide, so a new one
  // covers the old one completely: 'on' after 'neut.' leaves no letters behind.
  const std::vector<WriterCase> cases = {
      {"WriteFlagCell", WriteFlagCell, {{0, "0"}, {1, "1"}, {2, "0"}, {3, "1"}}, ""},
      {"WriteOverrideCell", WriteOverrideCell, {{2, "off  "}, {3, "on   "}}, "neut."},
      {"WriteControlModeCell", WriteControlModeCell, {{0, "A"}}, "M"},
      {"WriteOperationModeCell", WriteOperationModeCell, {{0, "H"}, {1, "M"}}, "D"},
  };
  for (const WriterCase& c : cases) {
    // The counter is an int because a std::uint8_t can never exceed 255 and the loop would not
    // end.
    for (int value = 0; value <= 255; ++value) {
      std::string want = c.otherwise;
      for (const auto& [v, text] : c.listed)
        if (v == value) want = text;
      // With a fresh console for each value, a writer that writes nothing shows as an untouched
      // row and not as text from the value before.
      TextConsole con = MarkedConsole();
      c.write(con, static_cast<std::uint8_t>(value), 45, 9);
      // Only the characters of row 9 are compared here, not the colours or the other rows.
      const std::string row = [&] {
        std::string s;
        for (int x = 1; x <= kColumns; ++x) s.push_back(static_cast<char>(con.At(x, 9).ch));
        return s;
      }();
      // Columns 1 to 44 come before the text. For 'off' with its two blanks the rest is 80 - 44 -
      // 5 = 31 dots; for an empty text it is 36, which makes the whole row dots. This relies on
      // the marker cell holding a dot.
      const std::string expected =
          std::string(44, '.') + want + std::string(kColumns - 44 - want.size(), '.');
      EXPECT_EQ(row, expected) << c.name << "(" << value << ", 45, 9)";
    }
  }
}

}  // namespace
}  // namespace dralvo
