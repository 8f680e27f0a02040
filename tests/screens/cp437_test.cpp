#include "screens/cp437.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <clocale>
#include <cwchar>
#include <optional>
#include <string>

#include "support/hex.h"

namespace dralvo {
namespace {

using testing::HexByte;

// Decodes exactly one UTF-8 code point, or returns -1.
long OneCodePoint(std::string_view s) {
  if (s.empty()) return -1;
  const auto b0 = static_cast<unsigned char>(s[0]);
  const std::size_t n = b0 < 0x80         ? 1
                        : (b0 >> 5) == 6  ? 2
                        : (b0 >> 4) == 14 ? 3
                        : (b0 >> 3) == 30 ? 4
                                          : 0;
  // Trailing bytes fail here as well as short sequences, and a continuation byte in first place
  // (0x80 to 0xBF) has n == 0.
  if (n == 0 || s.size() != n) return -1;
  // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. For E2 98 BA it leaves 2, and the loop then makes 0x98 and finally 0x263A.
  long cp = n == 1 ? b0 : b0 & (0x3F >> (n - 1));
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  return cp;
}

// The byte whose glyph is exactly `utf8`, or nothing: a blank is the space, never 0x00.
std::optional<std::uint8_t> Cp437FromUtf8(std::string_view utf8) {
  if (utf8 == " ") return 0x20;
  for (int b = 1; b < 256; ++b) {
    if (Cp437ToUtf8(static_cast<std::uint8_t>(b)) == utf8) return static_cast<std::uint8_t>(b);
  }
  return std::nullopt;
}

TEST(Cp437, EveryByteRoundTripsThroughItsGlyph) {
  for (int b = 1; b < 256; ++b) {
    const auto back = Cp437FromUtf8(Cp437ToUtf8(static_cast<std::uint8_t>(b)));
    ASSERT_TRUE(back.has_value()) << HexByte(b);
    // The search returns the lowest matching byte, so if two bytes shared a glyph the higher one
    // would fail here.
    EXPECT_EQ(*back, b) << HexByte(b) << " -> " << Cp437ToUtf8(static_cast<std::uint8_t>(b));
  }
  // NUL shows as a blank, and a blank is the space.
  EXPECT_EQ(Cp437ToUtf8(0), " ");
  EXPECT_EQ(Cp437FromUtf8(" "), 0x20);
  EXPECT_FALSE(Cp437FromUtf8("x\x01").has_value());
}

TEST(Cp437, EveryGlyphIsOnePrintableCodePointOneColumnWide) {
  // wcwidth depends on LC_CTYPE. Where C.UTF-8 cannot be set, only the width check is left out.
  const bool utf8 = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
  for (int b = 0; b < 256; ++b) {
    const long cp = OneCodePoint(Cp437ToUtf8(static_cast<std::uint8_t>(b)));
    // This also catches the -1 that OneCodePoint gives for anything but a single code point.
    ASSERT_GE(cp, 0x20) << HexByte(b);
    EXPECT_FALSE(cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) << HexByte(b);
    if (utf8) {
      EXPECT_EQ(wcwidth(static_cast<wchar_t>(cp)), 1) << HexByte(b);
    }
  }
  std::setlocale(LC_CTYPE, "C");
}

TEST(Cp437, ControlRangeShowsThePcGlyphs) {
  const std::string_view expected[] = {"☺", "☻", "♥", "♦", "♣", "♠", "•", "◘", "○", "◙", "♂",
                                       "♀", "♪", "♫", "☼", "►", "◄", "↕", "‼", "¶", "§", "▬",
                                       "↨", "↑", "↓", "→", "←", "∟", "↔", "▲", "▼"};
  // Byte 0 has no entry, so the table is shifted by one: expected[0] belongs to byte 1.
  for (int b = 1; b < 0x20; ++b)
    EXPECT_EQ(Cp437ToUtf8(static_cast<std::uint8_t>(b)), expected[b - 1]) << HexByte(b);
  EXPECT_EQ(Cp437ToUtf8(0x7F), "⌂");
}

TEST(Cp437, PrintableRangeAgreesWithIconv) {
  iconv_t cd = iconv_open("UTF-8", "IBM437");
  if (cd == reinterpret_cast<iconv_t>(-1)) GTEST_SKIP() << "iconv has no IBM437";
  for (int b = 0x20; b < 256; ++b) {
    if (b == 0x7F) continue;  // iconv: DEL
    char in = static_cast<char>(b);
    char out[8] = {};
    char* inp = &in;
    char* outp = out;
    // iconv moves both pointers and lowers both counts, so all four are set afresh for each byte;
    // afterwards outp marks the end of the glyph in out.
    std::size_t inleft = 1, outleft = sizeof out;
    ASSERT_NE(iconv(cd, &inp, &inleft, &outp, &outleft), static_cast<std::size_t>(-1))
        << HexByte(b);
    EXPECT_EQ(Cp437ToUtf8(static_cast<std::uint8_t>(b)), std::string(out, outp)) << HexByte(b);
  }
  iconv_close(cd);
}

TEST(Cp437, StandInsArePrintableAsciiAndReadable) {
  for (int b = 0; b < 256; ++b) {
    const char c = Cp437AsciiStandIn(static_cast<std::uint8_t>(b));
    EXPECT_TRUE(c >= 0x20 && c < 0x7F) << HexByte(b);
    if (b >= 0x20 && b < 0x7F) {
      EXPECT_EQ(c, b) << HexByte(b);
    }
  }
  const std::pair<int, char> cases[] = {{0xF8, 'o'}, {0xC4, '-'}, {0xB3, '|'}, {0xDA, '+'},
                                        {0xD9, '+'}, {0x82, 'e'}, {0x9A, 'U'}, {0xFF, ' '}};
  for (auto [b, c] : cases)
    EXPECT_EQ(Cp437AsciiStandIn(static_cast<std::uint8_t>(b)), c) << HexByte(b);
}

TEST(Cp437, BoxPartsAndDegreeHaveLineDrawingKeys) {
  const std::pair<int, char> cases[] = {{179, 'x'}, {191, 'k'}, {192, 'm'}, {196, 'q'},
                                        {217, 'j'}, {218, 'l'}, {248, 'f'}, {205, 'q'},
                                        {197, 'n'}, {'A', 0},   {0x01, 0}};
  for (auto [b, key] : cases)
    EXPECT_EQ(Cp437LineDrawing(static_cast<std::uint8_t>(b)), key) << HexByte(b);
}

}  // namespace
}  // namespace dralvo

namespace dralvo {
namespace {

// The literals are split after \xF8 because the C that follows is a hex digit and would be read as
// part of the escape.
TEST(PrintableNote, DegreeSignsReadAsOnTheScreenAndNothingIsEscapedTwice) {
  const struct {
    std::string note, want;
  } cases[] = {
      {"Room 2: 31 \xF8" "C above 28 \xF8" "C", "Room 2: 31 \xC2\xB0" "C above 28 \xC2\xB0" "C"},
      {"COM1 (/dev/x\\x1b[2J) lost", "COM1 (/dev/x\\x1b[2J) lost"},  // escaped when it was made
      {"raw \x1b]0;t\x07\r\n\x9b", "raw \\x1b]0;t\\x07\\x0d\\x0a\\x9b"},
  };
  for (const auto& c : cases) EXPECT_EQ(PrintableNote(c.note), c.want) << testing::Escaped(c.note);
}

}  // namespace
}  // namespace dralvo
