// dralvo-history on recordings and stores on disk: a day imported and exported, the
// journal, a second import, a damaged store, and a writer killed mid-write.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/process.h"
#include "history/history_writer.h"
#include "history/store.h"
#include "protocol/text.h"
#include "recording/record_line.h"
#include "support/files.h"
#include "support/time_zone.h"
#include "tests/history/sql.h"

namespace dralvo::e2e {
namespace {

using namespace std::chrono_literals;
using testing::Slurp;
using testing::TempDir;

// Midnight in Berlin, the zone `History` sets for the program, so the day's hours are plain
// offsets from here: 14:00 is `kDay` + 14 * 3600 * 1000.
constexpr std::int64_t kDay = 1'797'894'000'000;  // 2026-12-22 00:00 +01:00
// Three cycles fall in each minute and 180 in each hour, which is where the meter's count of 3 in
// the JSON export comes from.
constexpr std::int64_t kCycleMs = 20'000;

struct Ran {
  // Stays -1 when the program has not ended in time, a value no test expects, so a hang fails the
  // status check.
  int status = -1;
  std::string out, err;
};

Ran History(std::vector<std::string> args) {
  args.insert(args.begin(), DRALVO_HISTORY_BINARY);
  // The fixed zone makes the expected +01:00 stamps and the `--from` and `--to` times independent
  // of the machine's own.
  Process p(args, {{"TZ", testing::kBerlin}});
  Ran run;
  const auto status = p.WaitExit(60s);
  run.status = status ? *status : -1;
  run.out = p.Output();
  run.err = p.Stderr();
  return run;
}

// Room 3's temperature at second `s` of the day: a slow wave, 31 from 14:00 to 14:30.
int Room3(std::int64_t s) {
  // 31 is one degree over the fixture's limit of 30, while the wave peaks at 24, so this half hour
  // alone raises the room's alarm.
  if (s >= 14 * 3600 && s < 14 * 3600 + 1800) return 31;
  // Steps of 97 s fit neither the 20 s cycle nor the minute, so some minutes mix two values:
  // seconds 60, 80 and 100 give 18, 18 and 19, a mean of 18.333. After seven steps, 679 s, the
  // wave starts over at 18.
  return 18 + static_cast<int>((s / 97) % 7);
}

// The payload of one channel frame. Channel 0 has a layout of its own, 10 bytes with the breaker
// at offset 3 and the temperature at 6; a room has 13 bytes with the temperature at 3, and
// `breaker` is ignored for it.
std::string Channel(int n, int temperature, bool breaker) {
  std::string b = "CH";
  b += static_cast<char>(n);
  if (n == 0) {
    b += static_cast<char>(breaker);
    // Zeros are appended as counted strings, because a literal "\0" would be taken as a C string
    // and add nothing.
    b += std::string(2, '\0');
    b += static_cast<char>(temperature);
    b += std::string(3, '\0');
  } else {
    b += static_cast<char>(temperature);
    b += static_cast<char>(85);
    b += '\0';
    // The mode has to match the [mushroom] section of the fixture's settings for its limits to
    // apply to the room.
    b += '\1';  // mushroom
    b += std::string(6, '\0');
  }
  return b;
}

// A day of the controller, a cycle every 20 s: every channel and the meter; channel 0's
// breaker on from 03:00 to 03:12.
std::string Day() {
  std::string text = "# " + FormatLocalTime(kDay) + " started on COM1 (/dev/ttyS0)\n";
  for (std::int64_t ms = kDay; ms < kDay + history::kDayMs; ms += kCycleMs) {
    const std::int64_t s = (ms - kDay) / 1000;
    // 03:00 and 03:12 are both multiples of 20 s into the day, so the first frame with the breaker
    // on and the first with it off again fall exactly on the times the journal test expects.
    text += FormatFrameLine(DecodeFrame(Channel(0, 4, s >= 3 * 3600 && s < 3 * 3600 + 720), ms));
    // Each room gets its own 100 ms slot after channel 0. Rooms other than 3 hold a steady 16 + n,
    // so they add nothing to the journal.
    for (int n = 1; n <= kLastRoom; ++n) {
      text +=
          FormatFrameLine(DecodeFrame(Channel(n, n == 3 ? Room3(s) : 16 + n, false), ms + 100 * n));
    }
    // The length is given because the bytes contain zeros, at which a plain literal would end. The
    // first two, 0x514f, are the 20815 from which the export test works out the voltage.
    const std::string meter =
        "SP" + std::string("\x51\x4f\x29\x8d\x1a\x64\x00\xa8\x1a\x66\x7f\xf5\x00\x00", 14);
    text += FormatFrameLine(DecodeFrame(meter, ms + 950));
  }
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A newline at the end adds no empty line, so the size of the result is the number of lines
  // printed.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> cells;
  std::string cell;
  std::istringstream in(line);
  while (std::getline(in, cell, ',')) cells.push_back(cell);
  // `getline` yields nothing after a final comma, so the last empty cell is added by hand: "3,"
  // gives "3" and "". Quoted cells are not handled.
  if (!line.empty() && line.back() == ',') cells.emplace_back();
  return cells;
}

class HistoryProgram : public ::testing::Test {
 protected:
  HistoryProgram() : dir_("history") {
    std::filesystem::create_directory(dir_.path() + "/record");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // any program reads it.
    std::ofstream(dir_.path() + "/record/dralvo-2026-12-22.log") << Day();
    std::ofstream(config_) << "[mushroom]\ntemperature = [10, 30]\n";
  }
  Ran ImportDay() {
    return History({"import", "--db", db_, "--config", config_, dir_.path() + "/record"});
  }
  // Must stay the first member: `db_` and `config_` are built from its path, and members are
  // initialised in the order of declaration.
  TempDir dir_;
  std::string db_ = dir_.path() + "/farm.db";
  std::string config_ = dir_.path() + "/farm.conf";
};

TEST_F(HistoryProgram, DayImportedExportsEachHoursMeanAsRecorded) {
  const Ran import = ImportDay();
  ASSERT_EQ(import.status, 0) << import.err;
  EXPECT_NE(import.out.find("imported 1 file(s)"), std::string::npos) << import.out;
  EXPECT_EQ(testing::Sql(db_, "PRAGMA integrity_check"), "ok\n");

  const Ran csv = History({"export", "--db", db_, "--room", "3"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  const std::vector<std::string> lines = Lines(csv.out);
  // One heading and a row for each of the day's 1440 minutes, which also keeps the fixed indexes
  // below in range.
  ASSERT_EQ(lines.size(), 1u + 24 * 60);
  ASSERT_EQ(lines[0].rfind("time,channel,temperature_c_min,temperature_c_mean,temperature_c_max,"
                           "temperature_c_count,humidity_pct_min",
                           0),
            0u)
      << lines[0];
  EXPECT_EQ(Cells(lines[1])[0], "2026-12-22T00:00:00+01:00");
  EXPECT_EQ(Cells(lines[1440])[0], "2026-12-22T23:59:00+01:00");
  // Each hour: the mean of the minutes' means, weighted by their counts, against the
  // values that were recorded in that hour.
  for (int hour = 0; hour < 24; ++hour) {
    SCOPED_TRACE(hour);
    double sum = 0, count = 0, recorded = 0, frames = 0;
    for (int m = 0; m < 60; ++m) {
      const std::vector<std::string> cells = Cells(lines[1 + hour * 60 + m]);
      ASSERT_EQ(cells[1], "3");
      // Cells 2 to 5 are the temperature's minimum, mean, maximum and count, so mean times count
      // gives back the minute's sum.
      sum += std::stod(cells[3]) * std::stod(cells[5]);
      count += std::stod(cells[5]);
    }
    for (std::int64_t s = hour * 3600; s < (hour + 1) * 3600; s += kCycleMs / 1000) {
      recorded += Room3(s);
      ++frames;
    }
    EXPECT_EQ(count, frames);
    // The tolerance covers a mean rounded to three decimals, such as 18.333 for 18 1/3.
    EXPECT_NEAR(sum / count, recorded / frames, 0.0005);
  }

  // `--to` is exclusive: 12:00 and 12:01 are exported, 12:02 is not.
  const Ran json = History({"export", "--db", db_, "--meter", "--from", "2026-12-22T12:00", "--to",
                            "2026-12-22T12:02", "--format", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(Lines(json.out).size(), 4u) << json.out;  // [, two minutes, ]
  EXPECT_NE(json.out.find("{\"time\":\"2026-12-22T12:01:00+01:00\",\"time_ms\":"),
            std::string::npos);
  // The meter's 233.58 V: 20815 / 32767 * 367.7, its mean with three more decimals.
  EXPECT_NE(json.out.find("\"voltage_v\":{\"min\":233.58,\"mean\":233.57877,\"max\":233.58,"
                          "\"count\":3}"),
            std::string::npos)
      << json.out;
}

TEST_F(HistoryProgram, JournalNamesEachAlarmAndItsClearingWithTheirLocalTimes) {
  ASSERT_EQ(ImportDay().status, 0);
  const Ran alarms = History({"alarms", "--db", db_});
  ASSERT_EQ(alarms.status, 0) << alarms.err;
  const std::vector<std::string> lines = Lines(alarms.out);
  ASSERT_EQ(lines.size(), 4u) << alarms.out;
  const char* const kWant[][3] = {
      {"2026-12-22 03:00:00  External channel", "breaker", "raised"},
      {"2026-12-22 03:12:00  External channel", "breaker", "cleared"},
      {"2026-12-22 14:00:00  Room 3", "temperature_high", "raised       value 31, limit 30"},
      {"2026-12-22 14:30:00  Room 3", "temperature_high", "cleared"},
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The parts are looked for one by one, so the padding between the columns may change without
    // failing the test.
    for (const char* part : kWant[i]) EXPECT_NE(lines[i].find(part), std::string::npos) << lines[i];
  }
  // Noon lies between the two alarms, which leaves just Room 3's pair.
  const Ran evening = History({"alarms", "--db", db_, "--from", "2026-12-22T12:00"});
  EXPECT_EQ(Lines(evening.out).size(), 2u) << evening.out;
}

TEST_F(HistoryProgram, ImportingTwiceChangesNothing) {
  ASSERT_EQ(ImportDay().status, 0);
  // Whole rows are compared, so a second import that added to the counts, 3 becoming 6, or noted
  // an alarm again would show.
  const std::string dump =
      testing::Sql(db_, "SELECT * FROM minute; SELECT * FROM journal; SELECT * FROM silence;");
  const Ran again = ImportDay();
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(
      testing::Sql(db_, "SELECT * FROM minute; SELECT * FROM journal; SELECT * FROM silence;"),
      dump);
}

TEST_F(HistoryProgram, SimulatorsRecordingImportsEveryFrame) {
  const Ran import =
      History({"import", "--db", db_, std::string(DRALVO_FIXTURES) + "/sim-session.log"});
  ASSERT_EQ(import.status, 0) << import.err;
  EXPECT_NE(import.out.find(": 180 frames,"), std::string::npos) << import.out;
  // Each channel frame carries one temperature, each power frame one voltage: the counts
  // add up to the frames recorded.
  int channel_frames = 0, power_frames = 0;
  for (const std::string& line : Lines(Slurp(std::string(DRALVO_FIXTURES) + "/sim-session.log"))) {
    // The comparison adds 1 for a line with the tag and 0 for any other.
    channel_frames += line.find(" CH ") != std::string::npos;
    power_frames += line.find(" SP ") != std::string::npos;
  }
  const auto sum = [&](const char* key) {
    return testing::Sql(db_, std::string("SELECT sum(count) FROM minute JOIN field ON field.id = "
                                         "minute.field WHERE key = '") +
                                 key + "'");
  };
  EXPECT_EQ(sum("temperature_c"), std::to_string(channel_frames) + "\n");
  EXPECT_EQ(sum("voltage_v"), std::to_string(power_frames) + "\n");
}

TEST_F(HistoryProgram, DamagedStoreIsRefusedWithItsPathAndLeftByteForByte) {
  ASSERT_EQ(ImportDay().status, 0);
  // Moves what the write-ahead log holds into the main file and empties the log; otherwise good
  // copies of pages there could hide the damage.
  testing::Sql(db_, "PRAGMA wal_checkpoint(TRUNCATE)");
  {
    // Opened for reading as well as writing, so the file is not truncated; the block closes it,
    // and so flushes the junk, before `Slurp` reads it.
    std::fstream f(db_, std::ios::in | std::ios::out | std::ios::binary);
    // With 4096-byte pages this is 8 bytes into the sixth page, and the 900 bytes end within it.
    // The first page stays whole, so the file still looks like a database.
    f.seekp(4096 * 5 + 8);
    const std::string junk(900, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  // Taken after the damage: the commands must neither repair the file nor write to it.
  const std::string before = Slurp(db_);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"import", "--db", db_, dir_.path() + "/record"},
        std::vector<std::string>{"export", "--db", db_},
        std::vector<std::string>{"alarms", "--db", db_}}) {
    SCOPED_TRACE(args[0]);
    const Ran run = History(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("dralvo-history: cannot use the store " + db_ + ": damaged"),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_EQ(Slurp(db_), before);
  }
}

TEST_F(HistoryProgram, HelpNamesEveryOptionAndExitCode) {
  const Ran help = History({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"--db", "--config", "--room", "--meter", "--from", "--to", "--format",
                             "--help", "Exit status: 0", "1 a bad command line", "2 a store"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  // No store exists in this test, yet the status is 1 and not 2: the bad room counts as a command
  // line error.
  const Ran bad = History({"export", "--db", db_, "--room", "12"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("Try 'dralvo-history --help'"), std::string::npos) << bad.err;
}

TEST(HistoryWriterKilled, StoreOpensAfterSigkillAndTakesTheNextMinute) {
  TempDir dir("history-kill");
  const std::string db = dir.path() + "/farm.db";
  // A minute number, not milliseconds: 29,966,000 minutes after the epoch is 2026-12-22 18:20
  // +01:00.
  constexpr std::int64_t kFirst = 29'966'000;
  std::int64_t committed = 0;
  {
    Process writer({DRALVO_HISTORY_WRITER_BINARY, db, std::to_string(kFirst)});
    // Killed while it writes: it commits minute after minute without a pause.
    ASSERT_TRUE(writer.WaitOutput("committed " + std::to_string(kFirst + 30), 60s))
        << writer.Stderr();
    writer.Kill(SIGKILL);
    // 137 shows that the signal ended the writer and that it had not stopped by itself.
    ASSERT_EQ(writer.WaitExit(), 128 + SIGKILL);
    const std::vector<std::string> lines = Lines(writer.Output());
    ASSERT_FALSE(lines.empty());
    // The number after the first space of the last line, as in "committed 29966030".
    committed = std::stoll(lines.back().substr(lines.back().find(' ') + 1));
  }
  history::Store store(db, history::Store::Access::kWrite);
  EXPECT_EQ(store.IntegrityCheck(), "ok");
  std::int64_t last = 0;
  store.ForEachMinute(std::nullopt, std::nullopt, std::nullopt, [&](const history::MinuteRow& r) {
    last = std::max(last, r.minute);
    return true;
  });
  // What it said was committed is there; at most the minute it was writing is lost.
  EXPECT_GE(last, committed);
  // The kill may fall after a commit and before its message, which leaves one minute more in the
  // store than was reported.
  EXPECT_LE(last, committed + 1);
  history::HistoryWriter writer(store, history::kDefaultHistoryDays);
  std::string bytes = "CH";
  bytes += '\x03';
  // 0x15 is 21, the mean looked for below.
  bytes += '\x15';
  bytes += std::string(9, '\0');
  writer.OnFrame(DecodeFrame(bytes, (last + 1) * history::kMinuteMs));
  // Brings the clock to the start of the following minute, so that the frame's own minute is over
  // and can be looked for in the store.
  writer.Tick((last + 2) * history::kMinuteMs);
  EXPECT_FALSE(writer.Failing()) << writer.TakeEvent();
  int next = 0;
  // Starts at the new minute, so rows of the killed writer are not counted; exactly one
  // temperature row may match.
  store.ForEachMinute(3, (last + 1) * history::kMinuteMs, std::nullopt,
                      [&](const history::MinuteRow& r) {
                        if (r.key == "temperature_c" && r.mean == 21) ++next;
                        return true;
                      });
  EXPECT_EQ(next, 1);
}

}  // namespace
}  // namespace dralvo::e2e
