// The store on real SQLite files in a folder of the test's own.
#include "history/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "history/history_fields.h"
#include "history/history_writer.h"
#include "support/case_names.h"
#include "support/files.h"
#include "tests/history/failing_vfs.h"
#include "tests/history/sql.h"

namespace dralvo::history {
namespace {

using testing::Slurp;
using testing::Sql;
using testing::TempDir;

constexpr std::int64_t kMinute0 = 29'966'120;  // 2026-12-22 19:20 UTC

// Room 3 has two rows in the first minute and the meter one in the next, so a cut between the two
// minutes separates them. The journal entry and the silence fall in the first minute, and the
// silence has no end yet.
Batch SomeBatch() {
  Batch b;
  b.minutes = {{3, kMinute0, "temperature_c", 17, 17.5, 18, 6},
               {3, kMinute0, "humidity_pct", 80, 81, 82, 6},
               {kMeterSlot, kMinute0 + 1, "voltage_v", 230.1, 231.25, 232.5, 5}};
  b.journal = {{kMinute0 * kMinuteMs + 5000,
                3,
                JournalEvent::kRaised,
                "temperature_high",
                31.0,
                30.0,
                "",
                {}}};
  b.silences = {{5, "stale", kMinute0 * kMinuteMs, std::nullopt}};
  return b;
}

// No slot and no bounds: the whole table.
std::vector<MinuteRow> AllMinutes(Store& store) {
  std::vector<MinuteRow> rows;
  store.ForEachMinute(std::nullopt, std::nullopt, std::nullopt, [&](const MinuteRow& r) {
    rows.push_back(r);
    return true;
  });
  return rows;
}

TEST(Store, NewStoreIsMarkedVersionedAndInWalMode) {
  TempDir dir("store");
  const std::string path = dir.path() + "/farm.db";
  { Store store(path, Store::Access::kWrite); }
  EXPECT_EQ(Sql(path, "PRAGMA application_id; PRAGMA user_version; PRAGMA journal_mode;"),
            std::to_string(Store::kApplicationId) + "\n1\nwal\n");
  EXPECT_EQ(Sql(path, "PRAGMA integrity_check"), "ok\n");
}

TEST(Store, WrittenBatchReadsBackAndWritingItAgainChangesNothing) {
  TempDir dir("store");
  const std::string path = dir.path() + "/farm.db";
  Store store(path, Store::Access::kWrite);
  store.Write(SomeBatch());
  // Sql opens a second connection while the store is still open, so it sees what has been
  // committed.
  const std::string dump =
      Sql(path, "SELECT * FROM minute; SELECT * FROM journal; SELECT * FROM silence;");
  store.Write(SomeBatch());
  EXPECT_EQ(Sql(path, "SELECT * FROM minute; SELECT * FROM journal; SELECT * FROM silence;"), dump);

  const std::vector<MinuteRow> rows = AllMinutes(store);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].key, "temperature_c");  // by minute, slot, then the order keys came in
  EXPECT_EQ(rows[0].mean, 17.5);
  EXPECT_EQ(rows[0].count, 6);
  EXPECT_EQ(rows[2].slot, kMeterSlot);
  EXPECT_DOUBLE_EQ(rows[2].max, 232.5);

