/*
 * Checks the label and description tables by index and PadLabel by example: which entries are
 * blank, how the degree sign is stored, and how a label is padded to its field.
 */
#include <gtest/gtest.h>

#include "screens/help_screen.h"
#include "screens/tables.h"

namespace dralvo {
namespace {

TEST(Tables, OnlyEntryOneOfChannelZeroIsEmpty) {
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(ExternalLabels[i].empty(), i == 1) << "ExternalLabels[" << i << "]";
    EXPECT_EQ(ExternalDescriptions[i].empty(), i == 1) << "ExternalDescriptions[" << i << "]";
    EXPECT_FALSE(RoomLabels[i].empty()) << i;
    EXPECT_FALSE(RoomDescriptions[i].empty()) << i;
  }
  for (std::size_t i = 0; i < PowerLabels.size(); ++i) {
    EXPECT_FALSE(PowerLabels[i].empty()) << i;
    EXPECT_FALSE(PowerDescriptions[i].empty()) << i;
  }
}

// The degree sign is the single byte 0xF8 followed by "C", not an escape that ate the C.
TEST(Tables, DegreeSignIsOneCodePage437Byte) {
  for (std::string_view text : {ExternalDescriptions[0], RoomDescriptions[0]}) {
    // Guards the subtraction below: on a shorter text size() - 2 would wrap around and substr
    // would throw.
    ASSERT_GE(text.size(), 2u) << text;
    EXPECT_EQ(text.substr(text.size() - 2), "\xF8" "C") << text;
  }
  EXPECT_EQ(ExternalDescriptions[0].size(), 26u);
  EXPECT_EQ(RoomDescriptions[0].size(), 26u);
}

TEST(PadLabel, FieldOfWidthPlusTwoUnlessTheLabelIsLonger) {
  // "T" at width 2 is padded to four characters, while "ABC" at width 2 overruns them and still
  // gets its colon and one blank, five in all.
  struct Case { std::string_view label; std::uint8_t width; std::string_view padded; };
  const Case cases[] = {
      {"T", 2, "T:  "},     {"BE", 2, "BE: "},     {"Urms", 5, "Urms:  "},
      {"cosFi", 5, "cosFi: "}, {"ABC", 2, "ABC: "}, {"", 0, ": "},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PadLabel(c.label, c.width), c.padded) << "\"" << c.label << "\", " << int{c.width};
}

}  // namespace
}  // namespace dralvo
