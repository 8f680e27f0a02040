// Frames cut by the line's own silences, whatever the monitor is doing: frames sent while
// the help screen is open or a click is held are all shown afterwards, in order, none glued
// to another; a process stopped in the middle of a frame does not split it. And devices
// that are not the controller's line are refused before the terminal is touched.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/checks.h"
#include "e2e/harness.h"

namespace dralvo::e2e {
namespace {

using std::chrono::milliseconds;

const VTermKey kEscKey = VTERM_KEY_ESCAPE;

bool IsHelpOpen(const Session& s) { return s.Text(3, 6, 11) == " Help "; }

// Room 1 at 42 °C, 50 %.
const std::string kRoomFrame("CH\x01\x2A\x32\x00\x00\x00\x00\x00\x00\x00\x00", 13);

// Three log lines and a room frame, each followed by a silence of 300 ms from the moment
// the monitor has read it.
void SendFramesApart(Session& s) {
  for (const std::string& frame : {std::string("frame-A"), std::string("frame-B"), kRoomFrame,
                                   std::string("frame-C")}) {
    s.SendSerial(frame);
    ASSERT_TRUE(s.WaitSerialRead()) << s.Dump();
    s.Pump(milliseconds(300));
  }
}

// The log's first three rows hold the three lines, each alone, and room 1 its values.
::testing::AssertionResult ShowsTheFramesInOrder(Session& s) {
  const bool shown = s.WaitFor([&] {
    return s.Text(20, 4, 11) == "frame-A " && s.Text(21, 4, 11) == "frame-B " &&
           s.Text(22, 4, 11) == "frame-C " && s.Text(3, 24, 28) == "42 °C";
  });
  if (shown && s.Text(23, 3, 78) == std::string(76, ' ')) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << s.Dump();
}

TEST(Framing, FramesSentWhileTheHelpIsOpenAreAllShownWhenItCloses) {
  Session s;
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  s.SendKeys(";");
  ASSERT_TRUE(s.WaitFor([&] { return IsHelpOpen(s); })) << s.Dump();
  ASSERT_NO_FATAL_FAILURE(SendFramesApart(s));
  // Nothing is drawn over the help screen meanwhile.
  EXPECT_TRUE(IsHelpOpen(s)) << s.Dump();
  for (int row = 1; row <= 25; ++row)
    EXPECT_EQ(s.Row(row).find("frame-"), std::string::npos) << "row " << row << "\n" << s.Dump();
  s.SendKey(kEscKey);
  EXPECT_TRUE(ShowsTheFramesInOrder(s));
}

TEST(Framing, FramesSentWhileAClickIsHeldAreAllShown) {
  Session s;
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  s.MouseMove(4, 25);  // "F1 Help"
  ASSERT_TRUE(s.MouseButton(1, true));
  s.Pump(milliseconds(100));
  ASSERT_NO_FATAL_FAILURE(SendFramesApart(s));
  ASSERT_TRUE(s.MouseButton(1, false));  // the click opens the help
  ASSERT_TRUE(s.WaitFor([&] { return IsHelpOpen(s); })) << s.Dump();
  s.SendKey(kEscKey);
  EXPECT_TRUE(ShowsTheFramesInOrder(s));
}

// The state letter of /proc/PID/stat: 'T' once stopped.
char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() ? '?' : line[paren + 2];
}

TEST(Framing, AProcessStoppedInTheMiddleOfAFrameDoesNotSplitIt) {
  Session s;
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  s.SendSerial("abc");
  ASSERT_TRUE(s.WaitSerialRead()) << s.Dump();  // a frame begun
  s.Kill(SIGSTOP);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ProcessState(s.Pid()) != 'T' && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(1));
  ASSERT_EQ(ProcessState(s.Pid()), 'T');
  std::this_thread::sleep_for(milliseconds(100));
  s.SendSerial("def");  // 150 ms after "abc", while nobody watches the line
  std::this_thread::sleep_for(milliseconds(200));
  s.Kill(SIGCONT);
  ASSERT_TRUE(s.WaitForText(4, 20, "abcdef ")) << s.Dump();
  s.Pump(milliseconds(400));
  EXPECT_EQ(s.Text(21, 3, 78), std::string(76, ' ')) << s.Dump();
}

struct RefusedCase {
  std::string name;
  std::vector<std::string> run;  // the command: the monitor, or a shell that starts it
  std::string where;             // how the message names the device
  std::string why;
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class RefusedDevice : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedDevice, EndsWithTwoAndAClearMessageLeavingTheTerminalAsItWas) {
  const RefusedCase& c = GetParam();
  Options options;
  options.binary = c.run.front();
  options.args.assign(c.run.begin() + 1, c.run.end());
  if (c.run.size() == 1) options.env["DRALVO_COM1"] = c.where;
  Session s(options);
  EXPECT_EQ(s.WaitExit(), ExitStatus::Code(2));
  EXPECT_NE(s.Stderr().find("dralvo: cannot use COM1 (" + c.where), std::string::npos) << s.Stderr();
  EXPECT_NE(s.Stderr().find(c.why), std::string::npos) << s.Stderr();
  EXPECT_FALSE(s.EverAltScreen());
  ExpectTerminalGivenBack(s);
}

const char kOwn[] = "this program's own terminal";
INSTANTIATE_TEST_SUITE_P(
    Devices, RefusedDevice,
    ::testing::Values(
        RefusedCase{"dev_tty", {DRALVO_BINARY}, "/dev/tty", kOwn},
        RefusedCase{"dev_stdin", {DRALVO_BINARY}, "/dev/stdin", kOwn},
        RefusedCase{"its_tty_by_name",
                    {"/bin/sh", "-c", "DRALVO_COM1=$(tty) exec \"$0\"", DRALVO_BINARY},
                    "/dev/pts/", kOwn},
        RefusedCase{"dev_ptmx", {DRALVO_BINARY}, "/dev/ptmx", "pseudo-terminal master"}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace dralvo::e2e
