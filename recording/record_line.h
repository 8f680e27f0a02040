// One line of a recording, written and read. A recording is plain text, one line a frame:
//
//   2026-12-22T14:03:07.123+01:00 CH 4348030000000000000000
//
// the local time of the frame's first byte (ISO 8601, milliseconds, UTC offset), the kind
// (CH, SP, or LOG for every other frame) and the frame's bytes as hex, two digits a byte.
// A line starting with '#' is a comment: the monitor's own notes, "# TIME text".
// Lines end with "\n". man/dralvo.1 documents the format for other tools.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "decoding/frame.h"

namespace dralvo {

// "CH", "SP", "LOG".
std::string_view KindName(FrameKind kind);

// "2026-12-22T14:03:07.123+01:00": `epoch_ms` in the local time zone.
std::string FormatLocalTime(std::int64_t epoch_ms);
// "2026-12-22": the local date of `epoch_ms`, as the day's file is named.
std::string LocalDate(std::int64_t epoch_ms);

// A frame's line, "\n" included.
std::string FormatFrameLine(const Frame& frame);
// A note's comment line, "\n" included; control characters in `text` become '?', so a note
// is always one line.
std::string FormatNoteLine(std::int64_t epoch_ms, std::string_view text);

// A time as the recording writes it, "YYYY-MM-DDTHH:MM:SS.mmm+HH:MM": seconds and
// milliseconds may be left out, and the offset may be "Z", "+HH:MM" or "-HH:MM". Without an
// offset the time is local. Nothing when `text` is not such a time.
std::optional<std::int64_t> ParseIsoTime(std::string_view text);

struct RecordedFrame {
  std::int64_t time_ms = 0;  // ms since the epoch
  FrameKind kind = FrameKind::LogFrame;
  std::string bytes;
};

// What a line of a recording holds: a frame, nothing (a comment or an empty line), or an
// error that says what is wrong with it.
struct ParsedLine {
  std::optional<RecordedFrame> frame;
  std::string error;  // empty unless the line is not a recording's
};
// `line` without its "\n". A frame line needs its time with an offset, a kind that matches
// the bytes, and 1 to 255 bytes.
ParsedLine ParseRecordLine(std::string_view line);

}  // namespace dralvo
