/*
 * Checks what the renderer sends, either as exact bytes or by playing them into a small terminal
 * emulator and reading back its cells. RenderConsole works from a console, the terminal's
 * capabilities and a ShownScreen, which remembers what the terminal already shows. The first call
 * on a fresh ShownScreen draws the whole screen, and later calls send only differences. Output
 * must therefore reach a MiniTerminal in the order it was rendered, and an empty terminal needs a
 * new or invalidated ShownScreen. A sequence the emulator does not know fails the test.
 */
#include "terminal/renderer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screens/cp437.h"
#include "support/hex.h"

namespace dralvo {
namespace {

using testing::Escaped;

// A terminal just big enough for the sequences AnsiCaps uses: it keeps every cell's glyph
// (a line-drawing key is kept as "acs:" and the key) and pen, and counts the glyphs written.
struct MiniTerminal {
  struct Shown {
    std::string glyph = " ";
    int fg = 7, bg = 0;  // ANSI numbers, fg 8-15 bright
    bool bold = false, reverse = false, underline = false;
  };
  // Row by row from zero, so screen cell (column, row) counted from 1 is at (row - 1) * kColumns +
  // column - 1.
  std::vector<Shown> cells = std::vector<Shown>(kColumns * kRows);
  int row = 0, column = 0;
  int fg = 7, bg = 0;
  bool bold = false, reverse = false, underline = false;
  bool line_drawing = false, cursor_visible = true;
  int top = 0, bottom = kRows - 1;  // scroll region
  int glyphs_written = 0;

  // Applies one piece of output. Cursor, pen, scroll region and character set carry over between
  // calls, so a second frame can be fed on top of the first. A sequence has to be complete within
  // one call, because no half-read state is kept.
  void Feed(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == 0x1B) {
        i = Escape(s, i);
        continue;
      }
      // A failed ASSERT returns from Feed at once, so the rest of the string is not applied.
      ASSERT_GE(c, 0x20) << "control byte in " << Escaped(s);
      // The lead byte gives the length of the UTF-8 character: below 0x80 one byte, from 0xF0
      // four, from 0xE0 three, otherwise two. The heart, E2 99 A5, is thus taken as three bytes
      // and stored as one glyph.
      std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      std::string g(s.substr(i, n));
      if (line_drawing && g != " ") g = "acs:" + g;
      // After the last column is written, column equals kColumns and stays there, as nothing wraps
      // here. The renderer has to move the cursor before the next glyph, or this check fails.
      ASSERT_LT(column, kColumns) << "wrote past the right edge: " << Escaped(s);
      cells[row * kColumns + column] = Shown{g, fg, bg, bold, reverse, underline};
      ++column;
      ++glyphs_written;
      i += n;
    }
  }

  // Erased cells take the pen's colours, as on a terminal with bce.
  Shown Blank() const { return Shown{" ", fg, bg, false, false, false}; }

