// The program as a user meets it: command line, port selection, log frames from the
// serial line, and leaving by ESC, by the status bar and by Ctrl-C.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/checks.h"
#include "e2e/harness.h"
#include "support/case_names.h"

namespace dralvo::e2e {
namespace {

// Port 1 is the default because the program takes COM1 when it gets no argument. With serial_port
// 0 the harness names no working line at all, as the missing-device test needs.
Options Dralvo(std::vector<std::string> args = {}, int serial_port = 1) {
  Options options;
  options.args = std::move(args);
  options.serial_port = serial_port;
  return options;
}

// Every argument is quoted, so that an empty one shows as "" in a failure message and differs from
// no arguments, "(none)".
std::string Joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "\"" : " \"") + a + "\"";
  return out.empty() ? "(none)" : out;
}

// "None", "COM1", "9_2": the arguments as a test's name.
std::string ArgumentsName(const std::vector<std::string>& args) {
  std::string name;
  for (const auto& a : args) name += (name.empty() ? "" : "_") + dralvo::testing::CaseName(a);
  return name.empty() ? "None" : name;
}

// The terminal turns "\n" into "\r\n" on its way out.
std::string WithoutOnlcr(std::string text) {
  // A "\r\n" the program writes itself arrives as "\r\r\n"; one "\r" is taken out at a time and
  // the search starts again from the front, so a longer run of "\r" before "\n" shrinks to one as
  // well.
  for (size_t at; (at = text.find("\r\r\n")) != std::string::npos;) text.erase(at, 1);
  return text;
}

// A screen row built cell by cell, as UTF-8.
class RowText {
 public:
  // Cells not put stay blank, so comparing a whole row also proves that nothing else was drawn in
  // it.
  RowText() : cells_(80, " ") {}
  // Columns count from 1 and advance by one for each UTF-8 character, not for each byte: "┌" is
  // three bytes but fills one cell. Nothing checks the range, so the text must end by column 80. A
  // later Put overwrites an earlier one, which is why rules are drawn first and their titles
  // after.
  RowText& Put(int column, std::string_view text) {
    for (size_t i = 0; i < text.size(); ++column) {
      size_t length = 1;
      // Where char is signed, bytes from 0x80 up are negative and would fall through to length 1,
      // splitting a glyph over several cells.
      auto lead = static_cast<unsigned char>(text[i]);
      if (lead >= 0xF0) length = 4;
      else if (lead >= 0xE0) length = 3;
      else if (lead >= 0xC0) length = 2;
      cells_[column - 1] = std::string(text.substr(i, length));
      i += length;
    }
    return *this;
  }
  RowText& Line(int from, int to) {
    for (int c = from; c <= to; ++c) Put(c, "─");
    return *this;
  }
  // Both ends are included, as in the screen's own Text(row, from, to) that it is compared with.
  std::string Text(int from, int to) const {
    std::string out;
    for (int c = from; c <= to; ++c) out += cells_[c - 1];
    return out;
  }

 private:
  std::vector<std::string> cells_;
};

// " HH:MM:SS " until the clock first runs, then the time in the same places.
bool IsClockTitle(std::string_view text) {
  if (text == " HH:MM:SS ") return true;
  // A '0' in the pattern stands for any digit and the other characters for themselves: " 12:34:56
  // " passes, " 12-34-56 " does not. Hours and minutes are not held to their ranges.
  const std::string_view pattern = " 00:00:00 ";
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (pattern[i] == '0' ? !digit : text[i] != pattern[i]) return false;
  }
  return true;
}

