/*
 * Loads recorded frames, narrows them to a span of time and works out the pauses for playing them
 * back. Reading stops at the first bad file or line. A time limit is handled in two steps, because
 * a bare time of day becomes a moment only once a reference moment is known; the resolved values
 * fit the limits that SelectStretch takes. The functions keep no state between calls.
 */
#include "sim/replay.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>

#include "protocol/text.h"
#include "sim/line.h"

namespace dralvo::sim {

namespace {

std::string CannotRead(const std::string& path) {
  const int err = errno;
  return "cannot read " + Printable(path) +
         (err != 0 ? ": " + std::string(std::strerror(err)) : "");
}

}  // namespace

// Appends to `frames` without clearing it, so after a failure it still holds the frames read
// before the bad line or file.
bool ReadRecordings(const std::vector<std::string>& paths, std::vector<RecordedFrame>& frames,
                    std::string& error) {
  for (const std::string& path : paths) {
    // Cleared so that CannotRead can't report a stale code from an earlier call; if it stays 0,
    // the message carries no reason.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      error = CannotRead(path);
      return false;
    }
    std::string line;
    for (long number = 1; std::getline(in, line); ++number) {
      ParsedLine parsed = ParseRecordLine(line);
      if (!parsed.error.empty()) {
        error =
            Printable(path) + ":" + std::to_string(number) + ": not a recording: " + parsed.error;
        return false;
      }
      if (parsed.frame) frames.push_back(std::move(*parsed.frame));
    }
    // getline also ends the loop at a normal end of file; only bad() marks a read error.
    if (in.bad()) {
      error = CannotRead(path);
      return false;
    }
  }
  return true;
}

std::optional<TimeBound> ParseTimeBound(std::string_view text) {
  if (text.find('T') != std::string_view::npos) {
    const auto ms = ParseIsoTime(text);
    if (!ms) return std::nullopt;
    return TimeBound{ms, 0};
  }
  // A time of day goes through the same reader on a date of no importance.
  const auto on_a_day = ParseIsoTime("2000-01-01T" + std::string(text) + "Z");
  if (!on_a_day || text.find_first_of("Z+-") != std::string_view::npos) return std::nullopt;
  const std::int64_t day_start = *ParseIsoTime("2000-01-01T00:00Z");
  return TimeBound{std::nullopt, static_cast<int>(*on_a_day - day_start)};
}

std::int64_t ResolveTimeBound(const TimeBound& bound, std::int64_t reference_ms) {
  if (bound.epoch_ms) return *bound.epoch_ms;
  std::int64_t whole_seconds = reference_ms / 1000;
  // Division truncates towards zero, so times before 1970 need rounding down: -1 ms gives 0, then
  // second -1.
  if (reference_ms % 1000 < 0) --whole_seconds;
  const auto seconds = static_cast<std::time_t>(whole_seconds);
  std::tm day{};
  localtime_r(&seconds, &day);
  // Today's time of day, or tomorrow's; a day further only when a clock change skipped it.
  std::int64_t at = reference_ms;
  for (int days_on = 0; days_on < 3; ++days_on) {
    std::tm t = day;
    // mktime carries a day past the month's end into the next month, and tm_isdst = -1 makes it
    // work out daylight saving for that date.
    t.tm_mday += days_on;
    t.tm_hour = bound.ms_of_day / 3'600'000;
    t.tm_min = bound.ms_of_day / 60'000 % 60;
    t.tm_sec = bound.ms_of_day / 1000 % 60;
    t.tm_isdst = -1;
    at = static_cast<std::int64_t>(std::mktime(&t)) * 1000 + bound.ms_of_day % 1000;
    if (at >= reference_ms) break;
  }
  return at;
}

std::vector<RecordedFrame> SelectStretch(const std::vector<RecordedFrame>& frames,
                                         std::optional<std::int64_t> from,
                                         std::optional<std::int64_t> to) {
  std::vector<RecordedFrame> stretch;
  for (const RecordedFrame& f : frames) {
    if ((!from || f.time_ms >= *from) && (!to || f.time_ms < *to)) stretch.push_back(f);
  }
  return stretch;
}

long SilenceAfterMs(const RecordedFrame& frame, const RecordedFrame& next, double speed,
                    long min_silence_ms) {
  const double gap_ms = static_cast<double>(next.time_ms - frame.time_ms) / speed;
  const double on_line_ms =
      static_cast<double>(frame.bytes.size()) * static_cast<double>(kByteNanoseconds) / 1e6;
  // Rounded up so that `next` doesn't start early. A negative result, as when `next` has the
  // earlier time, ends up as the minimum.
  const double silence = std::ceil(gap_ms - on_line_ms);
  return silence < static_cast<double>(min_silence_ms) ? min_silence_ms
                                                       : static_cast<long>(silence);
}

}  // namespace dralvo::sim
