/*
 * Checks the text helpers by feeding them literal input and comparing whole results. Hex and ISO
 * times are tested in both directions, so what one function writes the other must read back to the
 * same value. Malformed input must give an empty optional, not a best guess.
 */
#include "protocol/text.h"

#include <gtest/gtest.h>

#include <time.h>

#include <string>

#include "support/hex.h"

namespace dralvo {
namespace {

using testing::Bytes;

TEST(Hex, EncodesEitherCaseAndReadsBothBack) {
  const std::string bytes = Bytes({0x00, 0x1B, 0x7F, 0xAB, 0xFF});
  EXPECT_EQ(EncodeHex(bytes, HexCase::kUpper), "001B7FABFF");
  EXPECT_EQ(EncodeHex(bytes, HexCase::kLower), "001b7fabff");
  EXPECT_EQ(DecodeHex("001B7fabFF"), bytes);
  EXPECT_EQ(DecodeHex(""), "");
}

TEST(Hex, OddOrNonDigitIsNothing) {
  for (const char* hex : {"0", "abc", "0g", "-1", " 01", "0x"}) {
    EXPECT_FALSE(DecodeHex(hex)) << hex;
  }
}

// With the backslash escaped as well, a literal "\x1b" in the input cannot be mistaken for an
// escaped byte 0x1B. Bytes from 0x80 up are escaped too, such as 0x9B, which some terminals take
// as the start of a control sequence.
TEST(Printable, EveryByteThatCouldActIsEscapedAndTheBackslashToo) {
  EXPECT_EQ(Printable("Room 4: lamp on"), "Room 4: lamp on");
  EXPECT_EQ(
      Printable(Bytes({'a', 0x1B, ']', '0', ';', 0x07, 0x0D, 0x0A, 0x9B, 0xF8, '\\', 0x7F, 0})),
      "a\\x1b]0;\\x07\\x0d\\x0a\\x9b\\xf8\\x5c\\x7f\\x00");
}

// Each month's first and last day, leap and common Februaries, in UTC and with offsets, as
// the C library's timegm counts them.
TEST(ParseIsoTime, MonthBoundariesAsTheCLibraryCountsThem) {
  struct Case {
    int year, month, day;
  };
  const Case dates[] = {
      {2026, 1, 1},  {2026, 1, 31},  {2026, 2, 1},  {2026, 2, 28},  {2026, 3, 1},  {2024, 2, 28},
      {2024, 2, 29}, {2024, 3, 1},   {2000, 2, 29}, {2026, 4, 30},  {2026, 6, 30}, {2026, 7, 31},
      {2026, 9, 30}, {2026, 12, 31}, {1970, 1, 1},  {1969, 12, 31},
  };
  for (const Case& c : dates) {
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT12:34:56.789Z", c.year, c.month, c.day);
    std::tm t{};
    // The C structure counts years from 1900 and months from 0.
    t.tm_year = c.year - 1900;
    t.tm_mon = c.month - 1;
    t.tm_mday = c.day;
    t.tm_hour = 12;
    t.tm_min = 34;
    t.tm_sec = 56;
    // Times before 1970 are negative but the milliseconds still add upwards:
    // 1969-12-31T12:34:56.789Z is -41104 * 1000 + 789 = -41103211.
    const std::int64_t want = static_cast<std::int64_t>(timegm(&t)) * 1000 + 789;
    EXPECT_EQ(ParseIsoTime(text), want) << text;
    EXPECT_EQ(IsoTimeUtc(want), text);
    // The same instant on a clock 90 minutes ahead: 14:04:56 less 01:30 is 12:34:56 in UTC.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT14:04:56.789+01:30", c.year, c.month, c.day);
    EXPECT_EQ(ParseIsoTime(text), want) << text;
  }
}

TEST(ParseIsoTime, DatesThatDoNotExistAreNothing) {
  for (const char* text :
       {"2026-02-29T00:00Z", "2100-02-29T00:00Z", "2026-04-31T00:00Z", "2026-13-01T00:00Z",
        "2026-00-10T00:00Z", "2026-01-00T00:00Z", "2026-01-01T24:00Z", "2026-01-01T00:00+24:00"}) {
    EXPECT_FALSE(ParseIsoTime(text)) << text;
  }
}

}  // namespace
}  // namespace dralvo
