// The recording's line format: what a frame and a note become, and what the reader takes
// back or refuses.
#include "recording/record_line.h"

#include <gtest/gtest.h>

#include <string>

#include "support/constants.h"
#include "support/hex.h"
#include "support/time_zone.h"

namespace dralvo {
namespace {

using dralvo::testing::Hex;
using dralvo::testing::kBerlin;
using dralvo::testing::kNewfoundland;
using dralvo::testing::kWinterMs;
using dralvo::testing::ScopedTimeZone;

// The same time of day in July as kWinterMs.
constexpr std::int64_t kSummerMs = 1'784'725'387'004;

// Cases that contain a zero byte pass an explicit length, because a string built from a plain
// literal would end at its first zero.
struct FormatCase {
  const char* tz;
  std::int64_t ms;
  std::string bytes;
  std::string line;
};

TEST(RecordLine, FrameLineIsLocalTimeWithOffsetKindAndHex) {
  const FormatCase cases[] = {
      {"UTC0", kWinterMs, std::string("CH\x03\x00\xFF", 5),
       "2026-12-22T13:03:07.123+00:00 CH 434803" "00FF\n"},
      {kBerlin, kWinterMs, "SP\x12\xAB", "2026-12-22T14:03:07.123+01:00 SP 535012AB\n"},
      {kBerlin, kSummerMs, "x", "2026-07-22T15:03:07.004+02:00 LOG 78\n"},
      {kNewfoundland, kWinterMs, std::string("\0\r\n#", 4),
       "2026-12-22T09:33:07.123-03:30 LOG 000D0A23\n"},
      {"UTC0", 999, "C", "1970-01-01T00:00:00.999+00:00 LOG 43\n"},
  };
  for (const FormatCase& c : cases) {
    // The zone object lives for one pass, since both the line and the date are worked out in the
    // zone in force at the call: the same instant gives 13:03+00:00, 14:03+01:00 and 09:33-03:30.
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(FormatFrameLine(DecodeFrame(c.bytes, c.ms)), c.line) << c.tz << " " << Hex(c.bytes);
    EXPECT_EQ(LocalDate(c.ms), c.line.substr(0, 10)) << c.tz;
  }
}

TEST(RecordLine, LocalDateChangesAtLocalMidnight) {
  ScopedTimeZone zone(kBerlin);
  // This is 23:00 UTC on the 22nd, so a date taken from UTC would be 2026-12-22 on both sides and
  // fail the second check.
  const std::int64_t midnight = *ParseIsoTime("2026-12-23T00:00:00.000+01:00");
  EXPECT_EQ(LocalDate(midnight - 1), "2026-12-22");
  EXPECT_EQ(LocalDate(midnight), "2026-12-23");
}

// The control characters become a backslash, x and two lowercase hex digits, so the CR LF inside
// the text cannot split the note, and the leading # makes the reader skip it.
TEST(RecordLine, NoteIsOneCommentLine) {
  ScopedTimeZone zone("UTC0");
  EXPECT_EQ(
      FormatNoteLine(kWinterMs, "Serial line lost: COM1 (/dev/ttyUSB0)\r\n\x1B[2J"),
      "# 2026-12-22T13:03:07.123+00:00 Serial line lost: COM1 (/dev/ttyUSB0)\\x0d\\x0a\\x1b[2J\n");
}

// Three outcomes share this shape: ms set means a frame, ms and error both empty means a line to
// skip, and a non-empty error means a refusal.
struct ParseCase {
  std::string line;
  std::optional<std::int64_t> ms;  // none: a line without a frame
  std::string bytes;
  std::string error;  // a part of the error, for a bad line
};

TEST(RecordLine, ReaderTakesFramesSkipsCommentsAndNamesWhatIsWrong) {
  ScopedTimeZone zone(kBerlin);
  // A short time counts its missing parts as zero: 07.1 is 07.100, 23 ms before kWinterMs, and
  // 13:03 is 7123 ms before it. After LOG the hex starts at column 35, counted from 1, so G1 in
  // 41G1 is at column 37. The text '41 423' has six characters and passes the even-length check,
  // then splits into 41, ' 4' and 23. The 512 digits make 256 bytes, one over the limit.
  const ParseCase cases[] = {
      {"2026-12-22T14:03:07.123+01:00 CH 434803", kWinterMs, "CH\x03", ""},
      {"2026-12-22T13:03:07.123Z LOG 0d0a", kWinterMs, "\r\n", ""},
      {"2026-12-22T14:03:07.123+01:00 SP 5350\r", kWinterMs, "SP", ""},
      {"2026-12-22T09:33:07.123-03:30 LOG 2341", kWinterMs, "#A", ""},
      {"2026-12-22T13:03:07.1Z LOG 41", kWinterMs - 23, "A", ""},
      {"2026-12-22T13:03Z LOG 41", kWinterMs - 7123, "A", ""},
      {"# 2026-12-22T14:03:07.123+01:00 started on COM1 (/dev/ttyS0)", {}, "", ""},
      {"#", {}, "", ""},
      {"", {}, "", ""},
      {"2026-12-22T14:03:07.123+01:00 CH", {}, "", "want a time, a kind and the bytes"},
      {"hello world", {}, "", "want a time, a kind and the bytes"},
      {"2026-12-22T14:03:07.123+01:00 LOG ", {}, "", "no bytes"},
      {"2026-12-22T14:03:07.123 CH 434803", {}, "", "bad time '2026-12-22T14:03:07.123'"},
      {"2026-02-30T14:03:07.123+01:00 LOG 41", {}, "", "bad time"},
      {"2026-12-22 14:03:07.123+01:00 LOG 41", {}, "", "bad time"},
      {"2026-12-22T14:03:07.123+01:00 XX 41", {}, "", "bad kind 'XX'"},
      {"2026-12-22T14:03:07.123+01:00 log 41", {}, "", "bad kind 'log'"},
      {"2026-12-22T14:03:07.123+01:00 LOG 414", {}, "", "odd number of digits"},
      {"2026-12-22T14:03:07.123+01:00 LOG 41G1", {}, "", "bad hex 'G1' at column 37"},
      {"2026-12-22T14:03:07.123+01:00 LOG 41 423", {}, "", "bad hex ' 4'"},
      {"2026-12-22T14:03:07.123+01:00 LOG 434801", {}, "", "kind LOG does not match"},
      {"2026-12-22T14:03:07.123+01:00 CH 5350", {}, "", "kind CH does not match"},
      {"2026-12-22T14:03:07.123+01:00 LOG " + std::string(512, 'A'), {}, "", "more than 255"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.line);
    const ParsedLine parsed = ParseRecordLine(c.line);
    if (!c.error.empty()) {
      EXPECT_FALSE(parsed.frame);
      EXPECT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
      continue;
    }
    EXPECT_EQ(parsed.error, "");
    // Both optionals must be filled or both empty; stopping here on a mismatch keeps the
    // dereference of c.ms below from reading an empty one.
    ASSERT_EQ(parsed.frame.has_value(), c.ms.has_value());
    if (!parsed.frame) continue;
    EXPECT_EQ(parsed.frame->time_ms, *c.ms);
    EXPECT_EQ(parsed.frame->bytes, c.bytes);
    EXPECT_EQ(parsed.frame->kind, ClassifyFrame(c.bytes));
  }
}

TEST(RecordLine, EveryByteValueComesBackFromItsLine) {
  ScopedTimeZone zone(kBerlin);
  // All 256 values and the x would exceed the 255 bytes a line may carry, so they go in two halves
  // of 129 bytes.
  for (int half : {0, 128}) {
    std::string bytes = "x";  // a log frame, whatever follows
    for (int b = half; b < half + 128; ++b) bytes.push_back(static_cast<char>(b));
    std::string line = FormatFrameLine(DecodeFrame(bytes, kSummerMs));
    line.pop_back();  // the reader gets lines without their end
    const ParsedLine parsed = ParseRecordLine(line);
    ASSERT_TRUE(parsed.frame) << parsed.error;
    EXPECT_EQ(parsed.frame->bytes, bytes);
    EXPECT_EQ(parsed.frame->time_ms, kSummerMs);
  }
}

TEST(RecordLine, TimeWithoutOffsetIsLocal) {
  ScopedTimeZone zone(kBerlin);
  // Without an offset Berlin's own applies, +01:00 in December and +02:00 in July, so both texts
  // mean 13:03 UTC.
  EXPECT_EQ(ParseIsoTime("2026-12-22T14:03:07.123"), kWinterMs);
  EXPECT_EQ(ParseIsoTime("2026-07-22T15:03:07.004"), kSummerMs);
  EXPECT_FALSE(ParseIsoTime("2026-12-22T25:00"));
  EXPECT_FALSE(ParseIsoTime("14:03"));
}

}  // namespace
}  // namespace dralvo
