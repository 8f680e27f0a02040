// Power frames: the seven values in their cells, checked against literal texts for the
// edge values and against exact rational arithmetic for every raw value.
#include "screens/meter_view.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "protocol/scaling.h"
#include "screens/tables.h"
#include "support/constants.h"
#include "support/screen_checks.h"

namespace dralvo {
namespace {

using dralvo::testing::ExpectCells;
using dralvo::testing::ExpectConsoleLeftAs;
using dralvo::testing::Hex;
using dralvo::testing::kMarker;
using dralvo::testing::kWhiteOnBlue;
using dralvo::testing::MarkedConsole;

// "SP" and the seven raw values in frame order, high byte first.
std::string Frame(const std::array<int, 7>& raws) {
  // The result has 2 + 7 * 2 = 16 characters, the length that the tests for short and long frames
  // refer to.
  std::string f = "SP";
  for (int raw : raws) {
    // The conversion to unsigned gives the two's complement bits, so -1 is sent as FF FF and
    // -32768 as 80 00.
    const auto u = static_cast<std::uint16_t>(raw);
    f.push_back(static_cast<char>(u >> 8));
    f.push_back(static_cast<char>(u & 0xFF));
  }
  return f;
}

// The frame as the loop hands it on: decoded, and shown when it holds fields.
void ShowDecoded(TextConsole& con, const std::string& bytes) {
  const auto frame = DecodeFrame(bytes, 0);
  // A frame that was decoded without power values draws nothing, which the test with 15 characters
  // relies on.
  if (frame.power) ShowPowerFrame(con, *frame.power);
}

// Where each value of the frame lands, in frame order. The first six are blanked up to
// the right edge of their window before they are written; the flow cell is not.
struct Field {
  const char* name;
  int column, row, window_right;
  // Tells what must follow the text: a blank where the window was cleared, otherwise whatever the
  // cell held before.
  bool blanked;
};
// The index is the position in the frame, not on the screen: the power factor comes sixth but
// stands on the upper row. The raw values, the expected texts and the exact scales below use the
// same index, so the order must stay the same in all of them.
constexpr std::array<Field, 7> kFields = {{
    {"voltage", 9, 17, 21, true},
    {"current", 9, 18, 21, true},
    {"active power", 30, 18, 41, true},
    {"reactive power", 46, 17, 61, true},
    {"apparent power", 46, 18, 61, true},
    {"power factor", 30, 17, 41, true},
    {"flow", 67, 17, 80, false},
}};

// Both end columns are included.
std::string Cells(const TextConsole& con, int row, int from, int to) {
  std::string s;
  for (int x = from; x <= to; ++x) s.push_back(static_cast<char>(con.At(x, row).ch));
  return s;
}

// The three windows of the electrical values hold white on blue blanks around their texts,
// the flow text stands on its own, and every other cell keeps its marker.
void ExpectValues(const TextConsole& con, const std::array<std::string, 7>& texts,
                  const std::string& context) {
  // The expected screen is built in layers, markers first, then the blanked windows, then the
  // texts. In another order the blanks would wipe out the texts.
  ScreenBuffer want;
  want.fill(kMarker);
  // Turns a position counted from 1 into an index: column 9 on row 17 is 16 * 80 + 8 = 1288.
  auto at = [&](int column, int row) -> Cell& { return want[(row - 1) * kColumns + column - 1]; };
  for (int row = 17; row <= 18; ++row)
    for (auto [from, to] : {std::pair{9, 21}, std::pair{30, 41}, std::pair{46, 61}})
      for (int x = from; x <= to; ++x) at(x, row) = Cell{' ', kWhiteOnBlue};
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    const Field& f = kFields[i];
    for (std::size_t k = 0; k < texts[i].size(); ++k)
      at(f.column + static_cast<int>(k), f.row) =
          Cell{static_cast<std::uint8_t>(texts[i][k]), kWhiteOnBlue};
    // The full comparison below covers these cells as well; this check puts the name of the field
    // into the message.
    EXPECT_EQ(Cells(con, f.row, f.column, f.window_right).substr(0, texts[i].size()), texts[i])
        << context << f.name;
  }
  ExpectCells(con, want, context);
}

struct EdgeCase {
  const char* name;
  std::array<int, 7> raws;  // frame order
  std::array<std::string, 7> texts;
};

// GoogleTest finds this function by the argument's type and prints the name in place of the raw
// bytes of the struct.
void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

// The parameterised tests run under the prefix EdgeValues/, so the plain tests below can use the
// same suite name.
class ShowPowerFrameTest : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(ShowPowerFrameTest, ShowsEachValueScaledInItsCell) {
  const EdgeCase& c = GetParam();
  TextConsole con = MarkedConsole();
  const std::string frame = Frame(c.raws);
  ShowDecoded(con, frame);
  ExpectValues(con, c.texts, "frame " + Hex(frame) + ": ");
}

// The texts show the rounding and the sign at the ends of the range. -32768 lies one step beyond
// full scale: 367.7 * 32768 / 32767 is 367.711, shown as -367.71 V. A raw -1 keeps its minus even
// where the digits round to zero. The last case mixes different values, so a field read from the
// wrong place would show.
INSTANTIATE_TEST_SUITE_P(
    EdgeValues, ShowPowerFrameTest,
    ::testing::Values(
        EdgeCase{"Zero",
                 {0, 0, 0, 0, 0, 0, 0},
                 {"0.00 V", "0.00 A", "0.00 W", "0.00 VAr", "0.00 VA", "0.0000", "0.00 l/min"}},
        EdgeCase{"FullScale",
                 {32767, 32767, 32767, 32767, 32767, 32767, 32767},
                 {"367.70 V", "81.60 A", "30000.00 W", "30000.00 VAr", "30000.00 VA", "1.0000",
                  "100.00 l/min"}},
        EdgeCase{"MostNegative",
                 {-32768, -32768, -32768, -32768, -32768, -32768, -32768},
                 {"-367.71 V", "-81.60 A", "-30000.92 W", "-30000.92 VAr", "-30000.92 VA",
                  "-1.0000", "-100.00 l/min"}},
        EdgeCase{
            "MinusOneKeepsTheSign",
            {-1, -1, -1, -1, -1, -1, -1},
            {"-0.01 V", "-0.00 A", "-0.92 W", "-0.92 VAr", "-0.92 VA", "-0.0000", "-0.00 l/min"}},
        EdgeCase{"One",
                 {1, 1, 1, 1, 1, 1, 1},
                 {"0.01 V", "0.00 A", "0.92 W", "0.92 VAr", "0.92 VA", "0.0000", "0.00 l/min"}},
        EdgeCase{"Half",
                 {16384, 16384, 16384, 16384, 16384, 16384, 16384},
                 {"183.86 V", "40.80 A", "15000.46 W", "15000.46 VAr", "15000.46 VA", "0.5000",
                  "50.00 l/min"}},
        EdgeCase{"EachValueFromItsOwnPositions",
                 {32767, 16384, -1, 1, -32768, 16384, -32768},
                 {"367.70 V", "40.80 A", "-0.92 W", "0.92 VAr", "-30000.92 VA", "0.5000",
                  "-100.00 l/min"}}),
    [](const ::testing::TestParamInfo<EdgeCase>& case_info) {
      // The name becomes part of the test's name, so it must be unique and made of letters and
      // digits, without spaces.
      return std::string(case_info.param.name);
    });

TEST(ShowPowerFrameTest, FrameOf15CharactersChangesNothing) {
  TextConsole con = MarkedConsole();
  const ScreenBuffer before = con.Cells();
  // Cutting at 15 removes only the low byte of the last value, so the frame is one character too
  // short.
  const std::string frame = Frame({1, 1, 1, 1, 1, 1, 1}).substr(0, 15);
  ShowDecoded(con, frame);
  EXPECT_TRUE(con.Cells() == before) << Hex(frame);
}

TEST(ShowPowerFrameTest, CharactersPast16AreIgnored) {
  TextConsole con = MarkedConsole();
  const std::string frame = Frame({0, 0, 0, 0, 0, 0, 0}) + "\x7F\xFF\x80";
  ShowDecoded(con, frame);
  ExpectValues(con, {"0.00 V", "0.00 A", "0.00 W", "0.00 VAr", "0.00 VA", "0.0000", "0.00 l/min"},
               "frame " + Hex(frame) + ": ");
}

TEST(ShowPowerFrameTest, NewValuesReplaceOldOnesButTheFlowCellIsOnlyWrittenOver) {
  TextConsole con = MarkedConsole();
  // The first frame leaves long texts behind. Its flow value, "100.00 l/min", takes columns 67 to
  // 78.
  ShowDecoded(con, Frame({-32768, -32768, -32768, -32768, -32768, -32768, 32767}));
  ShowDecoded(con, Frame({1, 1, 1, 1, 1, 1, 1638}));  // 1638 * 100 / 32767 = 4.999...
  EXPECT_EQ(Cells(con, 17, 9, 21), "0.01 V       ");
  EXPECT_EQ(Cells(con, 18, 46, 61), "0.92 VA         ");
  EXPECT_EQ(Cells(con, 17, 30, 41), "0.0000      ");
  // The new text has 10 characters and ends in column 76. The "in" of the old text stays in
  // columns 77 and 78, and the markers in 79 and 80.
  EXPECT_EQ(Cells(con, 17, 67, 80), "5.00 l/minin..");
}

TEST(ShowPowerFrameTest, LeavesWhiteOnBlueAndTheFullScreenWindow) {
  TextConsole con = MarkedConsole();
  // This window covers rows 20 to 23 only, so the values on rows 17 and 18 can be reached only
  // after ShowPowerFrame has set windows of its own.
  con.SetWindow(3, 20, 78, 23);
  ShowDecoded(con, Frame({1, 2, 3, 4, 5, 6, 7}));
  ExpectConsoleLeftAs(con, 15, 1);
}

// Exact value numerator * raw / denominator, rounded to `decimals` places with halves away
// from zero, the sign taken from raw.
std::string ExactText(std::int64_t raw, std::int64_t numerator, std::int64_t denominator,
                      int decimals) {
  // __extension__ keeps a pedantic build from complaining about the non-standard 128-bit type.
  __extension__ typedef __int128 Int128;
  Int128 scaled = static_cast<Int128>(raw < 0 ? -raw : raw) * numerator;
  for (int i = 0; i < decimals; ++i) scaled *= 10;
  // Adds half a unit before the integer division, so halves go up; the sign was taken off above,
  // which makes that away from zero. Raw 1 as a voltage gives scaled = 367700 and denominator =
  // 327670, so 1063070 / 655340 = 1.
  Int128 rounded = (2 * scaled + denominator) / (2 * denominator);
  std::string digits;
  // The body runs at least once, so that zero still gives the digit "0".
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(rounded % 10)));
    rounded /= 10;
  } while (rounded != 0);
  // Fills up with zeros until one digit stands before the point: "1" with two decimals becomes
  // "001" and then "0.01".
  if (digits.size() <= static_cast<std::size_t>(decimals))
    digits.insert(0, static_cast<std::size_t>(decimals) + 1 - digits.size(), '0');
  if (decimals > 0) digits.insert(digits.size() - static_cast<std::size_t>(decimals), ".");
  // The sign comes from raw and not from the rounded digits, so -1 with four decimals gives
  // "-0.0000".
  return (raw < 0 ? "-" : "") + digits;
}

