// Every way out leaves the shell a clean terminal, whatever the terminal does with the
// alternate screen: its modes back, the screen cleared in its own colours (or, after a
// break on a terminal without an alternate screen, the picture kept and "^C" below it), and
// the cursor at the start of a fresh line. Signals that end the program, stop it or crash it
// give the terminal back first.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>

#include "e2e/checks.h"
#include "e2e/harness.h"

namespace dralvo::e2e {
namespace {

using std::chrono::milliseconds;

// Rows `from` to 25 hold nothing, in the terminal's own colours.
void ExpectBlankFrom(const Session& s, int from) {
  for (int row = from; row <= 25; ++row) {
    for (int column = 1; column <= 80; ++column) {
      const ScreenCell cell = s.Cell(column, row);
      if (cell.glyph == " " && cell.fg == -1 && cell.bg == -1) continue;
      ADD_FAILURE() << "(" << column << ", " << row << ") shows \"" << cell.glyph << "\" fg "
                    << cell.fg << " bg " << cell.bg << "\n"
                    << s.Dump();
      return;
    }
  }
}

enum class Way { kEsc, kCtrlC, kSigterm, kSighup };

struct LeavingCase {
  std::string name;
  std::string term;
  bool alternate_screen;  // the emulator honours it
  Way way;
  int exit_code;
};

void PrintTo(const LeavingCase& c, std::ostream* out) { *out << c.name; }

class LeavingTest : public testing::TestWithParam<LeavingCase> {};

TEST_P(LeavingTest, ShellGetsACleanTerminal) {
  const LeavingCase& c = GetParam();
  Options options;
  options.term = c.term;
  options.alternate_screen = c.alternate_screen;
  Session s(options);
  // The legend and the hint: the whole screen is drawn.
  ASSERT_TRUE(s.WaitForText(1, 25, " F1 Help  ESC Exit")) << s.Dump();
  ASSERT_TRUE(s.WaitFor([&] { return s.Text(25, 79, 79) != " "; })) << s.Dump();
  switch (c.way) {
    case Way::kEsc: s.SendKeys("\x1b"); break;
    case Way::kCtrlC: s.SendKeys("\x03"); break;
    case Way::kSigterm: s.Kill(SIGTERM); break;
    case Way::kSighup: s.Kill(SIGHUP); break;
  }
  ASSERT_EQ(s.WaitExit(), ExitStatus::Code(c.exit_code)) << s.Dump();
  ExpectTerminalGivenBack(s);

  const bool has_alternate_screen = c.term != "linux";
  if (c.way == Way::kCtrlC && !has_alternate_screen) {
    // As the PC leaves it after Ctrl-Break: the picture, with "^C" on a fresh line below.
    EXPECT_EQ(s.Text(23, 1, 18), " F1 Help  ESC Exit") << s.Dump();
    EXPECT_EQ(s.Row(24), "^C" + std::string(78, ' ')) << s.Dump();
    EXPECT_EQ(s.CursorRow(), 25);
    ExpectBlankFrom(s, 25);
  } else if (c.way == Way::kCtrlC) {
    EXPECT_EQ(s.Row(1), "^C" + std::string(78, ' ')) << s.Dump();
    EXPECT_EQ(s.CursorRow(), 2);
    ExpectBlankFrom(s, 2);
  } else {
    EXPECT_EQ(s.CursorRow(), 1);
    ExpectBlankFrom(s, 1);
  }
  EXPECT_EQ(s.CursorColumn(), 1) << s.Dump();
  if (c.way == Way::kCtrlC) {
    // One carriage return: the terminal's own output processing adds none.
    EXPECT_EQ(s.RawOutput().find("\r\r"), std::string::npos) << Hex(s.RawOutput());
  }
}

std::vector<LeavingCase> LeavingCases() {
  struct Term {
    std::string name, term;
    bool alternate_screen;
  };
  const Term terms[] = {{"Xterm", "xterm-256color", true},
                        {"XtermIgnoringAltScreen", "xterm-256color", false},
                        {"Linux", "linux", true}};
  struct WayCase {
    std::string name;
    Way way;
    int exit_code;
  };
  const WayCase ways[] = {{"Esc", Way::kEsc, 0},
                          {"CtrlC", Way::kCtrlC, 255},
                          {"Sigterm", Way::kSigterm, 128 + SIGTERM},
                          {"Sighup", Way::kSighup, 128 + SIGHUP}};
  std::vector<LeavingCase> cases;
  for (const Term& t : terms)
    for (const WayCase& w : ways)
      cases.push_back({t.name + "_" + w.name, t.term, t.alternate_screen, w.way, w.exit_code});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Exits, LeavingTest, testing::ValuesIn(LeavingCases()),
                         [](const auto& test) { return test.param.name; });

class EndingSignalTest : public testing::TestWithParam<int> {};

TEST_P(EndingSignalTest, GivesTheTerminalBackAndEndsWith128PlusItsNumber) {
  const int signo = GetParam();
  SCOPED_TRACE(strsignal(signo));
  Session s;
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  s.Kill(signo);
  EXPECT_EQ(s.WaitExit(), ExitStatus::Code(128 + signo)) << s.Dump();
  ExpectTerminalGivenBack(s);
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignalTest,
                         testing::Values(SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                                         SIGXCPU, SIGXFSZ, SIGIO, SIGRTMIN, SIGRTMAX),
                         [](const auto& test) { return "Signal" + std::to_string(test.param); });

struct CrashCase {
  int signo;
  std::string line;
};

class CrashTest : public testing::TestWithParam<CrashCase> {};

TEST_P(CrashTest, GivesTheTerminalBackSaysWhatHappenedThenDiesOfIt) {
  const CrashCase& c = GetParam();
  Session s;
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  s.Kill(c.signo);
  EXPECT_EQ(s.WaitExit(), ExitStatus::Signal(c.signo)) << s.Dump();
  ExpectTerminalGivenBack(s);
  EXPECT_EQ(s.Stderr(), c.line + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Signals, CrashTest,
    testing::Values(CrashCase{SIGSEGV, "dralvo: ended by SIGSEGV (invalid memory access)"},
                    CrashCase{SIGABRT, "dralvo: ended by SIGABRT (aborted)"},
                    CrashCase{SIGQUIT, "dralvo: ended by SIGQUIT (quit)"}),
    [](const auto& test) { return "Signal" + std::to_string(test.param.signo); });

// The state letter of /proc/PID/stat: 'T' while stopped.
char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
}

TEST(JobControl, StopGivesTheTerminalBackAndContinueRedrawsTheWholeScreen) {
  Session s;
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  s.SendSerial("before the stop");
  ASSERT_TRUE(s.WaitForText(4, 20, "before the stop")) << s.Dump();

  s.Kill(SIGTSTP);
  ASSERT_TRUE(s.WaitFor([&] { return ProcessState(s.Pid()) == 'T' && !s.AltScreen(); }))
      << "state " << ProcessState(s.Pid()) << "\n"
      << s.Dump();
  ExpectTerminalGivenBack(s);
  // The shell draws on the terminal meanwhile.
  s.Pump(milliseconds(100));

  s.Kill(SIGCONT);
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  // Every cell again, not only the changed ones: the alternate screen came back empty.
  EXPECT_TRUE(s.WaitForText(4, 20, "before the stop")) << s.Dump();
  EXPECT_EQ(s.Text(1, 1, 22), "┌─ Status and values ─") << s.Dump();
  EXPECT_EQ(s.Text(11, 1, 13), "│─ Override ─") << s.Dump();
  ASSERT_TRUE(s.Modes().has_value());
  EXPECT_FALSE(s.Modes()->echo);
  EXPECT_FALSE(s.CursorVisible());
  EXPECT_EQ(s.MouseMode(), VTERM_PROP_MOUSE_MOVE);

  s.SendKeys("\x1b");
  ASSERT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
  ExpectTerminalGivenBack(s);
}

}  // namespace
}  // namespace dralvo::e2e