  // Applies the sequence starting at i and returns the index just after it, where Feed goes on
  // reading. The two character set switches are matched first because they do not have the ESC [
  // form parsed below.
  std::size_t Escape(std::string_view s, std::size_t i) {
    if (s.substr(i, 3) == "\x1b(0") { line_drawing = true; return i + 3; }
    if (s.substr(i, 3) == "\x1b(B") { line_drawing = false; return i + 3; }
    // EXPECT rather than ASSERT, since an ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_EQ(s.substr(i, 2), "\x1b[") << Escaped(s.substr(i));
    std::size_t j = i + 2;
    while (j < s.size() && (s[j] < 0x40 || s[j] > 0x7E)) ++j;
    const std::string params(s.substr(i + 2, j - i - 2));
    std::vector<int> numbers;
    // Splits the parameters at semicolons, an empty one counting as 0: "6;12" gives 6 and 12, and
    // no parameters at all give a single 0. Private sequences starting with '?' leave the list
    // empty and are compared as text further down.
    for (std::size_t k = 0; k <= params.size() && params[0] != '?';) {
      const std::size_t end = std::min(params.find(';', k), params.size());
      numbers.push_back(end > k ? std::stoi(params.substr(k, end - k)) : 0);
      k = end + 1;
    }
    // A missing or zero count means 1, so ESC [ C and ESC [ 1 C both move one column.
    const int n = numbers.empty() || numbers[0] == 0 ? 1 : numbers[0];
    const char final_byte = s[j];
    if (final_byte == 'H') {
      row = numbers.size() > 0 && numbers[0] > 0 ? numbers[0] - 1 : 0;
      column = numbers.size() > 1 && numbers[1] > 0 ? numbers[1] - 1 : 0;
    } else if (final_byte == 'A') { row = std::max(0, row - n);
    } else if (final_byte == 'B') { row = std::min(kRows - 1, row + n);
    } else if (final_byte == 'C') { column = std::min(kColumns - 1, column + n);
    } else if (final_byte == 'D') { column = std::max(0, column - n);
    } else if (final_byte == 'G') { column = n - 1;
    } else if (final_byte == 'd') { row = n - 1;
    } else if (final_byte == 'S') {  // the scroll region up, blank rows at its bottom
      // Copies from the top row downwards, so each row is read before it is overwritten. Rows
      // outside the scroll region stay as they are.
      for (int k = 0; k < n; ++k) {
        for (int y = top; y < bottom; ++y)
          for (int x = 0; x < kColumns; ++x) cells[y * kColumns + x] = cells[(y + 1) * kColumns + x];
        for (int x = 0; x < kColumns; ++x) cells[bottom * kColumns + x] = Blank();
      }
    } else if (final_byte == 'r') {
      top = numbers.size() > 0 && numbers[0] > 0 ? numbers[0] - 1 : 0;
      bottom = numbers.size() > 1 && numbers[1] > 0 ? numbers[1] - 1 : kRows - 1;
      // Setting the region also homes the cursor, as on real terminals, so output that relies on
      // the old position after it lands in the wrong cells.
      row = column = 0;
    } else if (final_byte == 'J') {
      // Clears the whole screen whatever the parameter is, and leaves the cursor where it was.
      for (auto& cell : cells) cell = Blank();
    } else if (final_byte == 'K') {
      for (int x = column; x < kColumns; ++x) cells[row * kColumns + x] = Blank();
    } else if (final_byte == 'm') {
      if (numbers.empty()) numbers.push_back(0);
      for (int m : numbers) {
        // Only a reset turns bold or reverse off here; underline has its own code, 24. Dim, SGR 2,
        // is not known, so the monochrome frames cannot be played into this terminal.
        if (m == 0) fg = 7, bg = 0, bold = reverse = underline = false;
        else if (m == 1) bold = true;
        else if (m == 4) underline = true;
        else if (m == 7) reverse = true;
        else if (m == 24) underline = false;
        else if (m >= 30 && m <= 37) fg = m - 30;
        else if (m >= 90 && m <= 97) fg = m - 90 + 8;
        else if (m >= 40 && m <= 47) bg = m - 40;
        else ADD_FAILURE() << "SGR " << m;
      }
    } else if (params == "?25" && (final_byte == 'l' || final_byte == 'h')) {
      cursor_visible = final_byte == 'h';
    } else {
      ADD_FAILURE() << "unknown sequence " << Escaped(s.substr(i, j - i + 1));
    }
    return j + 1;
  }

  // Takes columns and rows counted from 1, as the console does: At(80, 25) is index 24 * 80 + 79 =
  // 1999, the last cell.
  const Shown& At(int column1, int row1) const { return cells[(row1 - 1) * kColumns + column1 - 1]; }
};

// A console with every character and every colour pair on it.
TextConsole BusyConsole() {
  TextConsole con;
  // 256 cells hold each character once and each of the 16 * 8 = 128 colour pairs twice. For i =
  // 200 that is column 41, row 3, foreground 8 on background 4.
  for (int i = 0; i < 256; ++i) {
    con.SetForeground(i % 16);
    con.SetBackground((i / 16) % 8);
    con.At(i % kColumns + 1, i / kColumns + 1).ch = static_cast<std::uint8_t>(i);
    con.At(i % kColumns + 1, i / kColumns + 1).attr = MakeAttr(i % 16, (i / 16) % 8);
  }
  con.SetForeground(14);
  con.SetBackground(1);
  con.SetWindow(1, 20, 80, 25);
  // The literal is split before the C because C is a hex digit and would otherwise be read as part
  // of the \xF8 escape.
  con.WriteText("Status and values \xDA\xC4\xBF \xF8" "C");
  con.SetCursorVisible(false);
  return con;
}