TEST(MainScreen, ShowsTheBoxSectionsLabelsAndStatusBar) {
  Session s(Dralvo());
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  // Indexed by screen row, so entry 0 is unused; row 25 is compared separately below.
  std::vector<RowText> rows(26);
  rows[1] = RowText().Put(1, "┌").Line(2, 79).Put(3, " Status and values ").Put(80, "┐");
  RowText headers;
  headers.Put(1, "│").Put(17, "│").Put(80, "│").Put(3, "CH:").Put(19, "CH:").Put(8, "#0");
  // The channel columns are seven apart: #1 stands at column 24 and #8 at column 73.
  for (int n = 1; n <= 8; ++n) headers.Put(7 * n + 17, "#" + std::to_string(n));
  rows[2] = rows[12] = headers;
  const char* external[] = {"T:", "", "BE:", "LP:", "HP:", "T1:", "T2:", "T3:"};
  const char* rooms[] = {"T:", "RH:", "OM:", "CM:", "BE:", "LA:", "VE:", "HE:"};
  // Rows 3 to 10 carry the eight labels of each side. The last three pairs appear again in the
  // Override section: i = 5 fills rows 8 and 13, i = 7 rows 10 and 15. An empty label leaves its
  // cells blank, as in row 4.
  for (int i = 0; i < 8; ++i) {
    RowText row;
    row.Put(1, "│").Put(17, "│").Put(80, "│").Put(3, external[i]).Put(19, rooms[i]);
    rows[3 + i] = row;
    if (i >= 5) rows[8 + i] = row;
  }
  rows[11] = RowText().Put(1, "│").Line(2, 79).Put(3, " Override ").Put(80, "│");
  rows[16] = RowText().Put(1, "│").Line(2, 79).Put(3, " Consumption ").Put(80, "│");
  rows[17] = RowText().Put(1, "│").Put(80, "│").Put(3, "Urms:").Put(23, "cosFi:").Put(43, "Q:");
  rows[17].Put(63, "qv:");
  rows[18] = RowText().Put(1, "│").Put(80, "│").Put(3, "Irms:").Put(23, "P:").Put(43, "S:");
  rows[19] = RowText().Put(1, "│").Line(2, 79).Put(3, " Log ").Put(80, "│");
  // No frame has been sent in this test, so the log window must still be empty.
  for (int row = 20; row <= 23; ++row) rows[row] = RowText().Put(1, "│").Put(80, "│");
  rows[24] = RowText().Put(1, "└").Line(2, 79).Put(80, "┘");

  // Row 1 except the clock, which shows its title or the time.
  EXPECT_EQ(s.Text(1, 1, 69), rows[1].Text(1, 69));
  EXPECT_EQ(s.Text(1, 80, 80), "┐");
  for (int row = 2; row <= 24; ++row) EXPECT_EQ(s.Row(row), rows[row].Text(1, 80)) << "row " << row;
  EXPECT_TRUE(IsClockTitle(s.Text(1, 70, 79))) << s.Text(1, 70, 79);
  EXPECT_EQ(s.Text(25, 1, 29), " F1 Help  ESC Exit" + std::string(11, ' '));

  // A blank's foreground never shows: kAny.
  constexpr int kAny = -99;
  struct Colours {
    int column, row, fg, bg;
  };
  // Sampled cells, one or more for each kind of part. Row 20 shows where the log window starts:
  // column 2 still has the box's blue, column 4 is already black. In the status bar, columns 2 and
  // 11 begin the key names and columns 5 and 15 the words after them.
  for (const Colours& c : {Colours{1, 1, 15, 1}, Colours{5, 1, 15, 1}, Colours{80, 24, 15, 1},
                           Colours{2, 20, kAny, 1}, Colours{3, 2, 14, 1}, Colours{8, 12, 14, 1},
                           Colours{73, 2, 14, 1}, Colours{19, 3, 15, 1}, Colours{4, 20, kAny, 0},
                           Colours{78, 23, kAny, 0}, Colours{2, 25, 4, 7}, Colours{5, 25, 0, 7},
                           Colours{11, 25, 4, 7}, Colours{15, 25, 0, 7}}) {
    ScreenCell cell = s.Cell(c.column, c.row);
    if (c.fg != kAny) {
      EXPECT_EQ(PcForeground(cell), c.fg) << "(" << c.column << ", " << c.row << ") " << cell.glyph;
    }
    EXPECT_EQ(PcColour(cell.bg), c.bg) << "(" << c.column << ", " << c.row << ") " << cell.glyph;
  }
}

