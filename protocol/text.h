// The text forms every program writes and reads: hex for a frame's bytes, the one escape for
// bytes that must not reach a terminal or a log, ISO 8601 times, and decimals as the screen
// writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dralvo {

// Two digits a byte. The recording writes upper case and the broker lower case, each as
// its format says; both read either.
enum class HexCase { kLower, kUpper };
std::string EncodeHex(std::string_view bytes, HexCase letters);
// The value of one hex digit of either case, or -1.
int HexDigitValue(char c);
// The bytes of `hex`, or nothing when its length is odd or it holds a non-digit.
std::optional<std::string> DecodeHex(std::string_view hex);

// `text` with every byte outside printable ASCII, and '\' itself, as \xnn (lower case): what
// quotes outside input in a message, a log line or a topic's text can never act on the
// terminal or the program that shows it, and the bytes can still be told apart.
std::string Printable(std::string_view text);

// `text` as a JSON string, quotes included: '"', '\' and control characters escaped;
// other bytes as they are (the caller's text is UTF-8).
std::string JsonString(std::string_view text);

// 2026-12-22T10:15:30.123Z: `epoch_ms` in UTC with milliseconds.
std::string IsoTimeUtc(std::int64_t epoch_ms);
// 2026-12-22T14:03:07.123+01:00: `epoch_ms` in the local time zone, with its UTC offset.
std::string FormatLocalTime(std::int64_t epoch_ms);
// 2026-12-22: the local date of `epoch_ms`.
std::string LocalDate(std::int64_t epoch_ms);

// A time as FormatLocalTime writes it, "YYYY-MM-DDTHH:MM:SS.mmm+HH:MM": seconds and
// milliseconds may be left out, and the offset may be "Z", "+HH:MM" or "-HH:MM". Without an
// offset the time is local. Nothing when `text` is not such a time (also a date that does
// not exist).
struct IsoTime {
  std::int64_t epoch_ms = 0;
  bool has_offset = false;
};
std::optional<IsoTime> ParseIso(std::string_view text);
std::optional<std::int64_t> ParseIsoTime(std::string_view text);  // ParseIso's epoch_ms

// `value` in fixed notation with `decimals` places (held to 0-18), rounded halves away from
// zero from the exact binary value (1.005 is below the half: "1.00"). "-" whenever the value
// before rounding is negative, so a small negative reads "-0.00", as the screen shows it.
// "NAN", "INF" and "-INF" for values that are not finite. The screen and the broker's JSON
// both write reals with it, so they always agree.
std::string DecimalText(double value, int decimals);

}  // namespace dralvo