// PC colours have blue in bit 0 and red in bit 2, ANSI the other way round, while green and the
// bright bit keep their places. Cyan, PC 3 or binary 011, becomes ANSI 6 or 110.
TEST(Renderer, PcColoursSwapRedAndBlueAgainstAnsi) {
  const int ansi[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};
  for (int pc = 0; pc < 16; ++pc) EXPECT_EQ(AnsiColour(pc), ansi[pc]) << "PC colour " << pc;
}

// Compares the emulator's cells one by one with the console after a first render. The assertions
// are fatal so that one wrong sequence does not report up to 2000 cells.
TEST(Renderer, FullRedrawShowsEveryCellWithItsGlyphAndColours) {
  for (bool sixteen : {true, false}) {
    SCOPED_TRACE(sixteen ? "16 colours" : "8 colours");
    const TextConsole con = BusyConsole();
    const TerminalCaps caps = AnsiCaps(GlyphMode::Utf8, sixteen);
    ShownScreen shown;
    MiniTerminal term;
    term.Feed(RenderConsole(con, caps, shown));
    for (int row = 1; row <= kRows; ++row) {
      for (int column = 1; column <= kColumns; ++column) {
        const Cell cell = con.At(column, row);
        const auto& got = term.At(column, row);
        const int fg = AnsiColour(cell.attr & 0x0F);
        ASSERT_EQ(got.glyph, Cp437ToUtf8(cell.ch)) << column << "," << row;
        ASSERT_EQ(got.bg, AnsiColour(cell.attr >> 4)) << column << "," << row;
        if (got.glyph == " " && !sixteen) continue;  // a blank shows no foreground
        if (sixteen) {
          ASSERT_EQ(got.fg, fg) << column << "," << row;
        } else {
          // With 8 colours a bright foreground is its base colour plus bold: PC 14 is ANSI 11, so
          // 11 & 7 = 3 with bold set.
          ASSERT_EQ(got.fg, fg & 7) << column << "," << row;
          ASSERT_EQ(got.bold, fg >= 8) << column << "," << row;
        }
      }
    }
    EXPECT_FALSE(term.cursor_visible);
    EXPECT_TRUE(shown.known);
  }
}

// Renders the same console twice, then changes four cells and plays only the difference on top of
// the first frame. Cells left out of the update must still show what the first frame put there.
TEST(Renderer, SendsOnlyTheCellsThatChanged) {
  for (bool sixteen : {true, false}) {
    SCOPED_TRACE(sixteen ? "16 colours" : "8 colours");
    TextConsole con = BusyConsole();
    const TerminalCaps caps = AnsiCaps(GlyphMode::Utf8, sixteen);
    ShownScreen shown;
    MiniTerminal term;
    term.Feed(RenderConsole(con, caps, shown));
    EXPECT_EQ(RenderConsole(con, caps, shown), "");
    EXPECT_FALSE(NeedsRender(con, shown));

    // BusyConsole leaves a window on the bottom rows, and MoveCursor counts from the window's
    // corner, so the window has to cover the whole screen for the positions below to be screen
    // cells.
    con.SetWindow(1, 1, 80, 25);
    con.SetForeground(15);
    con.SetBackground(4);
    con.MoveCursor(80, 1);
    con.WriteChar('X');                         // the right edge
    con.MoveCursor(10, 12);
    con.WriteText("AB");                        // two in a row
    con.SetForeground(7);
    con.SetBackground(0);
    con.MoveCursor(1, 25);
    con.WriteChar(0x03);                        // a control byte's glyph
    ASSERT_TRUE(NeedsRender(con, shown));
    const std::string out = RenderConsole(con, caps, shown);
    // Drops the count of the first full frame, so the 4 expected below are just X, A, B and the
    // heart.
    term.glyphs_written = 0;
    term.Feed(out);
    EXPECT_EQ(term.glyphs_written, 4) << Escaped(out);
    EXPECT_EQ(term.At(80, 1).glyph, "X");
    EXPECT_EQ(term.At(80, 1).bg, 1);  // PC red is ANSI 1
    EXPECT_EQ(term.At(11, 12).glyph, "B");
    EXPECT_EQ(term.At(1, 25).glyph, "♥");
    EXPECT_EQ(term.At(1, 25).fg, 7);
    EXPECT_FALSE(term.At(1, 25).bold);
    EXPECT_EQ(term.At(2, 25).glyph, Cp437ToUtf8(con.At(2, 25).ch));
  }
}

