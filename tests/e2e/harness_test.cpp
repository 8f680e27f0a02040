// The harness itself, checked against the shell, so that a failing dralvo test points at
// dralvo and not at the way it is watched.
#include <signal.h>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace dralvo::e2e {
namespace {

Options Shell(std::string script) {
  Options options;
  options.binary = "/bin/sh";
  options.args = {"-c", std::move(script)};
  return options;
}

TEST(Harness, ReadsScreenColoursAndModes) {
  Session s(Shell(R"(printf '\033[?1049h\033[?25l\033[?1000;1006h\033[2;3H\033[34;47mA\033[1;97;41mB\342\224\214'
                     read line
                     printf '\033[?1000;1006l\033[?25h\033[?1049l^C\r\n'
                     exit 255)"));
  ASSERT_TRUE(s.WaitForText(3, 2, "AB┌")) << s.Dump();
  EXPECT_TRUE(s.AltScreen());
  EXPECT_FALSE(s.CursorVisible());
  EXPECT_EQ(s.MouseMode(), VTERM_PROP_MOUSE_CLICK);
  EXPECT_EQ(s.PrivateMode(1006), true);
  ScreenCell a = s.Cell(3, 2);
  EXPECT_EQ(PcColour(a.fg), 1);  // blue
  EXPECT_EQ(PcColour(a.bg), 7);  // light grey
  EXPECT_FALSE(a.bold);
  ScreenCell b = s.Cell(4, 2);
  EXPECT_EQ(PcColour(b.fg), 15);
  EXPECT_EQ(PcColour(b.bg), 4);  // red
  EXPECT_TRUE(b.bold);
  EXPECT_EQ(s.Cell(1, 1).fg, -1);

  s.SendKeys("\r");
  EXPECT_EQ(s.WaitExit(), ExitStatus::Code(255));
  EXPECT_FALSE(s.AltScreen());
  EXPECT_TRUE(s.CursorVisible());
  EXPECT_EQ(s.MouseMode(), VTERM_PROP_MOUSE_NONE);
  EXPECT_EQ(s.PrivateMode(1006), false);
  EXPECT_EQ(s.PrivateMode(1002), std::nullopt);
  EXPECT_NE(s.Dump().find("^C"), std::string::npos) << s.Dump();
}

TEST(Harness, MouseAndKeysAreEncodedInTheProgramsMode) {
  Session s(Shell(R"(printf '\033[?1000;1006h'; stty raw -echo; printf 'ready\r\n'
                     head -c 22 | od -An -tx1 | tr -d ' \n')"));
  ASSERT_TRUE(s.WaitForText(1, 1, "ready")) << s.Dump();
  ASSERT_TRUE(s.MouseClick(5, 3));
  s.SendKey(static_cast<VTermKey>(VTERM_KEY_FUNCTION(1)));
  s.SendKeys("\x1b");
  ASSERT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
  // SGR press and release at column 5, row 3; F1 in normal cursor-key mode; ESC.
  EXPECT_EQ(s.Text(2, 1, 44), "1b5b3c303b353b334d" "1b5b3c303b353b336d" "1b4f50" "1b") << s.Dump();
}

TEST(Harness, GivesTheSerialLineAndEnvironment) {
  Options options = Shell(R"(echo "$DRALVO_COM2 $TERM $LANG" >&2; cat "$DRALVO_COM3")");
  options.serial_port = 3;
  options.term = "vt100";
  Session s(options);
  ASSERT_TRUE(s.WaitFor([&] { return !s.Stderr().empty(); })) << s.Dump();
  EXPECT_EQ(s.Stderr(), MissingDevice(2) + " vt100 C.UTF-8\n");
  // What is sent before cat opens the line waits for it there.
  s.SendSerial("abc\x01");
  ASSERT_TRUE(s.WaitForText(1, 1, "abc")) << s.Dump();
  EXPECT_NE(s.RawOutput().find("abc\x01"), std::string::npos) << Hex(s.RawOutput());
  s.Kill(SIGTERM);
  EXPECT_EQ(s.WaitExit(), ExitStatus::Signal(SIGTERM));
}

TEST(Harness, ReportsAProgramThatDoesNotEnd) {
  Session s(Shell("sleep 30"));
  EXPECT_EQ(s.WaitExit(milliseconds{100}), ExitStatus{});
  EXPECT_FALSE(s.WaitForMainScreen(milliseconds{100}));
}  // the destructor kills it

}  // namespace
}  // namespace dralvo::e2e
