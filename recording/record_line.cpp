/*
 * Writes frames and notes as text lines and reads a line back. ParseRecordLine splits at the first
 * two spaces and then checks time, kind, length and digits in that order; the first check that
 * fails returns with only the error set. The frame is filled in at the very end, so a caller never
 * gets a partial one.
 */
#include "recording/record_line.h"

#include <utility>

#include "protocol/text.h"
#include "screens/cp437.h"

namespace dralvo {

std::string FormatFrameLine(const Frame& frame) {
  std::string line = FormatLocalTime(frame.arrival_ms);
  line += ' ';
  line += KindName(frame.kind);
  line += ' ';
  line += EncodeHex(frame.bytes, HexCase::kUpper);
  line += '\n';
  return line;
}

std::string FormatNoteLine(std::int64_t epoch_ms, std::string_view text) {
  std::string line = "# " + FormatLocalTime(epoch_ms) + " " + PrintableNote(text) + "\n";
  return line;
}

ParsedLine ParseRecordLine(std::string_view line) {
  ParsedLine result;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // a copy with CRLF ends
  // Neither frame nor error is set here, which tells the caller to skip the line.
  if (line.empty() || line.front() == '#') return result;

  const std::size_t first = line.find(' ');
  // Without the npos test, first + 1 would wrap to 0 and search the line again from its start.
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
    result.error =
        "bad time '" + Printable(time) + "': want YYYY-MM-DDTHH:MM:SS.mmm with its UTC offset";
    return result;
  }
  if (kind != "CH" && kind != "SP" && kind != "LOG") {
    result.error = "bad kind '" + Printable(kind) + "': want CH, SP or LOG";
    return result;
  }
  if (hex.empty() || hex.size() % 2 != 0) {
    result.error = hex.empty() ? "no bytes" : "bad hex: an odd number of digits";
    return result;
  }
  if (hex.size() / 2 > kFrameCapacity) {
    result.error = "more than " + std::to_string(kFrameCapacity) + " bytes, longer than a frame";
    return result;
  }
  RecordedFrame frame;
  frame.time_ms = parsed_time->epoch_ms;
  std::optional<std::string> bytes = DecodeHex(hex);
  if (!bytes) {
    // Relies on DecodeHex failing only for a bad digit: the length is even and not zero, so some
    // pair then stops the loop before the end.
    std::size_t i = 0;
    while (HexDigitValue(hex[i]) >= 0 && HexDigitValue(hex[i + 1]) >= 0) i += 2;
    // The column counts from 1 and names the pair's first digit: with the second space at index
    // 32, the hex starts at column 34, and a bad second pair (i = 2) gives 36.
    result.error =
        "bad hex '" + Printable(hex.substr(i, 2)) + "' at column " + std::to_string(second + 2 + i);
    return result;
  }
  frame.bytes = std::move(*bytes);
  // The kind is worked out from the bytes; the written one serves only as a cross-check.
  frame.kind = ClassifyFrame(frame.bytes);
  if (KindName(frame.kind) != kind) {
    result.error = "kind " + Printable(kind) + " does not match the bytes, which make a " +
                   std::string(KindName(frame.kind)) + " frame";
    return result;
  }
  result.frame = std::move(frame);
  return result;
}

}  // namespace dralvo