// Each expected string runs from ESC to the final m, so an extra parameter makes the search fail.
// PC 14 is ANSI 11, sent as 90 + 3 = 93 with 16 colours and as bold plus 33 with 8.
TEST(Renderer, ColourCodesOfOneChangedCell) {
  struct Case { int fg, bg; bool sixteen; std::string_view expected; };
  const Case cases[] = {
      {1, 0, true, "\x1b[34m"},              // blue
      {4, 0, true, "\x1b[31m"},              // red
      {3, 0, true, "\x1b[36m"},              // cyan
      {6, 0, true, "\x1b[33m"},              // brown
      {14, 0, true, "\x1b[93m"},             // yellow: bright through 90-97
      {15, 3, true, "\x1b[97;46m"},          // white on cyan, one sequence
      {14, 0, false, "\x1b[1;33m"},          // yellow with 8 colours: bold brown
      {7, 4, false, "\x1b[41m"},             // red background
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "fg " << c.fg << " bg " << c.bg << (c.sixteen ? " 16" : " 8"));
    TextConsole con;
    const TerminalCaps caps = AnsiCaps(GlyphMode::Utf8, c.sixteen);
    ShownScreen shown;
    // Brings the shown state up to date first, so the second render holds one changed cell and
    // only the colours that differ from the pen. That is why 7 on 4 sends just 41, without a
    // foreground code.
    RenderConsole(con, caps, shown);
    con.At(5, 5) = Cell{'x', MakeAttr(c.fg, c.bg)};
    const std::string out = RenderConsole(con, caps, shown);
    EXPECT_NE(out.find(c.expected), std::string::npos) << Escaped(out);
  }
}

// Without colours the value forms show by attributes: a stale value dim (underlined where
// the terminal has no dim), an alarm in reverse and bold, a stale alarm reverse and dim.
TEST(Renderer, MonochromeValueFormsDimOrUnderlineAndReverse) {
  struct Case {
    int fg, bg;
    bool dim;
    std::string_view expected;
  };
  const Case cases[] = {
      {15, 0, true, "\x1b[2m"},    // stale: dim, not bold
      {15, 0, false, "\x1b[4m"},   // ... underlined without dim
      {15, 4, true, "\x1b[1;7m"},  // alarm
      {12, 0, true, "\x1b[2;7m"},  // stale alarm
      {12, 0, false, "\x1b[7;4m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "fg " << c.fg << " bg " << c.bg << (c.dim ? " dim" : ""));
    TextConsole con;
    TerminalCaps caps = AnsiCaps(GlyphMode::Utf8, true);
    caps.monochrome = true;
    // An empty string means the terminal lacks the ability, and the renderer then falls back to
    // underline.
    if (!c.dim) caps.dim.clear();
    ShownScreen shown;
    RenderConsole(con, caps, shown);
    con.At(5, 5) = Cell{'x', MakeAttr(c.fg, c.bg)};
    const std::string out = RenderConsole(con, caps, shown);
    EXPECT_NE(out.find(c.expected), std::string::npos) << Escaped(out);
    // Looks for bold as the sole parameter, so the alarm's combined 1;7 does not match.
    EXPECT_EQ(out.find("\x1b[1m"), std::string::npos)
        << "a stale value is never bold: " << Escaped(out);
  }
}

// PC 14 and 6 both come out as ANSI base 3 and differ only in bold. If bold were left on after the
// first cell, the brown one beside it would look yellow.
TEST(Renderer, EightColoursResetBoldWhenTheForegroundDimsAgain) {
  TextConsole con;
  con.At(1, 1) = Cell{'a', MakeAttr(14, 0)};
  con.At(2, 1) = Cell{'b', MakeAttr(6, 0)};
  ShownScreen shown;
  MiniTerminal term;
  term.Feed(RenderConsole(con, AnsiCaps(GlyphMode::Utf8, false), shown));
  EXPECT_TRUE(term.At(1, 1).bold);
  EXPECT_FALSE(term.At(2, 1).bold);
  EXPECT_EQ(term.At(2, 1).fg, 3);
}

// Strips the escape sequences the renderer itself writes; what is left came from cells.
std::string CellBytes(std::string_view out) {
  std::string left;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] != 0x1B) { left += out[i]; continue; }
    // A character set switch is three bytes long: two are skipped here and the third by the loop's
    // own step.
    if (i + 1 < out.size() && out[i + 1] == '(') { i += 2; continue; }
    std::size_t j = i + 2;
    while (j < out.size() && (out[j] < 0x40 || out[j] > 0x7E)) ++j;
    // Stops on the final byte, which the loop's increment then passes.
    i = j;
  }
  return left;
}

