#include "terminal/input_decoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "support/hex.h"
#include "support/input_events.h"

namespace dralvo {

// Readable failures: "key 59", "mouse (5,25) buttons 1 change", "break".
void PrintTo(const InputEvent& e, std::ostream* os) {
  switch (e.kind) {
    case InputEvent::Kind::Key: *os << "key " << int(e.key); break;
    case InputEvent::Kind::Break: *os << "break"; break;
    case InputEvent::Kind::Mouse:
      *os << "mouse (" << e.column << "," << e.row << ") buttons " << e.buttons
          << (e.button_change ? " change" : " motion");
      break;
  }
}

namespace {

using namespace std::string_literals;
using Events = std::vector<InputEvent>;

// Failing cases show what went in.
using testing::Escaped;

Events Keys(std::string_view bytes) {
  Events out;
  for (unsigned char c : bytes) {
    InputEvent e;
    e.key = c;
    out.push_back(e);
  }
  return out;
}
Events Ext(std::uint8_t scan_code) { return Keys(std::string{'\0', static_cast<char>(scan_code)}); }
Events Break() {
  InputEvent e;
  e.kind = InputEvent::Kind::Break;
  return {e};
}
Events Mouse(int column, int row, std::uint16_t buttons, bool change) {
  return {testing::MouseReport(column, row, buttons, change)};
}
Events operator+(Events a, const Events& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Case {
  std::string bytes;
  Events events;
};

// Feeds each case whole, then cut at every point into two reads a millisecond apart, then
// one byte a read: the events must not depend on how the terminal's bytes were split.
void ExpectDecodes(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE("bytes in: \"" + Escaped(c.bytes) + "\"");
    {
      InputDecoder d;
      Events out;
      d.Feed(c.bytes, 1000, out);
      EXPECT_EQ(out, c.events) << "in one read";
      EXPECT_EQ(d.PendingTimeoutMs(1000), -1) << "left pending";
    }
    for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) {
      InputDecoder d;
      Events out;
      d.Feed(std::string_view(c.bytes).substr(0, cut), 1000, out);
      d.Feed(std::string_view(c.bytes).substr(cut), 1001, out);
      EXPECT_EQ(out, c.events) << "cut after byte " << cut;
    }
    InputDecoder d;
    Events out;
    for (char b : c.bytes) d.Feed(std::string_view(&b, 1), 1000, out);
    EXPECT_EQ(out, c.events) << "one byte a read";
  }
}

TEST(InputDecoder, PlainBytesAreTheirPcKeyBytes) {
  ExpectDecodes({
      {"a", Keys("a")},
      {"Zz09~ ", Keys("Zz09~ ")},
      {";", Keys(";")},  // 59, the same byte as F1's scan code
      {"\r", Keys("\r")},
      {"\t", Keys("\t")},
      {"\x7f", Keys("\x08")},  // the terminal's Backspace
      {"\x08", Keys("\x08")},
      {"\x03", Break()},
      {"a\x03" "b", Keys("a") + Break() + Keys("b")},
      {"\0"s, Ext(3)},  // Ctrl-@ is the PC's extended 0, 3, never a lone 0
  });
}

TEST(InputDecoder, F1InEveryFormIsZeroThen59) {
  ExpectDecodes({
      {"\x1bOP", Ext(59)},
      {"\x1b[11~", Ext(59)},
      {"\x1b[[A", Ext(59)},  // linux console
      {"\x1b[P", Ext(59)},
      {"\x1b[1;1P", Ext(59)},  // "no modifier", spelt out
      {"\x1b[11;1~", Ext(59)},
  });
}

TEST(InputDecoder, ModifiedFunctionKeysAreOtherKeysAsOnThePc) {
  ExpectDecodes({
      {"\x1b[1;2P", Ext(84)},    // shift+F1
      {"\x1b[11;2~", Ext(84)},
      {"\x1bO2P", Ext(84)},
      {"\x1b[1;5P", Ext(94)},    // ctrl+F1
      {"\x1b[11;5~", Ext(94)},
      {"\x1b[1;3P", Ext(104)},   // alt+F1
      {"\x1b[11;3~", Ext(104)},
      {"\x1b[1;9P", Ext(104)},   // meta counts as alt
      {"\x1b[1;7P", Ext(104)},   // alt+ctrl: alt wins, as in the BIOS
      {"\x1b[1;6P", Ext(94)},    // shift+ctrl: ctrl
      {"\x1b[1;2Q", Ext(85)},    // shift+F2
      {"\x1b[21;5~", Ext(103)},  // ctrl+F10
      {"\x1b[23;2~", Ext(135)},  // shift+F11
      {"\x1b[24;3~", Ext(140)},  // alt+F12
      {"\x1b[24;5~", Ext(138)},  // ctrl+F12
      // Other keys keep their codes whatever is held.
      {"\x1b[1;5A", Ext(72)},
      {"\x1b[3;2~", Ext(83)},
  });
}

TEST(InputDecoder, ExtendedKeysGiveTheirScanCodes) {
  ExpectDecodes({
      {"\x1bOQ", Ext(60)},        {"\x1bOR", Ext(61)},        {"\x1bOS", Ext(62)},
      {"\x1b[12~", Ext(60)},      {"\x1b[13~", Ext(61)},      {"\x1b[14~", Ext(62)},
      {"\x1b[15~", Ext(63)},      {"\x1b[17~", Ext(64)},      {"\x1b[18~", Ext(65)},
      {"\x1b[19~", Ext(66)},      {"\x1b[20~", Ext(67)},      {"\x1b[21~", Ext(68)},
      {"\x1b[23~", Ext(133)},     {"\x1b[24~", Ext(134)},     {"\x1b[[E", Ext(63)},
      {"\x1b[A", Ext(72)},        {"\x1bOA", Ext(72)},        {"\x1b[1;5A", Ext(72)},
      {"\x1b[B", Ext(80)},        {"\x1b[C", Ext(77)},        {"\x1b[D", Ext(75)},
      {"\x1b[H", Ext(71)},        {"\x1bOH", Ext(71)},        {"\x1b[1~", Ext(71)},
      {"\x1b[7~", Ext(71)},       {"\x1b[F", Ext(79)},        {"\x1b[4~", Ext(79)},
      {"\x1b[8~", Ext(79)},       {"\x1b[5~", Ext(73)},       {"\x1b[6~", Ext(81)},
      {"\x1b[2~", Ext(82)},       {"\x1b[3~", Ext(83)},       {"\x1b[3;2~", Ext(83)},
      {"\x1b[Z", Ext(15)},        {"\x1bOM", Keys("\r")},     {"\x1bOp\x1bOy", Keys("09")},
  });
}

TEST(InputDecoder, EscapeWithAKeyInOneGoIsAltAndThatKeyOneOtherKey) {
  ExpectDecodes({
      {"\x1bx", Ext(45)},  // alt+x, as the PC gives it
      {"\x1bX", Ext(45)},
      {"\x1bq", Ext(16)},
      {"\x1b" "a\x1bz", Ext(30) + Ext(44)},
      {"\x1b" "1", Ext(120)},
      {"\x1b" "0", Ext(129)},
      {"\x1b;", Ext(39)},  // never 59, F1's code
      {"\x1b\r", Ext(28)},
      {"\x1b\t", Ext(165)},
      {"\x1b\x7f", Ext(14)},
      {"\x1b ", Keys(" ")},             // alt+space is the space
      {"\x1b]", {}},                   // alt+] would be 0, 27: the ESC key's byte
      {"\x1b}", {}},
      {"\x1b\x01;", Keys(";")},         // no alt code: dropped
      {"\x1b\xc3\xa9;", Keys(";")},     // alt+é: dropped whole
      {"\x1b\x03", Keys("\x1b") + Break()},  // Ctrl-C always acts
      {"\x1b\x1bOP", Keys("\x1b") + Ext(59)},
      {"\x1b\x1bx", Keys("\x1b") + Ext(45)},
  });
}

TEST(InputDecoder, UnknownSequencesAreDroppedWhole) {
  ExpectDecodes({
      {"\x1b[I\x1b[O", {}},                                   // focus in, out
      {"\x1b[200~hi;\x1b[201~", Keys("hi;")},                 // paste markers
      {"\x1b[?1;2c", {}},                                     // device attributes
      {"\x1b[>0;276;0c", {}},
      {"\x1b[24;80R", {}},                                    // cursor position report
      {"\x1b[99~x", Keys("x")},
      {"\x1b[1;2$y;", Keys(";")},                             // intermediate byte
      {"\x1b[" + std::string(60, '1') + "~;", Keys(";")},     // far too long
      {"\x1b[<0;1M", {}},                                     // mouse report short of a field
      {"\x1b[<0;1;2;3M", {}},
      {"\x1b[[Z;", Keys(";")},
      {"\x1bOz;", Keys(";")},
      {"\x1b[1\x1b[A", Ext(72)},                              // ESC starts a new sequence
      {"\x1b[1\x03", Break()},                                // a control byte cuts it off
      {"\x1b[1\r", Keys("\r")},
  });
}

TEST(InputDecoder, Utf8CharactersBeyondAsciiAreDroppedWhole) {
  ExpectDecodes({
      {"a\xc3\xa9" "b", Keys("ab")},         // é
      {"\xe2\x82\xac;", Keys(";")},          // €
      {"\xf0\x9f\x8d\x84;", Keys(";")},      // a mushroom
      {"\x80\xff;", Keys(";")},              // stray bytes
      {"\xc3;", Keys(";")},                  // cut short by a plain byte
      {"\xe2\x82\x1bOP", Ext(59)},
  });
}

TEST(InputDecoder, SgrMouseReportsTrackTheButtonsHeld) {
  ExpectDecodes({
      {"\x1b[<0;5;25M", Mouse(5, 25, 1, true)},
      {"\x1b[<0;5;25M\x1b[<0;6;24m", Mouse(5, 25, 1, true) + Mouse(6, 24, 0, true)},
      {"\x1b[<2;3;4M", Mouse(3, 4, 2, true)},   // right
      {"\x1b[<1;3;4M", Mouse(3, 4, 4, true)},   // middle
      {"\x1b[<16;3;4M", Mouse(3, 4, 1, true)},  // ctrl+left: modifiers are not buttons
      {"\x1b[<35;7;8M", Mouse(7, 8, 0, false)},  // motion, nothing held
      {"\x1b[<0;1;1M\x1b[<32;9;2M\x1b[<0;9;2m",
       Mouse(1, 1, 1, true) + Mouse(9, 2, 1, false) + Mouse(9, 2, 0, true)},  // a drag
      {"\x1b[<0;1;1M\x1b[<2;1;1M\x1b[<2;1;1m\x1b[<0;1;1m",
       Mouse(1, 1, 1, true) + Mouse(1, 1, 3, true) + Mouse(1, 1, 1, true) + Mouse(1, 1, 0, true)},
      {"\x1b[<0;1;1M\x1b[<64;2;3M\x1b[<65;2;3M",
       Mouse(1, 1, 1, true) + Mouse(2, 3, 1, false) + Mouse(2, 3, 1, false)},  // wheel
      {"\x1b[<0;200;60M", Mouse(200, 60, 1, true)},  // beyond the screen: kept
      // Motion with no button held: the release that never came has happened.
      {"\x1b[<0;5;25M\x1b[<35;6;24M", Mouse(5, 25, 1, true) + Mouse(6, 24, 0, true)},
      {"\x1b[<0;5;25M\x1b[<2;5;25M\x1b[<35;5;25M",
       Mouse(5, 25, 1, true) + Mouse(5, 25, 3, true) + Mouse(5, 25, 0, true)},
      {"\x1b[<0;5;25M\x1b[<32;6;24M\x1b[<35;7;23M\x1b[<35;8;22M",
       Mouse(5, 25, 1, true) + Mouse(6, 24, 1, false) + Mouse(7, 23, 0, true) +
           Mouse(8, 22, 0, false)},
      {"\x1b[<0;5;25M\x1b[<67;6;24M", Mouse(5, 25, 1, true) + Mouse(6, 24, 1, false)},  // wheel
  });
}

TEST(InputDecoder, X10MouseReportsTrackTheButtonsHeld) {
  ExpectDecodes({
      {"\x1b[M !!", Mouse(1, 1, 1, true)},
      {"\x1b[M %9\x1b[M#%9", Mouse(5, 25, 1, true) + Mouse(5, 25, 0, true)},
      {"\x1b[M\"!!\x1b[M !!\x1b[M#!!",
       Mouse(1, 1, 2, true) + Mouse(1, 1, 3, true) + Mouse(1, 1, 0, true)},  // release clears all
      {"\x1b[M !!\x1b[M@*+", Mouse(1, 1, 1, true) + Mouse(10, 11, 1, false)},  // drag
      {"\x1b[M`!!\x1b[Ma!!", Mouse(1, 1, 0, false) + Mouse(1, 1, 0, false)},  // wheel
      {"\x1b[M %9\x1b[MC&8", Mouse(5, 25, 1, true) + Mouse(6, 24, 0, true)},  // motion, none held
      {"\x1b[M ;;", Mouse(27, 27, 1, true)},              // raw bytes are never keys
      {"\x1b[M \xff\x39", Mouse(223, 25, 1, true)},
      {"\x1b[M \0!"s, Mouse(-32, 1, 1, true)},             // 0: out of reach
      // A control byte cuts a report short: the report is dropped, the byte is a key.
      {"\x1b[M \x1b\x03", Keys("\x1b") + Break()},
      {"\x1b[M !\r", Keys("\r")},
      {"\x1b[M\x1b[M !!", Mouse(1, 1, 1, true)},
  });
}

TEST(InputDecoder, KeysAndMouseInOneReadKeepTheirOrder) {
  ExpectDecodes({
      {"a\x1b[<0;3;25M\x1b[<0;3;25mb\x1bOP;\x1b[M %9",
       Keys("a") + Mouse(3, 25, 1, true) + Mouse(3, 25, 0, true) + Keys("b") + Ext(59) +
           Keys(";") + Mouse(5, 25, 1, true)},
  });
}

TEST(InputDecoder, LoneEscapeBecomesAKeyAfterASilence) {
  InputDecoder d;
  Events out;
  EXPECT_EQ(d.PendingTimeoutMs(0), -1);
  d.Feed("x\x1b", 1000, out);
  EXPECT_EQ(out, Keys("x"));
  EXPECT_EQ(d.PendingTimeoutMs(1000), InputDecoder::kLoneEscapeMs);
  EXPECT_EQ(d.PendingTimeoutMs(1020), InputDecoder::kLoneEscapeMs - 20);
  d.Expire(1020, out);  // too early: still waiting for what may follow
  EXPECT_EQ(out, Keys("x"));
  EXPECT_EQ(d.PendingTimeoutMs(1000 + InputDecoder::kLoneEscapeMs), 0);
  EXPECT_EQ(d.PendingTimeoutMs(5000), 0);
  d.Expire(1000 + InputDecoder::kLoneEscapeMs, out);
  EXPECT_EQ(out, Keys("x\x1b"));
  EXPECT_EQ(d.PendingTimeoutMs(2000), -1);
  d.Feed("[A", 2000, out);  // no longer part of a sequence
  EXPECT_EQ(out, Keys("x\x1b[A"));
}

TEST(InputDecoder, BytesAfterTheSilenceDoNotJoinALoneEscape) {
  // The terminal layer may feed late bytes without having called Expire.
  InputDecoder d;
  Events out;
  d.Feed("\x1b", 1000, out);
  d.Feed("OP", 1000 + InputDecoder::kLoneEscapeMs + 10, out);
  EXPECT_EQ(out, Keys("\x1bOP"));
}

TEST(InputDecoder, EscapeTypedRightAfterACutMouseReportIsTheEscapeKey) {
  for (std::string cut : {"\x1b[M", "\x1b[M ", "\x1b[M !", "\x1b[<0;5", "\x1b[<0;5;25", "\x1b["}) {
    SCOPED_TRACE("bytes in: \"" + Escaped(cut) + "\"");
    InputDecoder d;
    Events out;
    d.Feed(cut, 1000, out);
    d.Feed("\x1b", 1010, out);  // well before the cut report would be given up
    EXPECT_EQ(out, Events{});
    d.Expire(1010 + InputDecoder::kLoneEscapeMs, out);
    EXPECT_EQ(out, Keys("\x1b"));
    EXPECT_EQ(d.PendingTimeoutMs(2000), -1);
  }
}

TEST(InputDecoder, UnfinishedSequenceIsDroppedAfterASilence) {
  for (std::string cut : {"\x1b[", "\x1b[1;", "\x1bO", "\x1b[[", "\x1b[M", "\x1b[M !", "\x1b[<0;5;2",
                          "\xe2\x82"}) {
    SCOPED_TRACE("bytes in: \"" + Escaped(cut) + "\"");
    InputDecoder d;
    Events out;
    d.Feed(cut.substr(0, cut.size() - 1), 1000, out);
    d.Feed(cut.substr(cut.size() - 1), 1010, out);  // the silence counts from the last byte
    EXPECT_EQ(d.PendingTimeoutMs(1010), InputDecoder::kUnfinishedSequenceMs);
    d.Expire(1010 + InputDecoder::kUnfinishedSequenceMs, out);
    EXPECT_EQ(d.PendingTimeoutMs(2000), -1);
    d.Feed(";", 2000, out);
    EXPECT_EQ(out, Keys(";"));
  }
}

}  // namespace
}  // namespace dralvo
