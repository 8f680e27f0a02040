// Every acknowledgement and shelving of the farm state reaches the store's journal, with
// by whom and until when.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/farm_state.h"
#include "history/alarm_replay.h"
#include "history/store.h"
#include "support/files.h"
#include "support/hex.h"

namespace dralvo::history {
namespace {

using testing::TempDir;

TEST(AlarmJournal, AcknowledgementsAndShelvingsAreJournaledByWhomAndUntilWhen) {
  FarmState state;
  const std::int64_t t = 1766400000000;
  // The test needs this one frame to raise channel 3's breaker alarm by itself, since both
  // operator calls below must find it active to answer kDone.
  const std::string breaker = dralvo::testing::Bytes({'C', 'H', 3, 20, 88, 0, 0, 0, 1, 0, 0, 0, 0});
  state.OnFrame(DecodeFrame(breaker, t), FrameArrival{});
  // Shelve is given no time of its own, while Acknowledge is told t + 5000. The shelving is done
  // first and yet expected last below, so the entries are checked in the order the store reads
  // them back, not in call order.
  ASSERT_EQ(state.Shelve(AlarmKind::kBreaker, 3, 3600000, "bo"), AlarmAnswer::kDone);
  ASSERT_EQ(state.Acknowledge(AlarmKind::kBreaker, 3, "ana", t + 5000), AlarmAnswer::kDone);
  Batch batch;
  for (const FarmEvent& event : state.TakeEvents()) {
    // An event may have no journal entry; such an event is left out of the batch.
    if (const std::optional<JournalEntry> entry = JournalEntryOf(event)) {
      batch.journal.push_back(*entry);
    }
  }
  TempDir dir("alarm-journal");
  Store store(dir.path() + "/farm.db", Store::Access::kWrite);
  store.Write(batch);
  std::vector<JournalEntry> journal;
  store.ForEachJournal(std::nullopt, std::nullopt, [&](const JournalEntry& e) {
    journal.push_back(e);
    return true;
  });
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0].event, JournalEvent::kRaised);
  EXPECT_EQ(journal[1].event, JournalEvent::kAcknowledged);
  EXPECT_EQ(journal[1].by, "ana");
  EXPECT_EQ(journal[1].time_ms, t + 5000);
  EXPECT_EQ(journal[1].value, 1.0) << "still active when acknowledged";
  EXPECT_EQ(journal[2].event, JournalEvent::kShelved);
  EXPECT_EQ(journal[2].by, "bo");
  ASSERT_TRUE(journal[2].until_ms);
  // The test does not know when the shelving was stamped, so the end is compared with the entry's
  // own time.
  EXPECT_GT(*journal[2].until_ms, journal[2].time_ms);
  EXPECT_EQ(journal[2].alarm, "breaker");
  EXPECT_EQ(journal[2].slot, 3);
}

}  // namespace
}  // namespace dralvo::history