class UsageTest : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(UsageTest, WritesTheUsageAndEndsWithOneTouchingNothingElse) {
  SCOPED_TRACE("arguments " + Joined(GetParam()));
  Session s(Dralvo(GetParam()));
  ASSERT_EQ(s.WaitExit(), ExitStatus::Code(1)) << s.Dump();
  // The whole output is compared, so a single escape sequence before or after the usage would fail
  // here.
  EXPECT_EQ(WithoutOnlcr(s.RawOutput()),
            "Usage: dralvo.exe [1..4]\r\n  1..4: COM #1..#4 port\r\n")
      << Hex(s.RawOutput());
  // The text has 24 characters and the blanks fill the row to 80; the second row has 23 and 57.
  EXPECT_EQ(s.Row(1), std::string("Usage: dralvo.exe [1..4]") + std::string(56, ' '));
  EXPECT_EQ(s.Row(2), std::string("  1..4: COM #1..#4 port") + std::string(57, ' '));
  // Asks about the entire run, since a program that entered the alternate screen and left it again
  // would look the same at the end.
  EXPECT_FALSE(s.EverAltScreen());
  EXPECT_EQ(s.Stderr(), "");
}

// "01" and "1x" are refused although a lenient number parser would read both as 1. In "9", "2" the
// valid second argument does not rescue the first; the port cases below hold the reverse, "2",
// "9", which is accepted.
INSTANTIATE_TEST_SUITE_P(BadArguments, UsageTest,
                         testing::Values(std::vector<std::string>{"5"},
                                         std::vector<std::string>{"0"},
                                         std::vector<std::string>{"01"},
                                         std::vector<std::string>{"COM1"},
                                         std::vector<std::string>{"1x"},
                                         std::vector<std::string>{""},
                                         std::vector<std::string>{"9", "2"}),
                         [](const testing::TestParamInfo<std::vector<std::string>>& test) {
                           // GoogleTest wants unique names made of letters, digits and
                           // underscores, which the raw arguments, an empty one among them, would
                           // not give.
                           return ArgumentsName(test.param);
                         });

struct PortCase {
  std::vector<std::string> args;
  int port;
};

void PrintTo(const PortCase& c, std::ostream* out) {
  *out << "arguments " << Joined(c.args) << ", COM" << c.port;
}

class PortTest : public testing::TestWithParam<PortCase> {};

// Only the selected port's variable names the serial line; a frame sent there shows up.
TEST_P(PortTest, ArgumentSelectsTheSerialPort) {
  const PortCase& c = GetParam();
  SCOPED_TRACE("arguments " + Joined(c.args) + ", expected COM" + std::to_string(c.port));
  // The harness gets the expected port, not the arguments' meaning: a program that chose another
  // port would not be on this line, and the frame would not show.
  Session s(Dralvo(c.args, c.port));
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  std::string frame = "frame on COM" + std::to_string(c.port);
  s.SendSerial(frame);
  EXPECT_TRUE(s.WaitForText(4, 20, frame)) << s.Dump();
}

// With every port's variable naming a missing device, the program names the port and the
// path it tried.
TEST_P(PortTest, MissingDeviceEndsWithTwoNamingItsPath) {
  const PortCase& c = GetParam();
  SCOPED_TRACE("arguments " + Joined(c.args) + ", expected COM" + std::to_string(c.port));
  Session s(Dralvo(c.args, 0));
  ASSERT_EQ(s.WaitExit(), ExitStatus::Code(2)) << s.Dump();
  EXPECT_NE(s.Stderr().find(MissingDevice(c.port)), std::string::npos) << s.Stderr();
  EXPECT_NE(s.Stderr().find("COM" + std::to_string(c.port)), std::string::npos) << s.Stderr();
  // The other ports' paths must be absent too, which shows that the message tells of the selected
  // port alone.
  for (int other = 1; other <= 4; ++other) {
    if (other == c.port) continue;
    EXPECT_EQ(s.Stderr().find(MissingDevice(other)), std::string::npos) << s.Stderr();
  }
  ExpectTerminalGivenBack(s);
}

