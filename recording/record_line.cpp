#include "recording/record_line.h"

#include <cstdio>
#include <ctime>
#include <utility>

namespace dralvo {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr std::size_t kMaxFrameBytes = 255;  // what the monitor keeps of a frame

// The local calendar time of `epoch_ms` and its milliseconds (floored, also before 1970).
std::tm LocalTm(std::int64_t epoch_ms, int& millis) {
  std::int64_t seconds = epoch_ms / 1000;
  millis = static_cast<int>(epoch_ms % 1000);
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  const auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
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

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

struct IsoTime {
  std::int64_t epoch_ms = 0;
  bool has_offset = false;
};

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
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 3) {
        millis = millis * 10 + (text[pos++] - '0');
        ++digits;
      }
      if (digits == 0) return std::nullopt;
      for (; digits < 3; ++digits) millis *= 10;
    }
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 60)  // 60: a leap second, as some clocks write it
    return std::nullopt;

  IsoTime result;
  if (pos == text.size()) {
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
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
  const std::int64_t seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 +
                               minute * 60 + second - offset_minutes * 60;
  result.epoch_ms = seconds * 1000 + millis;
  result.has_offset = true;
  return result;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string_view KindName(FrameKind kind) {
  switch (kind) {
    case FrameKind::ChannelFrame: return "CH";
    case FrameKind::PowerFrame: return "SP";
    case FrameKind::LogFrame: break;
  }
  return "LOG";
}

std::string FormatLocalTime(std::int64_t epoch_ms) {
  int millis = 0;
  const std::tm t = LocalTm(epoch_ms, millis);
  const int offset = static_cast<int>(t.tm_gmtoff / 60);  // minutes east of UTC
  const int abs_offset = offset < 0 ? -offset : offset;
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d",
                t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, millis,
                offset < 0 ? '-' : '+', abs_offset / 60, abs_offset % 60);
  return text;
}

std::string LocalDate(std::int64_t epoch_ms) {
  int millis = 0;
  const std::tm t = LocalTm(epoch_ms, millis);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  return text;
}

std::string FormatFrameLine(const Frame& frame) {
  std::string line = FormatLocalTime(frame.arrival_ms);
  line.reserve(line.size() + 5 + 2 * frame.bytes.size() + 1);
  line += ' ';
  line += KindName(frame.kind);
  line += ' ';
  for (unsigned char c : frame.bytes) {
    line += kHexDigits[c >> 4];
    line += kHexDigits[c & 15];
  }
  line += '\n';
  return line;
}

std::string FormatNoteLine(std::int64_t epoch_ms, std::string_view text) {
  std::string line = "# " + FormatLocalTime(epoch_ms) + " ";
  for (unsigned char c : text) line += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
  line += '\n';
  return line;
}

std::optional<std::int64_t> ParseIsoTime(std::string_view text) {
  const auto t = ParseIso(text);
  if (!t) return std::nullopt;
  return t->epoch_ms;
}

ParsedLine ParseRecordLine(std::string_view line) {
  ParsedLine result;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // a copy with CRLF ends
  if (line.empty() || line.front() == '#') return result;

  const std::size_t first = line.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) {
    result.error = "want a time, a kind and the bytes in hex";
    return result;
  }
  const std::string_view time = line.substr(0, first);
  const std::string_view kind = line.substr(first + 1, second - first - 1);
  const std::string_view hex = line.substr(second + 1);

  const auto parsed_time = ParseIso(time);
  if (!parsed_time || !parsed_time->has_offset) {
    result.error = "bad time '" + std::string(time) +
                   "': want YYYY-MM-DDTHH:MM:SS.mmm with its UTC offset";
    return result;
  }
  if (kind != "CH" && kind != "SP" && kind != "LOG") {
    result.error = "bad kind '" + std::string(kind) + "': want CH, SP or LOG";
    return result;
  }
  if (hex.empty() || hex.size() % 2 != 0) {
    result.error = hex.empty() ? "no bytes" : "bad hex: an odd number of digits";
    return result;
  }
  if (hex.size() / 2 > kMaxFrameBytes) {
    result.error = "more than " + std::to_string(kMaxFrameBytes) + " bytes, longer than a frame";
    return result;
  }
  RecordedFrame frame;
  frame.time_ms = parsed_time->epoch_ms;
  frame.bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexValue(hex[i]), low = HexValue(hex[i + 1]);
    if (high < 0 || low < 0) {
      result.error = "bad hex '" + std::string(hex.substr(i, 2)) + "' at column " +
                     std::to_string(second + 2 + i);
      return result;
    }
    frame.bytes.push_back(static_cast<char>(high << 4 | low));
  }
  frame.kind = ClassifyFrame(frame.bytes);
  if (KindName(frame.kind) != kind) {
    result.error = "kind " + std::string(kind) + " does not match the bytes, which make a " +
                   std::string(KindName(frame.kind)) + " frame";
    return result;
  }
  result.frame = std::move(frame);
  return result;
}

}  // namespace dralvo
