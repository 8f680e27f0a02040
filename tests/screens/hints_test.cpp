/*
 * Tests the hints at the right of row 25: which text belongs to a pointer position, how it is
 * drawn, which value cell lies under the pointer, and how a time is added to a description. One
 * table of positions feeds both the lookup test and the drawing test, so a row added to it is
 * checked in both. The drawing tests begin with DrawScreen, because the key names at the left of
 * the same row must survive each hint. Columns and rows count from 1.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "screens/hints.h"
#include "screens/main_screen.h"
#include "support/fakes.h"
#include "support/screen_checks.h"

namespace dralvo {
namespace {

using testing::ExpectConsoleLeftAs;
using testing::kFullScreen;
using testing::Position;
using testing::RowText;

// With its 34 characters this text reaches from column 46 to 79 when right aligned.
constexpr std::string_view kDefault = "Hint: move mouse cursor over value";

// A pointer position and the hint wanted there. An empty text is a result of its own: the pointer
// is in a label region that has nothing to describe, which differs from the default hint outside
// the regions.
struct HintCase {
  int column, row;
  std::string_view text;
};

// Bounds of every region, the gaps between them and the cells named as edge cases.
const HintCase kHintCases[] = {
    {3, 3, "external temperature in \xF8" "C"},
    {5, 10, "status of the 3rd water tube"},
    {4, 4, ""},  // channel #0 has no field on row 4
    {6, 3, kDefault},
    {2, 3, kDefault},
    {19, 3, "internal temperature in \xF8" "C"},
    {21, 4, "internal relative humidity in %"},
    {21, 10, "status of the heater output"},
    {22, 3, kDefault},
    {18, 5, kDefault},
    {4, 13, "status of the 1st water tube"},
    {3, 15, "status of the 3rd water tube"},
    {19, 13, "status of the lamp output"},
    {21, 15, "status of the heater output"},
    {4, 11, kDefault},
    {4, 12, kDefault},
    {20, 12, kDefault},
    {3, 16, kDefault},
    {3, 17, "effective voltage in V"},
    {7, 18, "effective current in A"},
    {8, 17, kDefault},
    {23, 17, "power factor"},
    {26, 18, "active power in W"},
    {28, 18, "active power in W"},
    {29, 18, kDefault},
    {43, 17, "reactive power in VAr"},
    {44, 18, "apparent power in VA"},
    {45, 18, kDefault},
    {63, 17, "water flow rate in l/min"},
    {65, 17, "water flow rate in l/min"},
    {64, 18, kDefault},
    {66, 17, kDefault},
    {4, 19, kDefault},
    {1, 3, kDefault},
    {80, 10, kDefault},
    {2, 25, kDefault},
    {60, 25, kDefault},
    {4, 24, kDefault},
};

TEST(HintFor, RegionsGiveTheirDescriptionEverythingElseTheDefault) {
  for (const HintCase& c : kHintCases)
    EXPECT_EQ(HintFor(c.column, c.row), c.text) << "pointer at (" << c.column << ", " << c.row << ")";
}

TEST(ShowHint, RightAlignedToColumn79InBlackOnGrey) {
  for (const HintCase& c : kHintCases) {
    SCOPED_TRACE("pointer at (" + std::to_string(c.column) + ", " + std::to_string(c.row) + ")");
    TextConsole con;
    DrawScreen(con, 1);
    ShowHint(con, 60, 25);  // a longer hint first: it must not show through a shorter one
    const ScreenBuffer before = con.Cells();
    ShowHint(con, c.column, c.row);

    // The text ends in column 79 and column 80 stays blank. "power factor" has 12 characters, so
    // it starts in column 68, which is offset 38 in a string that begins at column 30. An empty
    // text gives column 80 and offset 50, still inside the 51 blanks.
    const int first = 80 - static_cast<int>(c.text.size());
    std::string expected(51, ' ');
    expected.replace(static_cast<std::size_t>(first - 30), c.text.size(), c.text);
    EXPECT_EQ(RowText(con, 25, 30, 80), expected);
    // An empty text has no first character to compare.
    if (!c.text.empty()) {
      EXPECT_EQ(con.At(first, 25).ch, static_cast<std::uint8_t>(c.text[0]));
    }
    // The blanks to the left of the hint are checked too, since they must carry the bar's colours
    // and not just the text.
    for (int x = 30; x <= 80; ++x) EXPECT_EQ(con.At(x, 25).attr, MakeAttr(0, 7)) << "column " << x;
    // The key names and everything above row 25 are untouched.
    for (int i = 0; i < 24 * kColumns + 29; ++i) ASSERT_EQ(con.Cells()[i], before[i]) << "cell " << i;

    ExpectConsoleLeftAs(con, 0, 7, kFullScreen, Position{80, 25});
  }
}

TEST(ShowHint, DefaultHintFillsColumns46To79) {
  TextConsole con;
  DrawScreen(con, 1);
  ShowHint(con, 1, 1);
  EXPECT_EQ(RowText(con, 25, 46, 79), kDefault);
  // The key names take 18 columns, and 27 blanks fill the gap up to the start of the hint in
  // column 46.
  EXPECT_EQ(RowText(con, 25, 1, 45), std::string(" F1 Help  ESC Exit") + std::string(27, ' '));
  EXPECT_EQ(con.At(80, 25).ch, ' ');
}

// The value cells under the pointer: each channel's column as wide as its longest text,
// the meter's windows; labels, gaps and #0's row 4 are none.
TEST(ValueAt, ChannelColumnsAndMeterWindowsGiveTheirSlotAndDescription) {
  // The slot is optional because 0 is a real slot, that of channel #0; nullopt stands for a
  // position without a value cell.
  struct Case {
    int column, row;
    std::optional<int> slot;
    std::string_view description;
  };
  // The numbered channels start at column 24 and lie seven columns apart, six for the value and
  // one blank. Channel #8 starts at 24 + 7 * 7 = 73 and ends at 78, so column 78 gives slot 8 and
  // column 79 gives nothing.
  const Case kCases[] = {
      {8, 3, 0,
       "external temperature in \xF8"
       "C"},
      {14, 3, 0,
       "external temperature in \xF8"
       "C"},
      {15, 3, std::nullopt, ""},
      {8, 4, std::nullopt, ""},  // #0 has nothing on row 4
      {8, 15, 0, "status of the 3rd water tube"},
      {24, 4, 1, "internal relative humidity in %"},
      {29, 5, 1, "operation mode (hyphae/mushroom)"},
      {30, 5, std::nullopt, ""},  // the blank column between two rooms
      {78, 13, 8, "status of the lamp output"},
      {79, 13, std::nullopt, ""},
      {24, 11, std::nullopt, ""},
      {24, 12, std::nullopt, ""},
      {21, 3, std::nullopt, ""},  // the label's own hint region
      {9, 17, kMeterSlot, "effective voltage in V"},
      {41, 18, kMeterSlot, "active power in W"},
      {61, 17, kMeterSlot, "reactive power in VAr"},
      {79, 17, kMeterSlot, "water flow rate in l/min"},
      {70, 18, std::nullopt, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("(" + std::to_string(c.column) + ", " + std::to_string(c.row) + ")");
    const std::optional<ValueUnder> v = ValueAt(c.column, c.row);
    // This has to stop the test on a mismatch, because *c.slot is read below whenever v holds a
    // value.
    ASSERT_EQ(v.has_value(), c.slot.has_value());
    if (!v) continue;
    EXPECT_EQ(v->slot, *c.slot);
    EXPECT_EQ(v->description, c.description);
  }
}

TEST(TimedHint, TheDescriptionAndTheTimeWithinTheHintsWidth) {
  EXPECT_EQ(TimedHint("internal temperature in \xF8"
                      "C",
                      "14:02:11"),
            "internal temperature in \xF8"
            "C, 14:02:11");
  // 32 characters of description, 2 for the separator and 14 for the age make 48, so this one fits
  // into the 50 columns from 30 to 79 without a cut.
  const std::string longest = TimedHint("operation mode (hyphae/mushroom)", "19723 days ago");
  EXPECT_EQ(longest, "operation mode (hyphae/mushroom), 19723 days ago");
  EXPECT_LE(longest.size(), 50u);
  // When the whole is too long the description is cut and the time stays complete: 40 characters
  // plus the 10 of ", 14:02:11" make 50.
  EXPECT_EQ(TimedHint(std::string(60, 'x'), "14:02:11"), std::string(40, 'x') + ", 14:02:11");
  TextConsole con;
  ShowHintText(con, TimedHint("active power in W", "14:02:11"));
  EXPECT_EQ(RowText(con, 25, 30, 80), std::string(23, ' ') + "active power in W, 14:02:11 ");
}

}  // namespace
}  // namespace dralvo
