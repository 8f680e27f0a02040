/*
 * Exercises the path from a TOML settings file on disk to a filled Settings, and the choice of
 * which file to read. The reading tests write text into a temporary directory, pass its path to
 * ReadSettingsFile, and compare either the resulting fields or the text of the SettingsError. The
 * lookup test works on process-wide environment variables instead, so it saves them first and puts
 * them back last. Its steps build on each other: each adds a source that must win over those
 * already in place.
 */
#include "settings/settings_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "support/files.h"

namespace dralvo {
namespace {

using dralvo::testing::TempDir;

// Parent directories are made first, so a nested name such as "home/.config/dralvo/dralvo.conf"
// works. Opening truncates, so writing the same name again replaces the old text. The stream is a
// temporary that closes at the end of its statement, so the text is on file before the path is
// returned.
std::string Write(const TempDir& dir, const std::string& name, const std::string& text) {
  const std::string path = dir.path() + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
  return path;
}

TEST(ReadSettingsFile, EverySettingAndTheRoomsOwnLimitsOverThoseOfEveryRoom) {
  TempDir dir("dralvo-settings");
  // Room 2's own table stands before the general [mushroom] table, so a reader that simply let the
  // later table win would fail here.
  const std::string path = Write(dir, "dralvo.conf", R"(# a farm
bell = false
bell_repeat = 60
stale_after = 120
meter_stale_after = 600
late_after = 20
history_days = 30
on_alarm = "sh /etc/dralvo/page.sh 'hall 1'"
on_alarm_timeout = 10
[room.2.mushroom]
temperature = [15, 28]
[hyphae]
temperature = [22, 27]
humidity = [85, 98]
[mushroom]
temperature = [14, 19]
humidity = [80, 92]
[hysteresis]
temperature = 2
humidity = 3
)");
  const Settings s = ReadSettingsFile(path);
  EXPECT_FALSE(s.bell);
  EXPECT_EQ(s.bell_repeat_s, 60);
  // The file gives seconds and the field holds milliseconds: 120 becomes 120000.
  EXPECT_EQ(s.stale_after_ms, 120000);
  EXPECT_EQ(s.meter_stale_after_ms, 600000);
  EXPECT_EQ(s.late_after_ms, 20000);
  EXPECT_EQ(s.history_days, 30);
  EXPECT_EQ(s.on_alarm, "sh /etc/dralvo/page.sh 'hall 1'");
  EXPECT_EQ(s.on_alarm_timeout_ms, 10000);
  EXPECT_EQ(s.temperature_hysteresis, 2);
  EXPECT_EQ(s.humidity_hysteresis, 3);
  for (int room = 1; room <= kLastRoom; ++room) {
    SCOPED_TRACE("room " + std::to_string(room));
    EXPECT_EQ(*s.LimitsFor(room, 0), (ClimateLimits{Limits{22, 27}, Limits{85, 98}}));
    // Room 2 overrides only the mushroom temperature; its humidity must still come from the
    // general table, as [80, 92].
    const Limits own = room == 2 ? Limits{15, 28} : Limits{14, 19};
    EXPECT_EQ(*s.LimitsFor(room, 1), (ClimateLimits{own, Limits{80, 92}}));
  }
  EXPECT_EQ(s.LimitsFor(0, 0), nullptr) << "the external channel has no climate limits";
  EXPECT_EQ(s.LimitsFor(3, 2), nullptr) << "nor a mode the controller calls neither phase";
}

TEST(ReadSettingsFile, AnEmptyFileIsTheDefaults) {
  TempDir dir("dralvo-settings");
  const Settings s = ReadSettingsFile(Write(dir, "empty.conf", ""));
  EXPECT_TRUE(s.bell);
  EXPECT_EQ(s.bell_repeat_s, 300);
  EXPECT_EQ(s.stale_after_ms, 300000);
  // A valid room and mode give a non-null result even with no limits set; it is the temperature
  // inside that is empty.
  EXPECT_FALSE(s.LimitsFor(1, 0)->temperature);
  EXPECT_EQ(s.on_alarm, "");
  EXPECT_EQ(s.on_alarm_timeout_ms, 30000);
}

// What a bad file is told: its name, the line and what is wrong.
TEST(ReadSettingsFile, ABadFileIsRefusedWithItsLine) {
  struct Case {
    const char* text;
    const char* message;  // after "PATH:"
  };
  // Messages may be cut short, since only the start is compared. The hysteresis cases come in both
  // table orders, and the error points at the limits' line with the hysteresis line in brackets.
  // [20, 21] spans 1, less than 50; [22, 22] spans 0, less than the default of 1.
  const Case kCases[] = {
      {"bell = true\nstale_after = 0\n",
       "2: stale_after must be a whole number of seconds from 1 to 604800"},
      {"stale_after = \"5 min\"\n", "1: stale_after must be a whole number of seconds"},
      {"history_days = 0\n", "1: history_days must be a whole number of days from 1 to 36600"},
      {"bell = 1\n", "1: bell must be true or false"},
      {"bell_repeat = -1\n", "1: bell_repeat must be a whole number of seconds from 0 (once)"},
      {"\n\nstal_after = 3\n", "3: unknown setting 'stal_after' (known: bell, bell_repeat, "},
      {"[hyphae]\ntemperature = [27, 22]\n", "2: temperature must be [LOWEST, HIGHEST]"},
      {"[hyphae]\nhumidity = [85]\n", "2: humidity must be [LOWEST, HIGHEST]"},
      {"[mushroom]\ntemperature = [14, 300]\n", "2: temperature must be [LOWEST, HIGHEST]"},
      {"[mushroom]\nco2 = [1, 2]\n", "2: unknown setting 'mushroom.co2'"},
      {"[room.9.hyphae]\n", "1: room.9: rooms are numbered 1 to 8"},
      {"[room.3.fruiting]\n", "1: unknown setting 'room.3.fruiting' (known: hyphae, mushroom)"},
      {"[hysteresis]\ntemperature = -1\n", "2: hysteresis.temperature must be a whole number"},
      {"hyphae = 3\n", "1: hyphae must be a table"},
      // A hysteresis that does not fit inside its limits: an alarm could never end inside.
      {"[mushroom]\ntemperature = [20, 21]\n[hysteresis]\ntemperature = 50\n",
       "2: temperature [20, 21] is narrower than hysteresis.temperature = 50 (line 4)"},
      {"[hysteresis]\nhumidity = 5\n[room.2.hyphae]\n\nhumidity = [80, 84]\n",
       "5: humidity [80, 84] is narrower than hysteresis.humidity = 5 (line 2)"},
      {"[hyphae]\ntemperature = [22, 22]\n",
       "2: temperature [22, 22] is narrower than hysteresis.temperature = 1 (its default)"},
      {"bell = true\nbell = false\n", "2: "},  // TOML itself: a key given twice
      {"x = [1,\n", "1: "},                    // ... and a broken array
      {"\x1b[2J = 1\n", "1: "},                // no byte of it reaches a terminal
      {"on_alarm = 3\n", "1: on_alarm must be a command line, in quotes"},
      {"on_alarm = \"a\\u0000b\"\n", "1: on_alarm must be a command line, in quotes"},
      {"on_alarm_timeout = 0\n",
       "1: on_alarm_timeout must be a whole number of seconds from 1 to 604800"},
  };
  TempDir dir("dralvo-settings");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const std::string path = Write(dir, "bad.conf", c.text);
    try {
      ReadSettingsFile(path);
      // Records a failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const SettingsError& e) {
      const std::string what = e.what();
      // Searching backwards from position 0 can match only there, which makes this a "starts with"
      // check.
      EXPECT_EQ(what.rfind(path + ":" + c.message, 0), 0u) << what;
      EXPECT_EQ(what.find('\x1b'), std::string::npos) << what;
    }
  }
  // A path that holds no settings file is never taken for an empty one.
  const std::pair<std::string, std::string> kUnreadable[] = {
      {dir.path() + "/missing.conf", "cannot read it: no such file or directory"},
      {dir.path() + "/long.conf", "cannot read it: longer than 1048576 bytes"},
  };
  { std::ofstream(dir.path() + "/long.conf") << std::string(1048577, '#'); }
  // long.conf is one byte over the limit and consists of a single TOML comment, so its length is
  // the only ground for refusing it. Its stream was closed by the braces above, before this read.
  for (const auto& [path, why] : kUnreadable) {
    SCOPED_TRACE(path);
    try {
      ReadSettingsFile(path);
      ADD_FAILURE() << "read";
    } catch (const SettingsError& e) {
      // The whole message is compared, and it carries no line number because the failure concerns
      // the file, not its text.
      EXPECT_EQ(std::string(e.what()), path + ": " + why);
    }
  }
}

// What is not a regular file is refused at once, saying what it is: a FIFO's open would
// wait for a writer, a device's could do something. /dev/null names no settings.
TEST(ReadSettingsFile, WhatIsNotAFileIsRefusedAtOnceSayingWhatItIs) {
  TempDir dir("dralvo-settings");
  const std::string fifo = dir.path() + "/fifo.conf";
  // Stops the test on failure, since the first case needs the FIFO to exist.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<std::string, std::string> kCases[] = {
      {fifo, "a FIFO"},
      {dir.path(), "a directory"},
      {"/dev/zero", "a character device"},
  };
  for (const auto& [path, what] : kCases) {
    SCOPED_TRACE(path);
    try {
      ReadSettingsFile(path);
      ADD_FAILURE() << "read";
    } catch (const SettingsError& e) {
      EXPECT_EQ(std::string(e.what()), path + " is " + what + ", not a settings file");
    }
  }
  // This is a character device just like /dev/zero, so the type alone cannot decide the refusal.
  EXPECT_NO_THROW(ReadSettingsFile("/dev/null"));
}

