// The monitor on a line tells live from stale and right from wrong: a silent room turns
// stale and back, an error flag or a value outside the farm's limits is an alarm with one
// note and one bell, a value hovering at a limit floods nothing, the pointer tells when a
// value came, and a settings file that cannot be used is refused before the terminal is
// taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/posix.h"
#include "e2e/checks.h"
#include "e2e/harness.h"
#include "settings/settings_file.h"
#include "support/files.h"
#include "support/hex.h"

namespace dralvo::e2e {
namespace {

using namespace std::chrono_literals;
using dralvo::testing::Bytes;

// A room frame: temperature, humidity, operation mode (0 hyphae, 1 mushroom), breaker.
std::string Room(int n, int temperature, int mode = 0, int breaker = 0) {
  return Bytes({'C', 'H', n, temperature, 88, 0, mode, 0, breaker, 0, 0, 0, 0});
}

std::size_t Bells(const Session& s) {
  return std::count(s.RawOutput().begin(), s.RawOutput().end(), '\a');
}

// A session with `settings` as its dralvo.conf.
class WithSettings {
 public:
  explicit WithSettings(const std::string& settings) : dir_("dralvo-health") {
    path_ = dir_.path() + "/dralvo.conf";
    std::ofstream(path_) << settings;
  }
  Options Of(Options options = {}) const {
    options.env["DRALVO_CONFIG"] = path_;
    return options;
  }
  const std::string& path() const { return path_; }

 private:
  dralvo::testing::TempDir dir_;
  std::string path_;
};

TEST(Health, ARoomSilentPastItsLimitTurnsStaleAndBackAndThePointerTellsWhenItCame) {
  WithSettings settings("stale_after = 2\n");
  Session s(settings.Of());
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  s.SendSerial(Room(3, 21));
  ASSERT_TRUE(s.WaitForText(38, 3, "21 °C")) << s.Dump();
  EXPECT_EQ(PcForeground(s.Cell(38, 3)), 15);
  // Room 1 keeps talking; room 3 says nothing more.
  const auto silent_room = [&] { return PcColour(s.Cell(38, 3).bg) == 0; };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!silent_room() && std::chrono::steady_clock::now() < deadline) {
    s.SendSerial(Room(1, 20));
    s.WaitFor(silent_room, 400ms);
  }
  ASSERT_TRUE(silent_room()) << s.Dump();
  EXPECT_EQ(PcForeground(s.Cell(38, 3)), 15) << "white on black";
  for (const int row : {4, 5, 6, 7, 13}) EXPECT_EQ(PcColour(s.Cell(38, row).bg), 0) << row;
  EXPECT_EQ(PcForeground(s.Cell(24, 3)), 15) << "room 1 is current";
  EXPECT_EQ(PcForeground(s.Cell(45, 3)), 15) << "room 4, never heard, as drawn";
  EXPECT_EQ(PcForeground(s.Cell(37, 3)), 15) << "only the room's own cells";
  std::smatch when;
  const std::string log = Log(s);
  ASSERT_TRUE(std::regex_search(log, when, std::regex("Room 3: no frame since ([0-9:]{8})")))
      << s.Dump();

  // Over the stale value the hint tells when it came; over its label, what it is.
  s.MouseMove(40, 3);
  const std::string hint = "internal temperature in °C, " + when.str(1);
  ASSERT_TRUE(s.WaitForText(80 - static_cast<int>(hint.size()) + 1, 25, hint)) << s.Dump();
  s.MouseMove(19, 3);
  ASSERT_TRUE(s.WaitForText(54, 25, "internal temperature in °C ")) << s.Dump();