TEST(Renderer, NoControlByteEverComesFromACell) {
  for (GlyphMode mode : {GlyphMode::Utf8, GlyphMode::AsciiWithLineDrawing}) {
    for (bool sixteen : {true, false}) {
      TextConsole con;
      // The 2000 cells go through all 256 character codes and all 128 attributes with a background
      // of 0 to 7, so control codes such as 0x1B occur as cell contents too.
      for (int i = 0; i < kColumns * kRows; ++i) {
        con.At(i % kColumns + 1, i / kColumns + 1) = Cell{static_cast<std::uint8_t>(i % 256),
                                                           static_cast<std::uint8_t>(i % 128)};
      }
      ShownScreen shown;
      const std::string left = CellBytes(RenderConsole(con, AnsiCaps(mode, sixteen), shown));
      // Read as unsigned, because where char is signed the UTF-8 bytes from 0x80 up would be
      // negative and fail the lower bound.
      for (unsigned char c : left) {
        ASSERT_TRUE(c >= 0x20 && c != 0x7F) << Escaped(std::string(1, static_cast<char>(c)));
        if (mode == GlyphMode::AsciiWithLineDrawing) {
          // This mode must stay plain ASCII even for characters without an ASCII form, which need
          // a replacement.
          ASSERT_LT(c, 0x7F);
        }
      }
    }
  }
}

// Covers the three ways a character can go out: by a line-drawing key, as itself, or as a similar
// ASCII character, as é becomes e and the face 0x01 becomes @.
TEST(Renderer, AsciiModeDrawsBoxPartsThroughTheLineDrawingSet) {
  TextConsole con;
  con.WriteText("\xDA\xC4\xBF" "A\xF8\x82\x01");
  TerminalCaps caps = AnsiCaps(GlyphMode::AsciiWithLineDrawing, true);
  ShownScreen shown;
  MiniTerminal term;
  term.Feed(RenderConsole(con, caps, shown));
  const std::string_view expected[] = {"acs:l", "acs:q", "acs:k", "A", "acs:f", "e", "@"};
  for (int x = 0; x < 7; ++x) EXPECT_EQ(term.At(x + 1, 1).glyph, expected[x]) << x + 1;
  // A set left switched on would turn the letters of the next frame into line-drawing glyphs.
  EXPECT_FALSE(term.line_drawing);

  // A terminal whose set lacks the degree sign gets the stand-in, and none with no set.
  caps.line_drawing['f'] = 0;
  // A fresh state forces a full redraw. With the old one the unchanged console would send nothing
  // and the new terminal would stay blank.
  ShownScreen again;
  MiniTerminal term2;
  term2.Feed(RenderConsole(con, caps, again));
  EXPECT_EQ(term2.At(5, 1).glyph, "o");
  caps.enter_line_drawing.clear();
  ShownScreen third;
  MiniTerminal term3;
  term3.Feed(RenderConsole(con, caps, third));
  EXPECT_EQ(term3.At(1, 1).glyph, "+");
  EXPECT_EQ(term3.At(2, 1).glyph, "-");
}

// On a terminal that scrolls after its bottom right cell is written, that cell has to get its
// colour without a glyph.
TEST(Renderer, LastCellIsNotWrittenWhereItWouldScroll) {
  TextConsole con;
  // One character short of the full screen, so only the bottom right cell is left for the next
  // line, a blank that shows by its background alone.
  con.WriteText(std::string(kColumns * kRows - 1, 'x'));
  con.At(80, 25) = Cell{' ', MakeAttr(0, 7)};
  TerminalCaps caps = AnsiCaps(GlyphMode::Utf8, true);
  caps.last_cell_scrolls = true;
  caps.erase_uses_pen = false;  // the clear leaves nothing known: every cell is drawn
  ShownScreen shown;
  MiniTerminal term;
  const std::string out = RenderConsole(con, caps, shown);
  term.Feed(out);
  EXPECT_EQ(term.glyphs_written, kColumns * kRows - 1) << "the last cell's glyph was written";
  // The colour can only come from an erase here, as MiniTerminal fills erased cells with the pen's
  // background.
  EXPECT_EQ(term.At(80, 25).bg, 7);
  EXPECT_NE(out.find("\x1b[K"), std::string::npos);
}

