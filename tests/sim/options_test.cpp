// dralvo-sim's command line: every option both ways, the files of --replay up to the next
// option, and a message that names what is wrong, with outside bytes escaped.
#include "sim/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dralvo::sim {
namespace {

// The tests look at this after the argument strings are gone, so options has to hold its own
// copies of the paths.
struct Parsed {
  bool ok = false;
  Options options;
  std::string error;
};

// Runs ParseOptions as main would. The arguments are taken by value because argv needs writable
// characters.
Parsed Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "dralvo-sim");
  std::vector<char*> argv;
  // The pointers are taken only after the program name is inserted, since inserting moves the
  // strings. args must not change from here on.
  for (std::string& a : args) argv.push_back(a.data());
  // argv ends with a null pointer as it does for main, and the count passed on leaves it out.
  argv.push_back(nullptr);
  Parsed p;
  p.ok = ParseOptions(static_cast<int>(args.size()), argv.data(), p.options, p.error);
  return p;
}

TEST(SimOptions, EveryOptionBothWays) {
  const Parsed p = Parse({"--seed", "7", "--interval=400", "--count", "5", "/dev/ttyS0"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.options.seed, 7u);
  EXPECT_EQ(p.options.interval_ms, 400);
  EXPECT_EQ(p.options.count, 5u);
  EXPECT_EQ(p.options.device, "/dev/ttyS0");
  EXPECT_TRUE(p.options.replay.empty());

  const Parsed r = Parse({"--speed=2.5", "--from", "14:00", "--to=14:05", "--replay", "a.log"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.options.speed, 2.5);
  // Both bounds are checked before they are dereferenced below; without ASSERT a missing one would
  // be read anyway.
  ASSERT_TRUE(r.options.from && r.options.to);
  // A time of day is kept as milliseconds since midnight: 14:00 is 50,400,000 and 14:05 is
  // 50,700,000.
  EXPECT_EQ(r.options.from->ms_of_day, 14 * 3'600'000);
  EXPECT_EQ(r.options.to->ms_of_day, 14 * 3'600'000 + 5 * 60'000);
  EXPECT_TRUE(Parse({"-h"}).options.help);
  EXPECT_TRUE(Parse({"--help"}).options.help);
  EXPECT_EQ(Parse({"-"}).options.device, "-");  // a lone '-' is an argument, not an option
}

TEST(SimOptions, TheFilesOfReplayGoUpToTheNextOption) {
  // A plain argument after --replay joins its files, so the device must come before it or after
  // another option and its value. A second --replay adds to the list instead of replacing it. "--"
  // does not close a list already begun, which is why "--count" is a file there, while "-dev" with
  // no list open is the device.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> files;
    std::optional<std::string> device;
  } cases[] = {
      {{"--replay", "a.log", "b.log"}, {"a.log", "b.log"}, std::nullopt},
      {{"/dev/ttyS0", "--replay", "a.log", "b.log"}, {"a.log", "b.log"}, "/dev/ttyS0"},
      {{"--replay=a.log", "b.log", "--count", "3", "/dev/ttyS1"}, {"a.log", "b.log"}, "/dev/ttyS1"},
      {{"--replay", "a.log", "--speed", "2", "--replay", "b.log"},
       {"a.log", "b.log"},
       std::nullopt},
      // After "--" nothing is an option: a file may begin with '-'.
      {{"--replay", "--", "-odd.log", "--count"}, {"-odd.log", "--count"}, std::nullopt},
      {{"--", "-dev"}, {}, "-dev"},
  };
  for (const auto& c : cases) {
    const Parsed p = Parse(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    // ASSERT ends the whole test at the first command line refused, so later cases are then not
    // tried.
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.options.replay, c.files);
    EXPECT_EQ(p.options.device, c.device);
  }
}

TEST(SimOptions, CommandLinesItCannotRunSayWhy) {
  // A single-value option takes the next argument even if it begins with '-', so "--seed -1" is a
  // bad seed and not an unknown option. --replay does not, so "--replay --count" has no file. Bad
  // values are quoted with a blank even when given with '=', as for 249, which is just under the
  // least interval.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--verbose"}, "unknown option '--verbose'"},
      {{"--verbose=3"}, "unknown option '--verbose=3'"},
      {{"-x"}, "unknown option '-x'"},
      {{"--help=me"}, "option '--help' takes no value"},
      {{"--seed"}, "option '--seed' needs a value"},
      {{"--seed", "-1"}, "bad seed in '--seed -1': give a whole number 0 or more"},
      {{"--interval=249"}, "bad interval in '--interval 249': give milliseconds from 250 to 60000"},
      {{"--count", "0"}, "bad count in '--count 0': give a whole number 1 or more"},
      {{"--speed", "0", "--replay", "a"}, "bad speed in '--speed 0'"},
      {{"--from", "25:00", "--replay", "a"}, "bad time in '--from 25:00'"},
      {{"--replay"}, "option '--replay' needs at least one file"},
      {{"--replay", "--count", "3", "a.log"}, "option '--replay' needs at least one file"},
      {{"--seed", "1", "--replay", "a"}, "option '--seed' cannot be used with '--replay'"},
      {{"--interval", "300", "--replay", "a"},
       "option '--interval' cannot be used with '--replay'"},
      {{"--to", "14:00"}, "option '--to' only goes with '--replay'"},
      {{"/dev/a", "/dev/b"}, "only one device can be given ('/dev/a' and '/dev/b')"},
      // What the simulator quotes back of its arguments never acts on a terminal.
      {{"--seed", "\x1b]0;PWNED\x07"}, "bad seed in '--seed \\x1b]0;PWNED\\x07'"},
      {{"--\x9b\x32J"}, "unknown option '--\\x9b2J'"},  // an 8-bit CSI, then "2J"
      {{"/dev/a", "b\rc"}, "('/dev/a' and 'b\\x0dc')"},
  };
  for (const auto& c : cases) {
    const Parsed p = Parse(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_FALSE(p.ok);
    // Some expected texts are only a part of the message, so they may stand anywhere in it.
    EXPECT_NE(p.error.find(c.error), std::string::npos) << p.error;
  }
}

}  // namespace
}  // namespace dralvo::sim