  s.SendSerial(Room(3, 22));
  ASSERT_TRUE(s.WaitFor([&] { return PcForeground(s.Cell(38, 3)) == 15; })) << s.Dump();
  EXPECT_TRUE(s.WaitFor([&] { return LogHas(s, "Room 3: frames again"); })) << s.Dump();
  EXPECT_EQ(s.Text(3, 38, 42), "22 °C");
  EXPECT_EQ(PcForeground(s.Cell(38, 13)), 15);
  EXPECT_EQ(Bells(s), 0u) << "staleness rings no bell";
  s.SendKeys("\x1b");
  EXPECT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
  ExpectTerminalGivenBack(s);
}

TEST(Health, ABreakerErrorAndALimitCrossingAreAlarmsWithOneNoteOneBellAndTheirClearing) {
  WithSettings settings("[mushroom]\ntemperature = [14, 28]\n[hysteresis]\ntemperature = 2\n");
  Session s(settings.Of());
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  s.SendSerial(Room(2, 31, 1));
  ASSERT_TRUE(s.WaitFor([&] { return LogHas(s, "Room 2: 31 °C above 28 °C"); })) << s.Dump();
  EXPECT_EQ(PcColour(s.Cell(31, 3).bg), 4) << "yellow on red, blinking: not acknowledged";
  EXPECT_EQ(PcForeground(s.Cell(31, 3)), 14);
  EXPECT_TRUE(s.Cell(31, 3).blink);
  EXPECT_EQ(PcColour(s.Cell(35, 3).bg), 4) << "\"31 °C\" whole";
  EXPECT_EQ(PcColour(s.Cell(36, 3).bg), 1) << "not the blank behind it";
  EXPECT_EQ(PcColour(s.Cell(31, 4).bg), 1) << "the humidity is right";
  ASSERT_TRUE(s.WaitFor([&] { return Bells(s) == 1; })) << "one bell";

  // Hovering at the limit, in and out, never back by the hysteresis: no flood.
  for (const int t : {29, 28, 29, 27, 29, 28}) {
    s.SendSerial(Room(2, t, 1));
    ASSERT_TRUE(s.WaitForText(31, 3, std::to_string(t) + " °C")) << s.Dump();
  }
  EXPECT_EQ(Log(s).find("Room 2", Log(s).find("Room 2") + 1), std::string::npos) << "one note\n"
                                                                                 << s.Dump();
  EXPECT_EQ(PcColour(s.Cell(31, 3).bg), 4) << "still an alarm";
  s.SendSerial(Room(2, 25, 1));
  ASSERT_TRUE(s.WaitFor([&] { return LogHas(s, "Room 2: temperature in range"); })) << s.Dump();
  EXPECT_EQ(PcColour(s.Cell(31, 3).bg), 1);

  s.SendSerial(Room(3, 20, 0, 1));
  ASSERT_TRUE(s.WaitFor([&] { return LogHas(s, "Room 3: breaker error"); })) << s.Dump();
  EXPECT_EQ(PcColour(s.Cell(38, 7).bg), 4);
  EXPECT_EQ(s.Text(7, 38, 38), "1");
  ASSERT_TRUE(s.WaitFor([&] { return Bells(s) == 2; })) << "a bell for the new alarm";
  s.SendSerial(Room(3, 20, 0, 0));
  ASSERT_TRUE(s.WaitFor([&] { return LogHas(s, "Room 3: breaker error cleared"); })) << s.Dump();
  EXPECT_EQ(PcColour(s.Cell(38, 7).bg), 1);
  EXPECT_EQ(Bells(s), 2u) << "no bell for a clearing";
  s.SendKeys("\x1b");
  EXPECT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
  ExpectTerminalGivenBack(s);
}

// An alarm nobody has acknowledged calls again every bell_repeat seconds; a click on its
// cell acknowledges it (by the user's login name), which ends the calling and the urgent
// form.
TEST(Health, AnUnacknowledgedAlarmRingsAgainUntilAClickOnItsCellAcknowledgesIt) {
  WithSettings settings("bell_repeat = 3\n");
  Session s(settings.Of());
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  s.SendSerial(Room(3, 20, 0, 1));
  ASSERT_TRUE(s.WaitFor([&] { return LogHas(s, "Room 3: breaker error"); })) << s.Dump();
  EXPECT_TRUE(s.Cell(38, 7).blink);
  EXPECT_EQ(PcForeground(s.Cell(38, 7)), 14);
  EXPECT_TRUE(s.WaitFor([&] { return Bells(s) >= 3; }, 30s)) << Bells(s) << " bells";
  s.MouseMove(38, 7);
  const std::string hint = "click to acknowledge";
  ASSERT_TRUE(s.WaitForText(80 - static_cast<int>(hint.size()), 25, hint)) << s.Dump();

  ASSERT_TRUE(s.MouseClick(38, 7));
  const std::string acknowledged = "Room 3: breaker error acknowledged by " + LoginName();
  ASSERT_TRUE(s.WaitFor([&] { return LogHas(s, acknowledged.substr(0, 60)); })) << s.Dump();
  EXPECT_TRUE(s.WaitFor([&] { return !s.Cell(38, 7).blink; })) << s.Dump();
  EXPECT_EQ(PcForeground(s.Cell(38, 7)), 15) << "the alarm form: white on red";
  EXPECT_EQ(PcColour(s.Cell(38, 7).bg), 4);
  s.MouseMove(38, 8);
  s.MouseMove(38, 7);
  ASSERT_TRUE(s.WaitFor([&] {
    return s.Text(25, 30, 79).find("acknowledged by") != std::string::npos;
  })) << s.Dump();
  // No bell again over more than two of its periods.
  const std::size_t bells = Bells(s);
  EXPECT_FALSE(s.WaitFor([&] { return Bells(s) > bells; }, 7s)) << "the bell goes on";
  s.SendKeys("\x1b");
  EXPECT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
  ExpectTerminalGivenBack(s);
}

// Over seconds of frames an alarm rings once, and the next alarm once more: a bell on every
// pass would show here, at the terminal's one bell a second.
TEST(Health, AnAlarmRingsOnceHoweverLongItLastsAndTheNextOneOnceMore) {
  Session s;
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  s.SendSerial(Room(4, 20, 0, 1));
  ASSERT_TRUE(s.WaitFor([&] { return LogHas(s, "Room 4: breaker error"); })) << s.Dump();
  ASSERT_TRUE(s.WaitFor([&] { return Bells(s) == 1; })) << "one bell";
  // Frames for over two seconds each time: each ends with 201 ms of silence, and the pause
  // before it only shapes the line's input. Each one shown is a pass gone by.
  const auto frames_for_seconds = [&](int from) {
    for (int t = from; t < from + 7; ++t) {
      std::this_thread::sleep_for(100ms);
      s.SendSerial(Room(4, t, 0, 1));
      ASSERT_TRUE(s.WaitForText(45, 3, std::to_string(t) + " °C")) << s.Dump();
    }
  };
  frames_for_seconds(10);
  EXPECT_EQ(Bells(s), 1u) << "the alarm that lasts";
  s.SendSerial(Room(6, 20, 0, 1));
  ASSERT_TRUE(s.WaitFor([&] { return LogHas(s, "Room 6: breaker error"); })) << s.Dump();
  ASSERT_TRUE(s.WaitFor([&] { return Bells(s) == 2; })) << "a bell for the next alarm";
  frames_for_seconds(30);
  EXPECT_EQ(Bells(s), 2u) << "two alarms, two bells";
  s.SendKeys("\x1b");
  EXPECT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
  ExpectTerminalGivenBack(s);
}

// A breaker flapping at every frame, the frames further apart than the terminal's one bell
// a second: told as it starts, then once as chattering with one bell; its cell still shows
// every frame.
TEST(Health, ABreakerThatChattersIsToldOnceWithOneBell) {
  Session s;
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  for (int i = 0; i < 9; ++i) {
    const int on = i % 2 == 0;
    s.SendSerial(Room(3, 20 + i, 0, on));
    ASSERT_TRUE(s.WaitForText(38, 3, std::to_string(20 + i) + " °C")) << s.Dump();
    EXPECT_EQ(s.Text(7, 38, 38), on ? "1" : "0") << i;
    if (i < 8) s.Pump(1200ms);  // shapes the input: more than a second between the changes
  }
  ASSERT_TRUE(s.WaitFor([&] { return LogHas(s, "Room 3: breaker error chattering"); })) << s.Dump();
  std::vector<std::string> lines;
  std::istringstream rows(Log(s));
  for (std::string row; std::getline(rows, row);)
    lines.push_back(row.substr(0, row.find_last_not_of(' ') + 1));
  EXPECT_EQ(lines,
            (std::vector<std::string>{"Room 3: breaker error", "Room 3: breaker error cleared",
                                      "Room 3: breaker error", "Room 3: breaker error chattering"}))
      << s.Dump();
  EXPECT_EQ(Bells(s), 3u) << "two alarms, then one for the chattering\n" << s.Dump();
  s.SendKeys("\x1b");
  EXPECT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
  ExpectTerminalGivenBack(s);
}

TEST(Health, TheBellCanBeTurnedOff) {
  WithSettings settings("bell = false\n");
  Session s(settings.Of());
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump();
  s.SendSerial(Room(5, 20, 0, 1));
  ASSERT_TRUE(s.WaitFor([&] { return LogHas(s, "Room 5: breaker error"); })) << s.Dump();
  EXPECT_EQ(PcColour(s.Cell(52, 7).bg), 4);
  s.Pump(300ms);
  EXPECT_EQ(Bells(s), 0u);
  s.SendKeys("\x1b");
  EXPECT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
  ExpectTerminalGivenBack(s);
}

TEST(Health, ASettingsFileThatCannotBeUsedIsRefusedWithItsLineBeforeTheTerminalIsTaken) {
  WithSettings settings("bell = true\n[hyphae]\ntemperature = [27, 22]\n");
  Session s(settings.Of());
  EXPECT_EQ(s.WaitExit(), ExitStatus::Code(2));
  EXPECT_EQ(s.Stderr(), "dralvo: " + settings.path() +
                            ":3: temperature must be [LOWEST, HIGHEST], two whole numbers of "
                            "degrees C from 0 to 255, the lowest first\n");
  EXPECT_EQ(s.RawOutput(), "") << "the terminal is never touched";
  EXPECT_FALSE(s.EverAltScreen());
  ExpectTerminalGivenBack(s);
}

// The example the package installs is a file the monitor takes, also with its commented
// limits in force.
TEST(Health, TheInstalledExampleSettingsAreTaken) {
  const std::string example = std::string(DRALVO_FIXTURES) + "/../../packaging/dralvo.conf";
  Options options;
  options.env["DRALVO_CONFIG"] = example;
  Session s(options);
  ASSERT_TRUE(s.WaitForMainScreen()) << s.Dump() << s.Stderr();
  s.SendKeys("\x1b");
  EXPECT_EQ(s.WaitExit(), ExitStatus::Code(0)) << s.Dump();
  ExpectTerminalGivenBack(s);
  std::ifstream in(example);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  text = std::regex_replace(text, std::regex("\n#(\\[|temperature|humidity)"), "\n$1");
  WithSettings all(text);
  const Settings settings = ReadSettingsFile(all.path());
  EXPECT_EQ(settings.LimitsFor(2, 1)->temperature, (Limits{15, 21}));
  EXPECT_EQ(settings.LimitsFor(3, 0)->humidity, (Limits{85, 98}));
  EXPECT_EQ(settings.stale_after_ms, 300000);
}

}  // namespace
}  // namespace dralvo::e2e