// DRALVO_CONFIG, else the user's file, else the system's; nothing at all is the defaults.
TEST(FindSettingsFile, TheGivenFileThenTheVariableThenTheUsersThenTheSystems) {
  TempDir dir("dralvo-settings");
  // An empty optional means the variable was unset, which is kept apart from one set to an empty
  // string.
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  Saved saved[] = {{"DRALVO_CONFIG", {}}, {"XDG_CONFIG_HOME", {}}, {"HOME", {}}};
  // The text is copied into a string because the pointer from getenv may not survive the setenv
  // calls below.
  for (Saved& s : saved)
    if (const char* v = getenv(s.name)) s.value = v;
  // Points at a directory that does not exist yet, so the real user's settings cannot be picked
  // up.
  setenv("HOME", (dir.path() + "/home").c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("DRALVO_CONFIG");
  // The test does not control the system's file, so the first expectation depends on whether this
  // machine has one.
  const bool system_file = std::filesystem::exists("/etc/dralvo/dralvo.conf");
  EXPECT_EQ(FindSettingsFile(),
            system_file ? std::optional<std::string>("/etc/dralvo/dralvo.conf") : std::nullopt);
  const std::string home_file = Write(dir, "home/.config/dralvo/dralvo.conf", "");
  EXPECT_EQ(FindSettingsFile(), home_file);
  // The file under HOME stays in place, so the next check proves precedence and not mere presence.
  setenv("XDG_CONFIG_HOME", (dir.path() + "/xdg").c_str(), 1);
  const std::string xdg_file = Write(dir, "xdg/dralvo/dralvo.conf", "");
  EXPECT_EQ(FindSettingsFile(), xdg_file);
  setenv("DRALVO_CONFIG", "/named/by/the/variable", 1);
  EXPECT_EQ(FindSettingsFile(), "/named/by/the/variable") << "named: must exist, not skipped";
  // DRALVO_CONFIG is still set here, so the argument is shown to win over it.
  EXPECT_EQ(FindSettingsFile("/given"), "/given");
  // With no argument the variable decides, and its missing path must raise an error even though
  // xdg_file could be read.
  EXPECT_THROW(LoadSettings(), SettingsError);
  // The checks above are EXPECTs, which carry on after a failure; a failed ASSERT would return and
  // leave the changed environment to later tests.
  for (const Saved& s : saved) {
    if (s.value) {
      setenv(s.name, s.value->c_str(), 1);
    } else {
      unsetenv(s.name);
    }
  }
}

}  // namespace
}  // namespace dralvo
