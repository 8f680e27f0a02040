#include "screens/cp437.h"

#include <array>

#include "protocol/text.h"
#include "screens/layout.h"

namespace dralvo {

namespace {

// Index = the code page 437 byte. Rows of sixteen.
constexpr std::array<std::string_view, 256> kGlyphs = {
    " ", "☺", "☻",  "♥",      "♦", "♣", "♠", "•", "◘", "○", "◙", "♂", "♀", "♪", "♫", "☼", "►",  "◄",
    "↕", "‼", "¶",  "§",      "▬", "↨", "↑", "↓", "→", "←", "∟", "↔", "▲", "▼", " ", "!", "\"", "#",
    "$", "%", "&",  "'",      "(", ")", "*", "+", ",", "-", ".", "/", "0", "1", "2", "3", "4",  "5",
    "6", "7", "8",  "9",      ":", ";", "<", "=", ">", "?", "@", "A", "B", "C", "D", "E", "F",  "G",
    "H", "I", "J",  "K",      "L", "M", "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X",  "Y",
    "Z", "[", "\\", "]",      "^", "_", "`", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j",  "k",
    "l", "m", "n",  "o",      "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z", "{", "|",  "}",
    "~", "⌂", "Ç",  "ü",      "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä",  "Å",
    "É", "æ", "Æ",  "ô",      "ö", "ò", "û", "ù", "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ", "á",  "í",
    "ó", "ú", "ñ",  "Ñ",      "ª", "º", "¿", "⌐", "¬", "½", "¼", "¡", "«", "»", "░", "▒", "▓",  "│",
    "┤", "╡", "╢",  "╖",      "╕", "╣", "║", "╗", "╝", "╜", "╛", "┐", "└", "┴", "┬", "├", "─",  "┼",
    "╞", "╟", "╚",  "╔",      "╩", "╦", "╠", "═", "╬", "╧", "╨", "╤", "╥", "╙", "╘", "╒", "╓",  "╫",
    "╪", "┘", "┌",  "█",      "▄", "▌", "▐", "▀", "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ", "Φ",  "Θ",
    "Ω", "δ", "∞",  "φ",      "ε", "∩", "≡", "±", "≥", "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·",  "√",
    "ⁿ", "²", "■",  "\u00A0",
};

// Printable ASCII for every byte, for terminals that take neither UTF-8 nor the glyph
// from the line-drawing set. Corners and tees become +, lines - | (= for a double one).
constexpr std::string_view kAscii =
    " @@*****#o#mfdd*"   // 0x00
    "><|!PS_|^v><L-^v"   // 0x10
    " !\"#$%&'()*+,-./"  // 0x20
    "0123456789:;<=>?"   // 0x30
    "@ABCDEFGHIJKLMNO"   // 0x40
    "PQRSTUVWXYZ[\\]^_"  // 0x50
    "`abcdefghijklmno"   // 0x60
    "pqrstuvwxyz{|}~^"   // 0x70
    "CueaaaaceeeiiiAA"   // 0x80
    "EaAooouuyOUcLYPf"   // 0x90
    "aiounNao?--%%!<>"   // 0xA0
    "###|++++++|+++++"   // 0xB0
    "++++-++++++++=++"   // 0xC0
    "+++++++++++#####"   // 0xD0
    "aBGpSsutFOOd8fen"   // 0xE0
    "=+><||/~o..vn2# ";  // 0xF0
static_assert(kAscii.size() == 256);

// The VT100 special graphics key for the box parts, blocks and the few symbols the set
// has; double lines fall to the single ones of the set.
constexpr char LineDrawingOf(std::uint8_t ch) {
  switch (ch) {
    case 0xB3:
    case 0xBA: return 'x';  // │ ║
    case 0xC4:
    case 0xCD: return 'q';  // ─ ═
    case 0xDA:
    case 0xC9:
    case 0xD5:
    case 0xD6: return 'l';  // ┌ ╔ ╒ ╓
    case 0xBF:
    case 0xBB:
    case 0xB8:
    case 0xB7: return 'k';  // ┐ ╗ ╕ ╖
    case 0xC0:
    case 0xC8:
    case 0xD4:
    case 0xD3: return 'm';  // └ ╚ ╘ ╙
    case 0xD9:
    case 0xBC:
    case 0xBE:
    case 0xBD: return 'j';  // ┘ ╝ ╛ ╜
    case 0xC3:
    case 0xCC:
    case 0xC6:
    case 0xC7: return 't';  // ├ ╠ ╞ ╟
    case 0xB4:
    case 0xB9:
    case 0xB5:
    case 0xB6: return 'u';  // ┤ ╣ ╡ ╢
    case 0xC1:
    case 0xCA:
    case 0xCF:
    case 0xD0: return 'v';  // ┴ ╩ ╧ ╨
    case 0xC2:
    case 0xCB:
    case 0xD1:
    case 0xD2: return 'w';  // ┬ ╦ ╤ ╥
    case 0xC5:
    case 0xCE:
    case 0xD8:
    case 0xD7: return 'n';  // ┼ ╬ ╪ ╫
    case 0xB0:
    case 0xB1:
    case 0xB2: return 'a';  // ░ ▒ ▓
    case 0xDB: return '0';  // █
    case 0xF8: return 'f';  // °
    case 0xF1: return 'g';  // ±
    case 0xF3: return 'y';  // ≤
    case 0xF2: return 'z';  // ≥
    case 0xE3: return '{';  // π
    case 0x9C: return '}';  // £
    case 0x07:
    case 0xF9:
    case 0xFA: return '~';  // • ∙ ·
    case 0x1A:
    case 0x10: return '+';  // → ►
    case 0x1B:
    case 0x11: return ',';  // ← ◄
    case 0x18:
    case 0x1E: return '-';  // ↑ ▲
    case 0x19:
    case 0x1F: return '.';  // ↓ ▼
    default: return 0;
  }
}

}  // namespace

std::string_view Cp437ToUtf8(std::uint8_t ch) { return kGlyphs[ch]; }

char Cp437LineDrawing(std::uint8_t ch) { return LineDrawingOf(ch); }

char Cp437AsciiStandIn(std::uint8_t ch) { return kAscii[ch]; }

std::string PrintableNote(std::string_view screen_text) {
  // A note is our own sentence, whose quotes were escaped where they were made: a
  // backslash in it is such an escape and stays, so nothing is escaped twice.
  std::string out;
  out.reserve(screen_text.size());
  for (const char c : screen_text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == layout::kDegreeSign[0]) {
      out += Cp437ToUtf8(byte);
    } else if (c == '\\' || (byte >= 0x20 && byte < 0x7F)) {
      out.push_back(c);
    } else {
      out += Printable(std::string_view(&c, 1));
    }
  }
  return out;
}

}  // namespace dralvo