INSTANTIATE_TEST_SUITE_P(Ports, PortTest,
                         testing::Values(PortCase{{}, 1}, PortCase{{"1"}, 1},
                                         PortCase{{"2"}, 2}, PortCase{{"3"}, 3},
                                         PortCase{{"4"}, 4}, PortCase{{"2", "9"}, 2}),
                         [](const testing::TestParamInfo<PortCase>& test) {
                           return ArgumentsName(test.param.args) + "_COM" +
                                  std::to_string(test.param.port);
                         });

TEST(LogWindow, FramesFillRowsTwentyToTwentyThreeThenScroll) {
  Session s(Dralvo());
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  const std::vector<std::string> frames = {"first", "second", "third", "fourth", "fifth"};
  // Each frame is awaited before the next is sent, so that a failure names the frame that did not
  // reach its row.
  for (size_t i = 0; i < 4; ++i) {
    s.SendSerial(frames[i]);
    ASSERT_TRUE(s.WaitForText(4, 20 + static_cast<int>(i), frames[i]))
        << frames[i] << "\n" << s.Dump();
  }
  s.SendSerial(frames[4]);
  ASSERT_TRUE(s.WaitForText(4, 23, "fifth")) << s.Dump();
  // With "fifth" in row 23 the window has scrolled and the rows above can be read at once. The
  // blank at the end matters: row 21 held "second" up to column 9, and " third " requires that its
  // last letter is gone.
  EXPECT_EQ(s.Text(20, 3, 10), " second ");
  EXPECT_EQ(s.Text(21, 3, 9), " third ");
  EXPECT_EQ(s.Text(22, 3, 10), " fourth ");
  ScreenCell cell = s.Cell(4, 23);
  EXPECT_EQ(PcColour(cell.fg), 7);  // light grey
  EXPECT_EQ(PcColour(cell.bg), 0);  // on black
  // Scrolling must stay inside the window: the border and the blank beside it are unchanged on
  // both sides.
  EXPECT_EQ(s.Text(20, 1, 2), "│ ");
  EXPECT_EQ(s.Text(23, 79, 80), " │");
}

struct ControlCase {
  std::string name;
  std::string frame;
  // A frame starts with a blank in column 3 and its text in column 4. A carriage return goes back
  // to column 3, so the second line of "ab\r\ncd" is expected as "cd " without a blank before it.
  std::vector<std::pair<int, std::string>> rows;  // (row, text from column 3)
};

void PrintTo(const ControlCase& c, std::ostream* out) {
  *out << c.name << ": frame " << Hex(c.frame);
}

class ControlBytesTest : public testing::TestWithParam<ControlCase> {};

// Frame bytes are glyphs on the screen; none of them reaches the terminal as a control.
TEST_P(ControlBytesTest, FrameBytesShowAsGlyphsAndNeverActOnTheTerminal) {
  const ControlCase& c = GetParam();
  SCOPED_TRACE("frame " + Hex(c.frame));
  Session s(Dralvo());
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  // Counts bytes, not columns: box glyphs take three bytes each, so the cut falls inside the glyph
  // of column 33. Both sides are cut alike, so the comparison holds.
  const std::string top_row = s.Row(1).substr(0, 60);  // left of the clock
  // Only output after this point is searched, because drawing the main screen may use such
  // sequences itself.
  const size_t mark = s.RawOutput().size();
  s.SendSerial(c.frame);
  // Waiting for the text first gives the checks below their meaning; before the frame is handled
  // they would pass on an untouched screen.
  for (const auto& [row, text] : c.rows)
    ASSERT_TRUE(s.WaitForText(3, row, text)) << "row " << row << "\n" << s.Dump();

  EXPECT_EQ(s.Row(1).substr(0, 60), top_row) << s.Dump();
  EXPECT_EQ(s.Text(25, 1, 18), " F1 Help  ESC Exit");
  EXPECT_TRUE(s.AltScreen());
  EXPECT_FALSE(s.CursorVisible());
  const std::string since = s.RawOutput().substr(mark);
  // A lone ESC cannot be ruled out, as the program's own drawing uses it; these look for the
  // frame's byte 0x01, its clear-screen sequence and the start of its title sequence.
  EXPECT_EQ(since.find('\x01'), std::string::npos) << Hex(since);
  EXPECT_EQ(since.find("\x1b[2J"), std::string::npos) << Hex(since);
  EXPECT_EQ(since.find("\x1b]"), std::string::npos) << Hex(since);
}

