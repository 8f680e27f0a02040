/*
 * Turns bytes, times and numbers into text and reads hex and ISO times back. The functions keep no
 * state of their own between calls, and the parsers report bad input with an empty optional. The
 * local-time formatters go through Split and then LocalTm, while UTC output is computed with
 * chrono alone. ParseIso moves one position through its text by way of Digits and Expect, and ends
 * either in mktime for a local time or in chrono arithmetic for a time with an offset. DecimalText
 * settles the sign and the non-finite values before RoundedMagnitude does exact integer rounding.
 */
#include "protocol/text.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace dralvo {

namespace {

__extension__ typedef unsigned __int128 Uint128;

// |value| rounded to `decimals` places, halves away from zero, from the exact binary value.
// A double is m * 2^e with a 53-bit m; times 10^d that is m * 5^d * 2^(e+d), exact in 128 bits.
std::string RoundedMagnitude(double magnitude, int decimals) {
  // The longest result is the largest double, 309 whole digits, with a point and 18 decimals,
  // which fits here.
  char buffer[512];
  int exponent = 0;
  const double fraction = std::frexp(magnitude, &exponent);  // magnitude = fraction * 2^exponent
  const auto mantissa = static_cast<Uint128>(std::ldexp(fraction, 53));
  exponent -= 53;
  // Bits of m * 5^d that lie below the last decimal kept. For 0.125 at two places m is 2^52 and e
  // is -55, so shift is 53.
  const int shift = -(exponent + decimals);
  if (shift <= 0) {
    // magnitude * 10^decimals is a whole number: the printed form is exact, no rounding.
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, magnitude);
    return buffer;
  }
  Uint128 scaled = mantissa;
  // 5^18 needs 42 bits, so with a 53-bit mantissa the product stays below 2^95. More than 18
  // decimals would break that margin; DecimalText clamps to it.
  for (int i = 0; i < decimals; ++i) scaled *= 5;
  Uint128 rounded = 0;
  // At 128 or more the shift itself would be undefined, and the value, below 2^95 / 2^128, rounds
  // to zero anyway.
  if (shift < 128) {
    const Uint128 one = 1;
    rounded = scaled >> shift;
    const Uint128 remainder = scaled & ((one << shift) - 1);
    // The remainder is compared with exactly half a unit. 0.125 gives 25 * 2^52 >> 53 = 12 with a
    // remainder of 2^52, the half, so it becomes 13 and prints "0.13".
    if (remainder >= (one << (shift - 1))) ++rounded;
  }
  // Digits from the right: the decimals, the point, then at least one whole digit.
  char* end = buffer + sizeof buffer;
  char* p = end;
  for (int i = 0; i < decimals; ++i, rounded /= 10)
    *--p = static_cast<char>('0' + static_cast<int>(rounded % 10));
  if (decimals > 0) *--p = '.';
  do {
    *--p = static_cast<char>('0' + static_cast<int>(rounded % 10));
    rounded /= 10;
  } while (rounded != 0);
  return std::string(p, end);
}

using std::chrono::days;
using std::chrono::milliseconds;
using std::chrono::sys_days;

// Whole seconds and the milliseconds in them, floored, also before 1970.
struct SplitMs {
  std::time_t seconds;
  int millis;
};
SplitMs Split(std::int64_t epoch_ms) {
  std::int64_t seconds = epoch_ms / 1000;
  int millis = static_cast<int>(epoch_ms % 1000);
  // Division truncates toward zero, so -1 ms gives 0 s and -1 ms; this turns it into -1 s and 999
  // ms, keeping millis in 0 to 999.
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  return {static_cast<std::time_t>(seconds), millis};
}

std::tm LocalTm(std::time_t seconds) {
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

// Reads exactly `count` digits at `pos` into `value`.
bool Digits(std::string_view text, std::size_t& pos, std::size_t count, int& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool Expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string EncodeHex(std::string_view bytes, HexCase letters) {
  const char* digits = letters == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * bytes.size());
  for (const char c : bytes) {
    // Through unsigned char, since a negative char would give a negative index into the digits.
    const auto byte = static_cast<unsigned char>(c);
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  return hex;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> DecodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigitValue(hex[i]), low = HexDigitValue(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high << 4 | low));
  }
  return bytes;
}

std::string Printable(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Escaping the backslash too keeps the result unambiguous: a literal "\x0a" in the input comes
    // out as "\x5cx0a", a real newline as "\x0a".
    if (byte >= 0x20 && byte < 0x7F && c != '\\') {
      out.push_back(c);
    } else {
      out += "\\x";
      out += kDigits[byte >> 4];
      out += kDigits[byte & 15];
    }
  }
  return out;
}