TEST(Renderer, CursorShownAtTheConsoleCursorOrHidden) {
  TextConsole con;
  const TerminalCaps caps = AnsiCaps(GlyphMode::Utf8, true);
  ShownScreen shown;
  con.SetWindow(10, 5, 40, 10);
  // The window starts at (10, 5), so the screen column is 10 + 3 - 1 = 12 and the row 5 + 2 - 1 =
  // 6.
  con.MoveCursor(3, 2);  // screen cell (12, 6)
  std::string out = RenderConsole(con, caps, shown);
  // The cursor is placed and then shown as the last step, after the cells are drawn.
  EXPECT_TRUE(out.ends_with("\x1b[6;12H\x1b[?25h")) << Escaped(out);

  con.MoveCursor(4, 2);  // the cursor alone moves, one column: nothing else is sent
  EXPECT_EQ(RenderConsole(con, caps, shown), "\x1b[C");
  con.MoveCursor(4, 3);
  EXPECT_EQ(RenderConsole(con, caps, shown), "\x1b[B");
  con.MoveCursor(1, 6);  // farther: the absolute move is the shortest
  EXPECT_EQ(RenderConsole(con, caps, shown), "\x1b[10;10H");

  con.SetCursorVisible(false);
  EXPECT_EQ(RenderConsole(con, caps, shown), "\x1b[?25l");
  // A hidden cursor's position cannot be seen, so a move while it is hidden sends nothing.
  con.MoveCursor(1, 1);
  EXPECT_EQ(RenderConsole(con, caps, shown), "");
}

// The message overwrites what the terminal showed, so RenderTooSmall must mark the shown state as
// unknown. Otherwise the next RenderConsole would find the console unchanged and leave the message
// standing.
TEST(Renderer, TooSmallTerminalGetsTheMessageAndAFullRedrawAfter) {
  TextConsole con;
  const TerminalCaps caps = AnsiCaps(GlyphMode::Utf8, true);
  ShownScreen shown;
  // No cell is blank, so clearing the screen cannot stand in for drawing any of them, and the
  // glyph count at the end must reach all 2000.
  for (int i = 0; i < kColumns * kRows; ++i) con.At(i % kColumns + 1, i / kColumns + 1).ch = 'x';
  RenderConsole(con, caps, shown);
  const std::string out = RenderTooSmall(70, 20, caps, shown);
  EXPECT_NE(out.find("dralvo needs a terminal of at least 80x25; this one is 70x20. Enlarge"),
            std::string::npos);
  EXPECT_NE(out.find("\x1b[2;1Hit (resize -s 25 80), or press ESC to quit.\x1b"), std::string::npos)
      << "broken between words";
  const std::string narrow = RenderTooSmall(12, 20, caps, shown);
  EXPECT_NE(narrow.find("\x1b[4;1H80x25; this"), std::string::npos) << narrow;
  EXPECT_FALSE(shown.known);
  // Where the whole message does not fit, a shorter one that still says how to leave.
  const struct {
    int width, height;
    std::vector<std::string> lines;
  } kSmall[] = {
      {40, 2, {"dralvo needs 80x25, this is 40x2. ESC", "quits."}},
      {12, 2, {"ESC quits;", "needs 80x25."}},
      {5, 1, {"ESC"}},
  };
  for (const auto& c : kSmall) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    // Expected frame: pen reset, cursor home, clear, then each line at its own absolute position,
    // with the cursor hidden at the end.
    std::string want = "\x1b[m\x1b[H\x1b[2J";
    for (std::size_t row = 0; row < c.lines.size(); ++row)
      want += "\x1b[" + std::to_string(row + 1) + ";1H" + c.lines[row];
    EXPECT_EQ(Escaped(RenderTooSmall(c.width, c.height, caps, shown)), Escaped(want + "\x1b[?25l"));
  }
  MiniTerminal term;
  term.Feed(RenderConsole(con, caps, shown));
  EXPECT_EQ(term.glyphs_written, kColumns * kRows);
}

}  // namespace
}  // namespace dralvo
