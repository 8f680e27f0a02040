/*
 * Checks that stale and alarm looks recolour just the cells a value's text covers, leaving
 * characters, labels and blanks alone. Each test draws the main screen, writes a decoded frame,
 * applies a look and reads the attributes back as letters. The frame must come first, since a look
 * finds no text to colour before it.
 */
#include "screens/value_forms.h"

#include <gtest/gtest.h>

#include "screens/channel_view.h"
#include "screens/main_screen.h"
#include "screens/meter_view.h"
#include "support/hex.h"

namespace dralvo {
namespace {

using dralvo::testing::Bytes;

constexpr std::uint8_t kPlain = MakeAttr(15, 1), kStale = MakeAttr(15, 0);
constexpr std::uint8_t kAlarm = MakeAttr(15, 4), kStaleAlarm = MakeAttr(12, 0);

// The attributes of columns `from` to `to` of `row`, one letter a cell: p plain, s stale,
// a alarm, x both, ? anything else.
std::string Forms(const TextConsole& con, int row, int from, int to) {
  std::string out;
  for (int x = from; x <= to; ++x) {
    const std::uint8_t a = con.At(x, row).attr;
    // A colour outside the four forms becomes '?', so it fails the comparison and its place in the
    // string gives the column.
    out += a == kPlain ? 'p' : a == kStale ? 's' : a == kAlarm ? 'a' : a == kStaleAlarm ? 'x' : '?';
  }
  return out;
}

TEST(ShowChannelLook, TheTextsCellsTakeTheFormTheBlanksBehindThemStayPlain) {
  TextConsole con;
  DrawScreen(con, 1);
  const TextConsole drawn = con;
  ShowChannelLook(con, 3, ValueLook{true, 0});
  EXPECT_EQ(con.Cells(), drawn.Cells()) << "a channel never heard keeps the screen as drawn";

  // A room at 100 °C, then 9 °C: "9 °C°C", with the older text's last two cells.
  ShowChannelFrame(con,
                   *DecodeFrame(Bytes({'C', 'H', 3, 100, 88, 0, 1, 0, 1, 0, 1, 3, 0}), 0).channel);
  ShowChannelFrame(con,
                   *DecodeFrame(Bytes({'C', 'H', 3, 9, 8, 0, 1, 0, 1, 0, 1, 3, 0}), 0).channel);
  // The bit numbers here match the rows they alarm: bit 3 is T on row 3, bit 7 is BE on row 7. RH
  // on row 4 has no bit set.
  ShowChannelLook(con, 3, ValueLook{false, 1u << 7 | 1u << 3});
  EXPECT_EQ(Forms(con, 3, 37, 45), "paaaaaapp") << "T: the alarm over all of it";
  EXPECT_EQ(Forms(con, 7, 38, 44), "apppppp") << "BE";
  EXPECT_EQ(Forms(con, 4, 38, 44), "ppppppp") << "RH";
  ShowChannelLook(con, 3, ValueLook{true, 1u << 7});
  EXPECT_EQ(Forms(con, 3, 38, 43), "ssssss");
  EXPECT_EQ(Forms(con, 7, 38, 39), "xp");
  EXPECT_EQ(Forms(con, 14, 38, 43), "sspppp") << "\"on   \": its blanks stay plain";
  ShowChannelLook(con, 3, ValueLook{});
  // Compares attributes alone with the copy taken before the frames, because the characters have
  // changed since.
  for (int row = 1; row <= kRows; ++row)
    for (int x = 1; x <= kColumns; ++x)
      if (con.At(x, row).attr != drawn.At(x, row).attr)
        ADD_FAILURE() << "(" << x << ", " << row << ") not back to its colours";
  EXPECT_EQ(con.At(38, 3).ch, '9') << "the text is never touched";
}

TEST(ShowMeterLook, EveryValueOfTheMeterStaleAndBack) {
  TextConsole con;
  DrawScreen(con, 1);
  ShowPowerFrame(con, *DecodeFrame("SP" + std::string(14, '\x40'), 0).power);
  ShowMeterLook(con, true);
  // Column 8 is the blank before the value, whose eight characters fill columns 9 to 16.
  EXPECT_EQ(Forms(con, 17, 8, 18), "psssssssspp") << "Urms: \"183.86 V\"";
  EXPECT_EQ(Forms(con, 17, 66, 79), "pssssssssssspp") << "the flow: \"50.00 l/min\"";
  EXPECT_EQ(Forms(con, 17, 3, 7), "ppppp") << "the label stays";
  ShowMeterLook(con, false);
  EXPECT_EQ(Forms(con, 17, 8, 21), std::string(14, 'p'));
}

}  // namespace
}  // namespace dralvo