std::string IsoTimeUtc(std::int64_t epoch_ms) {
  const auto t = std::chrono::sys_time<milliseconds>(milliseconds(epoch_ms));
  // floor, not a truncating cast, keeps the time of day non-negative before 1970: -1 ms is
  // 1969-12-31T23:59:59.999Z.
  const auto day = std::chrono::floor<days>(t);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss time(t - day);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                int(time.minutes().count()), int(time.seconds().count()),
                int(time.subseconds().count()));
  return text;
}

std::string FormatLocalTime(std::int64_t epoch_ms) {
  const SplitMs at = Split(epoch_ms);
  const std::tm t = LocalTm(at.seconds);
  const int offset = static_cast<int>(t.tm_gmtoff / 60);  // minutes east of UTC
  // The sign is printed apart from the hours, because an offset of -30 minutes has zero hours and
  // would otherwise lose it: "-00:30".
  const int abs_offset = offset < 0 ? -offset : offset;
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d",
                t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, at.millis,
                offset < 0 ? '-' : '+', abs_offset / 60, abs_offset % 60);
  return text;
}

std::string LocalDate(std::int64_t epoch_ms) {
  const std::tm t = LocalTm(Split(epoch_ms).seconds);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  return text;
}

std::optional<IsoTime> ParseIso(std::string_view text) {
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
  if (!Digits(text, pos, 4, year) || !Expect(text, pos, '-') || !Digits(text, pos, 2, month) ||
      !Expect(text, pos, '-') || !Digits(text, pos, 2, day) || !Expect(text, pos, 'T') ||
      !Digits(text, pos, 2, hour) || !Expect(text, pos, ':') || !Digits(text, pos, 2, minute))
    return std::nullopt;
  if (pos < text.size() && text[pos] == ':') {
    ++pos;
    if (!Digits(text, pos, 2, second)) return std::nullopt;
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      std::size_t digits = 0;
      // At most three digits are taken. A fourth stays in the text and is refused below, as it is
      // neither 'Z' nor a sign.
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 3) {
        millis = millis * 10 + (text[pos++] - '0');
        ++digits;
      }
      if (digits == 0) return std::nullopt;
      // Fewer digits are scaled up to milliseconds: ".5" becomes 500 and ".05" becomes 50.
      for (; digits < 3; ++digits) millis *= 10;
    }
  }
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // 60: a leap second, as some clocks write it.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;

  IsoTime result;
  if (pos == text.size()) {
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // Negative lets mktime work out whether daylight saving time applies on that date. The date
    // was checked before this, since mktime would quietly turn February 30 into a day in March.
    local.tm_isdst = -1;
    const std::time_t t = std::mktime(&local);
    result.epoch_ms = static_cast<std::int64_t>(t) * 1000 + millis;
    return result;
  }
  int offset_minutes = 0;
  if (text[pos] == 'Z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    const int sign = text[pos++] == '-' ? -1 : 1;
    int oh = 0, om = 0;
    if (!Digits(text, pos, 2, oh) || !Expect(text, pos, ':') || !Digits(text, pos, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // Local time minus its offset is UTC: 14:03 at +01:00 is 13:03, and at -03:30 the offset of -210
  // minutes makes it 17:33. A second of 60 carries into the next minute.
  const auto utc = sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                   std::chrono::seconds(second) - std::chrono::minutes(offset_minutes) +
                   milliseconds(millis);
  result.epoch_ms = std::chrono::duration_cast<milliseconds>(utc.time_since_epoch()).count();
  result.has_offset = true;
  return result;
}

std::optional<std::int64_t> ParseIsoTime(std::string_view text) {
  const std::optional<IsoTime> t = ParseIso(text);
  if (!t) return std::nullopt;
  return t->epoch_ms;
}

std::string DecimalText(double value, int decimals) {
  decimals = std::clamp(decimals, 0, 18);
  // NaN is tested first because it compares false with 0 and would otherwise read "INF".
  if (!std::isfinite(value)) return std::isnan(value) ? "NAN" : (value < 0 ? "-INF" : "INF");
  const std::string magnitude = RoundedMagnitude(std::fabs(value), decimals);
  // The sign comes from the value before rounding, so -0.001 at two places gives "-0.00", while
  // negative zero is not below 0 and gives "0.00".
  return value < 0 ? "-" + magnitude : magnitude;
}

std::string JsonString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    // As a signed char, UTF-8 bytes from 0x80 up would be negative, fall under the 0x20 test and
    // be escaped one by one.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace dralvo
