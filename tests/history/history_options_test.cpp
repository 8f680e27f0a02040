/*
 * Checks how the command line of the history tool is parsed, by feeding argument lists to
 * ParseHistoryOptions and looking at the options it fills in or the error it gives. Parse turns a
 * list of strings into the argc and argv a main would get. Two tests cover accepted lines, and a
 * table of refused lines runs through one parameterized test that looks for a piece of the
 * expected message.
 */
#include "history/history_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/frame.h"
#include "support/case_names.h"
#include "support/time_zone.h"

namespace dralvo::history {
namespace {

bool Parse(std::vector<std::string> args, HistoryOptions& o, std::string& error) {
  // The program's name goes in before the pointers are taken: inserting later could move the
  // strings that argv points into.
  args.insert(args.begin(), "dralvo-history");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  // The closing null is not counted in argc, just as for main.
  argv.push_back(nullptr);
  return ParseHistoryOptions(static_cast<int>(args.size()), argv.data(), o, error);
}

TEST(HistoryOptions, ExportTakesItsSelectionSpanAndFormat) {
  // A date without an offset is read as local time, so the zone must be fixed before parsing for
  // the expected midnight to hold on any machine.
  testing::ScopedTimeZone zone(testing::kBerlin);
  HistoryOptions o;
  std::string error;
  ASSERT_TRUE(Parse({"export", "--db=farm.db", "--room", "3", "--from", "2026-12-22", "--to",
                     "2026-12-22T06:30+01:00", "--format", "json"},
                    o, error))
      << error;
  EXPECT_EQ(o.command, Command::kExport);
  EXPECT_EQ(o.db, "farm.db");
  EXPECT_EQ(o.slot, 3);
  EXPECT_EQ(o.from_ms, 1'797'894'000'000);  // local midnight
  // 06:30 at +01:00 is 390 minutes after that midnight, as Berlin has the same offset in December.
  EXPECT_EQ(o.to_ms, 1'797'894'000'000 + (6 * 60 + 30) * 60'000);
  EXPECT_EQ(o.format, Format::kJson);
  // Parses into the same options again: room 3 from the first line must neither clash with --meter
  // nor remain.
  ASSERT_TRUE(Parse({"export", "--meter", "--db", "f"}, o, error)) << error;
  EXPECT_EQ(o.slot, kMeterSlot);
}

TEST(HistoryOptions, ImportTakesPathsAmongItsOptions) {
  HistoryOptions o;
  std::string error;
  ASSERT_TRUE(
      Parse({"import", "rec", "--db", "farm.db", "day.log", "--config", "farm.conf"}, o, error))
      << error;
  // farm.db and farm.conf are values of their options and must not end up among the paths, which
  // keep their order.
  EXPECT_EQ(o.paths, (std::vector<std::string>{"rec", "day.log"}));
  EXPECT_EQ(o.config, "farm.conf");
}

struct Bad {
  const char* name;
  std::vector<std::string> args;
  const char* error;
};

// The error is a piece of the message, not the whole of it. The last case expects an escape byte
// from the command line to come back as the visible text \x1b.
const Bad kBad[] = {
    {"no command", {}, "no command"},
    {"unknown command", {"show", "--db", "f"}, "unknown command 'show'"},
    {"no store", {"alarms"}, "alarms needs the store: give --db DB"},
    {"import without recordings", {"import", "--db", "f"}, "import needs the recordings"},
    {"room out of range", {"export", "--db", "f", "--room", "9"}, "bad channel in '--room 9'"},
    {"room and meter", {"export", "--db", "f", "--room", "1", "--meter"}, "do not go together"},
    {"bad time", {"export", "--db", "f", "--from", "yesterday"}, "bad time in '--from yesterday'"},
    {"span backwards",
     {"alarms", "--db", "f", "--from", "2026-12-23", "--to", "2026-12-22"},
     "--to must come after --from"},
    {"bad format", {"export", "--db", "f", "--format", "xml"}, "bad format in '--format xml'"},
    {"option of another command",
     {"alarms", "--db", "f", "--room", "2"},
     "--room is not an option of alarms"},
    {"argument of export",
     {"export", "--db", "f", "extra"},
     "unexpected argument 'extra' for export"},
    {"unknown option", {"export", "--db", "f", "--colour"}, "unknown option '--colour' for export"},
    {"missing value", {"export", "--db"}, "option '--db' needs a value"},
    {"escape in a value", {"export", "--db", "f", "--format", "\x1b[2J"}, "'--format \\x1b[2J'"},
};

class HistoryOptionsRefuse : public ::testing::TestWithParam<Bad> {};

TEST_P(HistoryOptionsRefuse, WithWhatIsWrong) {
  HistoryOptions o;
  std::string error;
  EXPECT_FALSE(Parse(GetParam().args, o, error));
  EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Cases, HistoryOptionsRefuse, ::testing::ValuesIn(kBad),
                         testing::NameOfCase());

}  // namespace
}  // namespace dralvo::history