TEST(ShowPowerFrameTest, EveryRawValueMatchesExactArithmetic) {
  // value = raw * full scale / 32767, times CurrentScale for the current and the powers.
  struct Exact {
    // The scale is kept as a fraction of whole numbers, with 367.7 written as 3677 / 10, so no
    // floating point enters the expected text.
    std::int64_t numerator, denominator;
    int decimals;
    const char* unit;
  };
  const std::array<Exact, 7> exact = {{
      {3677, 10 * 32767, 2, " V"},
      {816 * CurrentScale, 100 * 32767, 2, " A"},
      {3000 * CurrentScale, 32767, 2, " W"},
      {3000 * CurrentScale, 32767, 2, " VAr"},
      {3000 * CurrentScale, 32767, 2, " VA"},
      {1, 32767, 4, ""},
      {100, 32767, 2, " l/min"},
  }};
  // Stops after about 20 failures, so that one wrong scale does not print a message for thousands
  // of values. The limit is tested between frames, and the last frame may go a little over it.
  int failures = 0;
  for (int raw = -32768; raw <= 32767 && failures < 20; ++raw) {
    // Each field gets a different raw value, so a field read from the wrong positions shows.
    std::array<int, 7> raws{};
    // The cast wraps the sum into 16 bits: raw 32767 with i = 1 gives 40686, which becomes -24850.
    // Over the whole loop each field still meets every one of the 65536 values.
    for (std::size_t i = 0; i < raws.size(); ++i)
      raws[i] =
          static_cast<std::int16_t>(static_cast<std::uint16_t>(raw + 7919 * static_cast<int>(i)));
    // A new console for each frame restores the markers, which the check behind the flow text
    // needs.
    TextConsole con = MarkedConsole();
    const std::string frame = Frame(raws);
    ShowDecoded(con, frame);
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      const Field& f = kFields[i];
      const std::string want =
          ExactText(raws[i], exact[i].numerator, exact[i].denominator, exact[i].decimals) +
          exact[i].unit;
      const std::string got =
          Cells(con, f.row, f.column, f.column + static_cast<int>(want.size()) - 1);
      // The cell behind the text shows whether more was written than wanted, such as an extra
      // digit or a longer unit. The longest active power, "-30000.92 W", ends in column 40, so
      // even there this cell is still inside the window, which ends at 41.
      const char after = con.At(f.column + static_cast<int>(want.size()), f.row).ch;
      if (got == want && after == (f.blanked ? ' ' : '.')) continue;
      ADD_FAILURE() << f.name << " raw " << raws[i] << " in frame " << Hex(frame) << ": shows \""
                    << Cells(con, f.row, f.column, f.window_right) << "\", want \"" << want << "\"";
      ++failures;
    }
  }
}

}  // namespace
}  // namespace dralvo