  // A silence's end comes later, with the same start.
  Batch end;
  // Same slot, kind and start as the open silence, so this must fill in its end and not add a
  // second row.
  end.silences = {{5, "stale", kMinute0 * kMinuteMs, kMinute0 * kMinuteMs + 90'000}};
  store.Write(end);
  std::vector<Silence> silences;
  store.ForEachSilence(std::nullopt, std::nullopt, [&](const Silence& s) {
    silences.push_back(s);
    return true;
  });
  ASSERT_EQ(silences.size(), 1u);
  EXPECT_EQ(silences[0].to_ms, kMinute0 * kMinuteMs + 90'000);

  std::vector<JournalEntry> journal;
  store.ForEachJournal(std::nullopt, std::nullopt, [&](const JournalEntry& e) {
    journal.push_back(e);
    return true;
  });
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].alarm, "temperature_high");
  EXPECT_EQ(journal[0].limit, 30.0);
}

TEST(Store, ReadsTakeTheMinutesThatBeginInsideTheSpan) {
  TempDir dir("store");
  Store store(dir.path() + "/farm.db", Store::Access::kWrite);
  store.Write(SomeBatch());
  std::vector<std::int64_t> minutes;
  // The span starts exactly where the meter's minute begins, and that minute is included.
  store.ForEachMinute(kMeterSlot, (kMinute0 + 1) * kMinuteMs, (kMinute0 + 2) * kMinuteMs,
                      [&](const MinuteRow& r) {
                        minutes.push_back(r.minute);
                        return true;
                      });
  EXPECT_EQ(minutes, std::vector<std::int64_t>{kMinute0 + 1});
  minutes.clear();
  // One millisecond after room 3's minute began: the minute overlaps the span but does not begin
  // in it, so it is left out.
  store.ForEachMinute(3, kMinute0 * kMinuteMs + 1, std::nullopt, [&](const MinuteRow& r) {
    minutes.push_back(r.minute);
    return true;
  });
  EXPECT_TRUE(minutes.empty());
}

TEST(Store, PruneDeletesWhatIsOlderAndKeepsTheRest) {
  TempDir dir("store");
  Store store(dir.path() + "/farm.db", Store::Access::kWrite);
  Batch b = SomeBatch();
  // With an end 30 s into the first minute the silence lies wholly before the cut.
  b.silences[0].to_ms = kMinute0 * kMinuteMs + 30'000;
  store.Write(b);
  // The result counts the two minute rows of room 3. The journal entry and the silence go too, as
  // checked below, but are not in the number.
  EXPECT_EQ(store.Prune((kMinute0 + 1) * kMinuteMs), 2);
  const std::vector<MinuteRow> rows = AllMinutes(store);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].minute, kMinute0 + 1);
  int journal = 0, silences = 0;
  store.ForEachJournal(std::nullopt, std::nullopt,
                       [&](const JournalEntry&) { return ++journal, true; });
  store.ForEachSilence(std::nullopt, std::nullopt,
                       [&](const Silence&) { return ++silences, true; });
  EXPECT_EQ(journal, 0);
  EXPECT_EQ(silences, 0);
}

// Files a store must refuse, each left byte for byte as it was.
struct Refused {
  const char* name;
  // Makes the file at the given path, in a state the store must refuse.
  void (*make)(const std::string& path);
  const char* reason;
};

