// Code page 437 as the screen shows it, wherever it is shown (a terminal, a page): every one
// of the 256 bytes has a glyph, the control range 0x00-0x1F and 0x7F included (the PC's
// text memory has no control bytes). iconv maps 0x00-0x1F and 0x7F to control characters,
// so this table is ours.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dralvo {

// The UTF-8 text of the glyph of `ch`: one code point, one column wide. 0x00 shows as a
// blank, as on the PC.
std::string_view Cp437ToUtf8(std::uint8_t ch);

// For terminals without UTF-8: the VT100 line-drawing character (the key of terminfo's
// acsc: 'q' for a horizontal line, 'f' for the degree sign, ...) that stands for `ch`, or 0
// when the line-drawing set has nothing for it.
char Cp437LineDrawing(std::uint8_t ch);

// A readable printable-ASCII stand-in (0x20-0x7E) for `ch`, one column: the base letter of
// an accented one, '+' '-' '|' for box parts, "o" for the degree sign.
char Cp437AsciiStandIn(std::uint8_t ch);

// A note the log window shows, for a file or a journal: every byte that could act on a
// terminal escaped as Printable (protocol/text.h) escapes it, the degree sign as its UTF-8
// glyph, so that "31 °C" reads there as on the screen, and a backslash kept: the note's
// quotes of outside text were escaped when the note was made, and stay as they were.
std::string PrintableNote(std::string_view screen_text);

}  // namespace dralvo
