// Recordings made into history: the minutes, the journal and the silences of replaying the
// frames, and a second import that changes nothing.
#include "history/recording_import.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "history/history_writer.h"
#include "recording/record_line.h"
#include "support/files.h"
#include "support/time_zone.h"
#include "tests/history/failing_vfs.h"
#include "tests/history/sql.h"

namespace dralvo::history {
namespace {

using testing::Sql;
using testing::TempDir;

// A whole minute, the 29,966,120th since the epoch, so minute m of the recording falls into
// exactly one stored minute.
constexpr std::int64_t kStart = 1'797'967'200'000;  // 2026-12-22 20:20:00 +01:00

// The bytes are appended one by one because a string literal with a zero in it would end there.
std::string ChannelZero(bool breaker) {
  std::string b = "CH";
  b += '\0';
  b += static_cast<char>(breaker ? 1 : 0);
  b += std::string(2, '\0');
  b += static_cast<char>(5);  // 5 degrees outside
  b += std::string(3, '\0');
  return b;
}

std::string Room(int n, int temperature, int humidity) {
  std::string b = "CH";
  b += static_cast<char>(n);
  b += static_cast<char>(temperature);
  b += static_cast<char>(humidity);
  b += '\0';
  b += '\1';  // mushroom
  b += std::string(6, '\0');
  return b;
}

// Thirty minutes, a cycle every 10 s: channel 0's breaker on in minutes 5 and 6; room 3 at
// 18 degrees, 21 in minutes 10 to 19, 17 after; room 5 silent in minutes 12 to 24.
std::string Recording() {
  // Opens the recorder's run one second before the first frame.
  std::string text = "# " + FormatLocalTime(kStart - 1000) + " started on COM1 (/dev/ttyS0)\n";
  // 180 cycles, six to a minute. Within a cycle channel 0 comes at 0 ms, room 3 at 100 ms and room
  // 5 at 200 ms; the times the journal test expects carry these offsets.
  for (std::int64_t s = 0; s < 30 * 60; s += 10) {
    const std::int64_t ms = kStart + s * 1000;
    const std::int64_t minute = s / 60;
    const int t3 = minute < 10 ? 18 : minute < 20 ? 21 : 17;
    text += FormatFrameLine(DecodeFrame(ChannelZero(minute == 5 || minute == 6), ms));
    text += FormatFrameLine(DecodeFrame(Room(3, t3, 85), ms + 100));
    // Room 5's last frame before the gap is at 11:50.200 and its next one at 25:00.200.
    if (minute < 12 || minute >= 25)
      text += FormatFrameLine(DecodeFrame(Room(5, 16, 88), ms + 200));
  }
  return text;
}

Settings FarmSettings() {
  Settings s;
  // Two minutes is far above the 10 s cycle and far below room 5's gap of 13 minutes, so that gap
  // alone makes a room stale.
  s.stale_after_ms = 120'000;
  // Room 3 in mushroom, the phase its frames carry. 18 and 17 degrees lie inside 14 to 19, and 21
  // lies above, so there is one alarm and one clearing.
  s.limits[3][1].temperature = Limits{14, 19};
  return s;
}

std::vector<JournalEntry> Journal(Store& store) {
  std::vector<JournalEntry> all;
  store.ForEachJournal(std::nullopt, std::nullopt, [&](const JournalEntry& e) {
    all.push_back(e);
    return true;
  });
  return all;
}

// Each test gets a folder with the recording in it and a path for a store that does not exist yet.
// The zone is set before the recording is written, because its times are local ones.
class Import : public ::testing::Test {
 protected:
  Import() : dir_("import"), zone_(testing::kBerlin) {
    file_ = dir_.path() + "/dralvo-2026-12-22.log";
    // The temporary stream closes at the end of the statement, so the recording is complete on
    // disk before a test appends to it or imports it.
    std::ofstream(file_) << Recording();
    db_ = dir_.path() + "/farm.db";
  }
  ImportCounts Run(const std::vector<std::string>& paths) {
    // The store lives for this call alone; tests open their own afterwards to read what was
    // written.
    Store store(db_, Store::Access::kWrite);
    return ImportRecordings(store, paths, FarmSettings(), kDefaultHistoryDays, kStart + kDayMs,
                            [this](const std::string& line) { warnings_.push_back(line); });
  }
  TempDir dir_;
  testing::ScopedTimeZone zone_;
  std::string file_, db_;
  std::vector<std::string> warnings_;
};

TEST_F(Import, EachMinuteHoldsTheRecordedValues) {
  const ImportCounts counts = Run({file_});
  EXPECT_EQ(counts.files, 1);
  EXPECT_EQ(counts.bad_lines, 0u);
  Store store(db_, Store::Access::kRead);
  std::vector<MinuteRow> room3;
  store.ForEachMinute(3, std::nullopt, std::nullopt, [&](const MinuteRow& r) {
    if (r.key == "temperature_c") room3.push_back(r);
    return true;
  });
  ASSERT_EQ(room3.size(), 30u);
  EXPECT_EQ(room3[0].minute * kMinuteMs, kStart);
  for (std::size_t m = 0; m < room3.size(); ++m) {
    SCOPED_TRACE(m);
    // The same steps as in Recording: 18 up to minute 9, 21 from 10 to 19, then 17. The value is
    // constant within a minute, so min, mean and max agree.
    const double want = m < 10 ? 18 : m < 20 ? 21 : 17;
    EXPECT_EQ(room3[m].min, want);
    EXPECT_EQ(room3[m].mean, want);
    EXPECT_EQ(room3[m].max, want);
    // One frame every 10 s.
    EXPECT_EQ(room3[m].count, 6);
  }
  EXPECT_EQ(store.IntegrityCheck(), "ok");
}

TEST_F(Import, JournalNamesEachAlarmAndItsClearingWithTheirTimes) {
  Run({dir_.path()});  // the folder: its recording files
  Store store(db_, Store::Access::kRead);
  const std::vector<JournalEntry> journal = Journal(store);
  // The breaker raised and cleared, then room 3's temperature raised and cleared.
  ASSERT_EQ(journal.size(), 4u);
  const auto at = [](int minute, int ms) { return kStart + minute * kMinuteMs + ms; };
  EXPECT_EQ(journal[0].time_ms, at(5, 0));
  EXPECT_EQ(journal[0].alarm, "breaker");
  EXPECT_EQ(journal[0].event, JournalEvent::kRaised);
  // The breaker is on through minute 6, so the first frame that shows it off is that of minute 7.
  EXPECT_EQ(journal[1].time_ms, at(7, 0));
  EXPECT_EQ(journal[1].event, JournalEvent::kCleared);
  EXPECT_EQ(journal[2].time_ms, at(10, 100));
  EXPECT_EQ(journal[2].slot, 3);
  EXPECT_EQ(journal[2].alarm, "temperature_high");
  EXPECT_EQ(journal[2].value, 21);
  EXPECT_EQ(journal[2].limit, 19);
  EXPECT_EQ(journal[3].time_ms, at(20, 100));
  EXPECT_EQ(journal[3].event, JournalEvent::kCleared);
  EXPECT_EQ(journal[3].value, 17);

  std::vector<Silence> silences;
  store.ForEachSilence(std::nullopt, std::nullopt, [&](const Silence& s) {
    silences.push_back(s);
    return true;
  });
  // Room 5's gap is the one silence.
  ASSERT_EQ(silences.size(), 1u);
  EXPECT_EQ(silences[0].slot, 5);
  EXPECT_EQ(silences[0].kind, "stale");
  // The silence begins when the room turns stale, not at its last frame: 11:50.200 and 2 minutes
  // make 13:50.200.
  EXPECT_EQ(silences[0].from_ms, at(11, 50'200) + 120'000);  // its last frame, and the limit
  EXPECT_EQ(silences[0].to_ms, at(25, 200));
}

TEST_F(Import, ImportingAgainChangesNothing) {
  Run({file_});
  const std::string dump =
      Sql(db_, "SELECT * FROM minute; SELECT * FROM journal; SELECT * FROM silence;");
  // Makes sure that rows were dumped at all; two empty dumps would also be equal.
  ASSERT_NE(dump.find('|'), std::string::npos);
  Run({file_});
  EXPECT_EQ(Sql(db_, "SELECT * FROM minute; SELECT * FROM journal; SELECT * FROM silence;"), dump);
}

TEST_F(Import, LineCutShortIsToldAndSkippedAndTheRestImported) {
  // The line stops in the middle of a byte: 43 and 48 are C and H, and a single digit follows. A
  // good frame comes after it, to show that reading goes on.
  std::ofstream(file_, std::ios::app)
      << FormatLocalTime(kStart + 40 * kMinuteMs) << " CH 43480\n"
      << FormatFrameLine(DecodeFrame(Room(3, 30, 80), kStart + 41 * kMinuteMs));
  const ImportCounts counts = Run({file_});
  EXPECT_EQ(counts.bad_lines, 1u);
  ASSERT_EQ(warnings_.size(), 1u);
  // The warning has to start with the recording's path and a colon.
  EXPECT_EQ(warnings_[0].rfind(file_ + ":", 0), 0u) << warnings_[0];
  Store store(db_, Store::Access::kRead);
  int last_minutes = 0;
  // The recording's own frames end before minute 30, so rows from minute 41 on can come only from
  // the frame behind the bad line.
  store.ForEachMinute(3, kStart + 41 * kMinuteMs, std::nullopt,
                      [&](const MinuteRow&) { return ++last_minutes, true; });
  EXPECT_EQ(last_minutes, 2);  // temperature and humidity
}

TEST_F(Import, TimeBetweenTwoRunsOfTheRecorderIsNoSilence) {
  // Room 5 has no frame from 29:50.200 to minute 121, far longer than the stale limit, but the
  // ended and started lines show that nothing was being recorded from minute 31 to 120.
  std::ofstream(file_, std::ios::app)
      << "# " << FormatLocalTime(kStart + 31 * kMinuteMs) << " ended\n"
      << "# " << FormatLocalTime(kStart + 120 * kMinuteMs) << " started on COM1 (/dev/ttyS0)\n"
      << FormatFrameLine(DecodeFrame(Room(5, 16, 88), kStart + 121 * kMinuteMs));
  Run({file_});
  Store store(db_, Store::Access::kRead);
  int silences = 0;
  // Reads from minute 30 on, to leave out room 5's real silence, which ended in minute 25.
  store.ForEachSilence(kStart + 30 * kMinuteMs, std::nullopt,
                       [&](const Silence&) { return ++silences, true; });
  EXPECT_EQ(silences, 0);
}

TEST_F(Import, UnreadablePathIsToldAndCounted) {
  // The missing file comes first, so the count of files shows that the import went on past it.
  const ImportCounts counts = Run({dir_.path() + "/missing.log", file_});
  EXPECT_EQ(counts.unreadable, 1);
  EXPECT_EQ(counts.files, 1);
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_NE(warnings_[0].find("missing.log: cannot read it: no such file"), std::string::npos)
      << warnings_[0];
}

TEST_F(Import, StoreThatStopsTakingWritesEndsTheImportWithWhy) {
  testing::FailingVfs& vfs = testing::FailingVfs::Get();
  Store store(db_, Store::Access::kWrite, testing::FailingVfs::kName);
  // Set after the store is open: making a new store writes too and would already fail, as the
  // store's own tests show.
  vfs.Fail(true);
  try {
    ImportRecordings(store, {file_}, FarmSettings(), kDefaultHistoryDays, kStart + kDayMs,
                     [](const std::string&) {});
    ADD_FAILURE() << "imported into a full disk";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.path, db_);
    EXPECT_EQ(e.reason, "the disk is full");
  }
  // The layer is shared by the whole process, so a flag left on would fail later tests.
  vfs.Fail(false);
}

}  // namespace
}  // namespace dralvo::history