void Garbage(const std::string& path) { std::ofstream(path) << "time,channel\n2026-12-22,3\n"; }
// A sound SQLite database whose application id was never set.
void OtherProgram(const std::string& path) {
  Sql(path, "CREATE TABLE notes(text); INSERT INTO notes VALUES('x');");
}
void OtherMark(const std::string& path) {
  // 1234 is 0x4d2, the id the refusal has to name.
  Sql(path, "PRAGMA application_id = 1234; CREATE TABLE t(x);");
}
void Newer(const std::string& path) {
  { Store store(path, Store::Access::kWrite); }
  // One above the version a new store gets.
  Sql(path, "PRAGMA user_version = 2;");
}
// Writes enough rows for the file to reach well past its first pages, then overwrites part of one
// of them.
void DamagedPage(const std::string& path) {
  {
    Store store(path, Store::Access::kWrite);
    Batch b;
    for (int m = 0; m < 3000; ++m)
      b.minutes.push_back({m % 10, kMinute0 + m, "temperature_c", 1, 2, 3, 4});
    store.Write(b);
  }
  // Moves the log's content into the main file and gives up WAL mode, so the damage below hits the
  // only copy of the page.
  Sql(path, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode = DELETE;");
  // The middle of a b-tree page, past its header: its cells point nowhere.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  // Byte 12,296: the fourth page of 4096 bytes, past the 8 bytes of a leaf page's header. The 600
  // bytes of junk end at 12,895, inside the same page.
  f.seekp(4096 * 3 + 8);
  const std::string junk(600, '\xa5');
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}
void MissingTable(const std::string& path) {
  { Store store(path, Store::Access::kWrite); }
  Sql(path, "DROP TABLE journal;");
}

const Refused kRefused[] = {
    {"not a database", Garbage, "not an SQLite database"},
    {"another program's database", OtherProgram,
     "another program's database (it has no dralvo mark)"},
    {"another program's mark", OtherMark, "another program's database (application id 0x000004d2)"},
    {"newer schema", Newer, "written by a newer dralvo (schema 2"},
    {"damaged page", DamagedPage, "damaged"},
    {"missing table", MissingTable, "damaged (its table 'journal' is missing)"},
};

class StoreRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(StoreRefuses, WithItsPathAndLeavesItAsItWas) {
  TempDir dir("store");
  const std::string path = dir.path() + "/farm.db";
  GetParam().make(path);
  // Compared again after each attempt, so a refusal that changes the file on the way is caught.
  // The check for an empty file makes sure that the case made something to refuse.
  const std::string before = Slurp(path);
  ASSERT_FALSE(before.empty());
  // The writer tries first, so the reader also meets the file as a refused writer left it.
  for (const Store::Access access : {Store::Access::kWrite, Store::Access::kRead}) {
    try {
      Store store(path, access);
      // Records the failure without throwing, so the comparison of the file still runs.
      ADD_FAILURE() << "opened";
    } catch (const StoreError& e) {
      EXPECT_EQ(e.path, path);
      EXPECT_NE(e.reason.find(GetParam().reason), std::string::npos) << e.reason;
    }
    EXPECT_EQ(Slurp(path), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, StoreRefuses, ::testing::ValuesIn(kRefused), testing::NameOfCase());

TEST(Store, RefusesWhatItCannotWriteAndMakesNoFileWhereNoneWas) {
  TempDir dir("store");
  // A reader never makes one.
  EXPECT_THROW(Store(dir.path() + "/missing.db", Store::Access::kRead), StoreError);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/missing.db"));
  // A folder is no store.
  try {
    Store store(dir.path(), Store::Access::kWrite);
    ADD_FAILURE() << "opened a folder";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.reason, "is a directory, not a store");
  }
  // Runs only where the helper can offer a folder that takes no new files.
  if (const auto locked = testing::FolderRefusingNewFiles(dir.path())) {
    EXPECT_THROW(Store(*locked + "/farm.db", Store::Access::kWrite), StoreError);
    EXPECT_FALSE(std::filesystem::exists(*locked + "/farm.db"));
  }
  if (::geteuid() != 0) {  // modes do not stop root
    const std::string path = dir.path() + "/read-only.db";
    { Store store(path, Store::Access::kWrite); }
    ::chmod(path.c_str(), 0444);
    try {
      Store store(path, Store::Access::kWrite);
      ADD_FAILURE() << "opened a read-only store for writing";
    } catch (const StoreError& e) {
      EXPECT_EQ(e.reason.rfind("read-only", 0), 0u) << e.reason;
    }
    // The same file can still be read: its mode stops writers only.
    EXPECT_NO_THROW(Store(path, Store::Access::kRead));
  }
}

TEST(Store, NewStoreOnAFullDiskIsRefusedAndLeavesNoFile) {
  TempDir dir("store");
  const std::string path = dir.path() + "/farm.db";
  // Set before the store is made, so that the writes which create it fail.
  testing::FailingVfs::Get().Fail(true);
  try {
    Store store(path, Store::Access::kWrite, testing::FailingVfs::kName);
    ADD_FAILURE() << "made a store on a full disk";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.reason, "the disk is full");
  }
  // Cleared before the checks, as the flag belongs to the whole process.
  testing::FailingVfs::Get().Fail(false);
  EXPECT_FALSE(std::filesystem::exists(path));
  // The same path takes a new store afterwards, so the refused attempt left nothing in the way.
  EXPECT_NO_THROW(Store(path, Store::Access::kWrite, testing::FailingVfs::kName));
}

TEST(MinuteBuilder, EachMinuteHoldsItsFramesMinMeanMaxAndCount) {
  MinuteBuilder b;
  const std::int64_t t = kMinute0 * kMinuteMs;
  b.Add(3, t + 1000, "temperature_c", 18);
  b.Add(3, t + 59'999, "temperature_c", 20);
  // Comes after a later frame of the same minute: the order of arrival must not matter.
  b.Add(3, t + 30'000, "temperature_c", 16);
  b.Add(3, t + 60'000, "temperature_c", 40);  // the next minute
  // Takes the minutes before the given one, so the frame at 60,000 ms stays behind. The closed
  // minute has 18, 20 and 16: min 16, mean 54 / 3 = 18, max 20.
  const std::vector<MinuteRow> closed = b.TakeBefore(kMinute0 + 1);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].min, 16);
  EXPECT_EQ(closed[0].mean, 18);
  EXPECT_EQ(closed[0].max, 20);
  EXPECT_EQ(closed[0].count, 3);
  // Without a bound the unfinished minute is handed over too, and the builder is empty.
  EXPECT_EQ(b.TakeBefore(std::nullopt).size(), 1u);
  EXPECT_TRUE(b.empty());
}

// The nine zero bytes include the humidity, which still gets a row of its own: the tests find two
// rows to a minute.
Frame RoomFrame(int room, int temperature, std::int64_t ms) {
  std::string bytes = "CH";
  bytes += static_cast<char>(room);
  bytes += static_cast<char>(temperature);
  bytes += std::string(9, '\0');
  return DecodeFrame(bytes, ms);
}

TEST(HistoryWriter, CommitsAMinuteOnceItHasEnded) {
  TempDir dir("store");
  Store store(dir.path() + "/farm.db", Store::Access::kWrite);
  HistoryWriter writer(store, kDefaultHistoryDays);
  const std::int64_t t = kMinute0 * kMinuteMs;
  writer.OnFrame(RoomFrame(2, 20, t + 10'000));
  // One second before the minute ends, so nothing may be written yet; the frame that follows still
  // belongs to it.
  writer.Tick(t + 59'000);
  EXPECT_TRUE(AllMinutes(store).empty());
  writer.OnFrame(RoomFrame(2, 22, t + 50'000));
  writer.Tick(t + 60'000);
  const std::vector<MinuteRow> rows = AllMinutes(store);
  ASSERT_EQ(rows.size(), 2u);  // temperature and humidity
  // Picked by key, so the test does not depend on the order of the two rows.
  const MinuteRow& temperature = rows[0].key == "temperature_c" ? rows[0] : rows[1];
  EXPECT_EQ(temperature.mean, 21);
  EXPECT_EQ(temperature.count, 2);
}

TEST(HistoryWriter, FailedWriteIsToldOnceKeptAndWrittenWhenTheStoreTakesItAgain) {
  testing::FailingVfs& vfs = testing::FailingVfs::Get();
  TempDir dir("store");
  // Opened while writes still work; the layer is made to fail afterwards, as when a disk fills up
  // during a run.
  Store store(dir.path() + "/farm.db", Store::Access::kWrite, testing::FailingVfs::kName);
  HistoryWriter writer(store, kDefaultHistoryDays);
  std::int64_t t = kMinute0 * kMinuteMs;
  vfs.Fail(true);
  // t moves on with m, so each round fills a minute of its own, with 10 to 14 degrees, and its
  // Tick comes after that minute has ended.
  for (int m = 0; m < 5; ++m, t += kMinuteMs) {
    writer.OnFrame(RoomFrame(1, 10 + m, t + 1000));
    writer.Tick(t + kMinuteMs + HistoryWriter::kRetryIntervalMs);
  }
  EXPECT_TRUE(writer.Failing());
  const std::string told = writer.TakeEvent();
  EXPECT_NE(told.find("cannot write the history to " + dir.path() + "/farm.db: "),
            std::string::npos)
      << told;
  // Taking the event clears it, and an empty string means there is nothing new to tell. Five
  // minutes of failing give one message.
  EXPECT_EQ(writer.TakeEvent(), "");  // once
  vfs.Fail(false);
  // The loop's last Tick was at t + kRetryIntervalMs, as t has moved on once more since, so this
  // one comes two intervals later and a retry is due.
  writer.Tick(t + 3 * HistoryWriter::kRetryIntervalMs);
  EXPECT_FALSE(writer.Failing());
  EXPECT_NE(writer.TakeEvent().find("again"), std::string::npos);
  std::vector<double> temperatures;
  store.ForEachMinute(1, std::nullopt, std::nullopt, [&](const MinuteRow& r) {
    if (r.key == "temperature_c") temperatures.push_back(r.mean);
    return true;
  });
  // The minutes that could not be written were kept in memory, and none is missing or out of
  // order.
  EXPECT_EQ(temperatures, (std::vector<double>{10, 11, 12, 13, 14}));
  EXPECT_EQ(store.IntegrityCheck(), "ok");
}

TEST(HistoryWriter, PrunesToItsDaysAsItCommits) {
  TempDir dir("store");
  Store store(dir.path() + "/farm.db", Store::Access::kWrite);
  // Keeps a single day.
  HistoryWriter writer(store, 1);
  const std::int64_t t = kMinute0 * kMinuteMs;
  writer.OnFrame(RoomFrame(4, 20, t));
  writer.Tick(t + kMinuteMs);
  writer.OnFrame(RoomFrame(4, 21, t + kDayMs));
  // One day before this Tick is t + 60,001 ms, past the whole of the first minute, so its rows are
  // due to go as the second minute is committed.
  writer.Tick(t + kDayMs + kMinuteMs + 1);
  const std::vector<MinuteRow> rows = AllMinutes(store);
  // Without this the loop below would pass on an empty store.
  ASSERT_FALSE(rows.empty());
  for (const MinuteRow& r : rows) EXPECT_EQ(r.minute, kMinute0 + 24 * 60);
}

}  // namespace
}  // namespace dralvo::history