// The literals are split after \x01 and \x07 because a hex escape takes in every hex digit that
// follows: "\x01B" would be the single byte 0x1B.
INSTANTIATE_TEST_SUITE_P(
    Frames, ControlBytesTest,
    testing::Values(
        // 0x01 is a smiley, ESC a left arrow; the bell writes nothing.
        ControlCase{"SmileyEscapesAndBell",
                    "A\x01" "B\x1b[2JC\x1b]2;e2e\x07" "D",
                    {{20, " A☺B←[2JC←]2;e2eD "}}},
        // Carriage return and line feed move the cursor inside the window.
        ControlCase{"CarriageReturnLineFeed", "ab\r\ncd", {{20, " ab "}, {21, "cd "}}},
        // Bytes above 127, 0x9B (an 8-bit CSI elsewhere) among them, are glyphs too.
        ControlCase{"HighBytes", "\xb0\x9b\xdb\xf8\xc4", {{20, " ░¢█°─ "}}}),
    dralvo::testing::NameOfCase());

TEST(Leaving, EscEndsWithZeroAndGivesTheTerminalBack) {
  Session s(Dralvo());
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  // These show that the program did change the cursor and the mouse modes, so that finding them
  // restored after the exit proves something. Mode 1006 is the SGR form of mouse reports.
  EXPECT_FALSE(s.CursorVisible());
  EXPECT_NE(s.MouseMode(), VTERM_PROP_MOUSE_NONE);
  EXPECT_EQ(s.PrivateMode(1006), true);
  s.SendKeys("\x1b");
  ASSERT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
  ExpectTerminalGivenBack(s);
}

class ExitClickTest : public testing::TestWithParam<int> {};

TEST_P(ExitClickTest, ClickOnEscExitEndsWithZero) {
  SCOPED_TRACE("column " + std::to_string(GetParam()));
  Session s(Dralvo());
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  ASSERT_TRUE(s.MouseClick(GetParam(), 25)) << "mouse reporting is off\n" << s.Dump();
  ASSERT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
  ExpectTerminalGivenBack(s);
}

// The first and the last column of "ESC Exit" in the status bar, so both edges of the clickable
// part are tried.
INSTANTIATE_TEST_SUITE_P(Legend, ExitClickTest, testing::Values(11, 18),
                         [](const testing::TestParamInfo<int>& test) {
                           return "Column" + std::to_string(test.param);
                         });

TEST(Leaving, CtrlCEndsWith255AndShowsCaretC) {
  Session s(Dralvo());
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  s.SendKeys("\x03");
  ASSERT_EQ(s.WaitExit(), ExitStatus::Code(255)) << s.Dump();
  ExpectTerminalGivenBack(s);
  // Looked for on the screen after the exit, then in the raw bytes, where a line end must follow
  // so that whatever comes next starts on a fresh line.
  EXPECT_NE(s.Dump().find("^C"), std::string::npos) << s.Dump();
  EXPECT_NE(WithoutOnlcr(s.RawOutput()).rfind("^C\r\n"), std::string::npos) << Hex(s.RawOutput());
}

}  // namespace
}  // namespace dralvo::e2e
