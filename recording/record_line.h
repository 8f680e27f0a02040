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

#include "protocol/frame.h"
#include "protocol/text.h"

namespace dralvo {

// A frame's line, "\n" included.
std::string FormatFrameLine(const Frame& frame);
// A note's comment line, "\n" included; `text` (screen text, as the log window shows it)
// goes in PrintableNote, so a note is always one line and no byte of it acts on a terminal
// that shows the file; its degree signs read as UTF-8 "°".
std::string FormatNoteLine(std::int64_t epoch_ms, std::string_view text);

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
