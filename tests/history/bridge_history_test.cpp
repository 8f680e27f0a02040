// The bridge's loop with a real store behind BridgeStoreHistory, on the fakes' timeline: what
// reaches the store, what is published of it and when, and a store that stops taking writes.
#include "history/bridge_history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bridge_loop.h"
#include "history/store.h"
#include "support/fakes.h"
#include "support/files.h"
#include "support/hex.h"
#include "tests/history/failing_vfs.h"

namespace dralvo::history {
namespace {

using dralvo::testing::Bytes;
using dralvo::testing::FakeSerial;
using dralvo::testing::FakeSourceClock;
using dralvo::testing::FakeWorld;
using dralvo::testing::TempDir;

struct Outlet final : BridgeOutlet {
  void PublishFrame(const Frame&) override { ++frames; }
  void SetStale(int, bool) override {}
  void PublishAlarms(const std::vector<AlarmEntry>&) override {}
  void PublishAlarmEvent(const FarmEvent&) override {}
  void PublishScreen(ScreenUpdate) override {}
  void SetLineUp(bool) override {}
  void PublishDay(int slot, std::string payload) override {
    days.emplace_back(slot, std::move(payload));
  }
  void PublishJournal(std::string payload) override { journals.push_back(std::move(payload)); }
  int frames = 0;
  std::vector<std::pair<int, std::string>> days;
  std::vector<std::string> journals;
};

const std::string kRoom3Breaker = Bytes({'C', 'H', 3, 21, 88, 0, 1, 0, 1, 0, 1, 3, 0});
constexpr unsigned long kMinute = 60'000;

struct Bridge {
  explicit Bridge(Settings settings = {})
      // The failing file layer registered before the store opens with it.
      : path((testing::FailingVfs::Get(), dir.path() + "/farm.db")),
        store(path, Store::Access::kWrite, testing::FailingVfs::kName),
        state(settings, clock),
        source(serial, clock, LineEventsInto(state)),
        history(store, Settings{}, clock),
        loop({.source = source,
              .state = state,
              .outlet = outlet,
              .journal = [this](std::string_view s) { journal.emplace_back(s); },
              .line_lost = [this] { return world.line_lost; },
              .clock = clock,
              .history = &history}) {
    world.source = &source;
    serial.SerialOpen(0x3F8, kLineControl8N1);
  }
  // Room 3's frame every second from `from` to `to` ms.
  void Frames(unsigned long from, unsigned long to) {
    for (unsigned long t = from; t < to; t += 1000) world.SendSerial(t, kRoom3Breaker);
  }
  void RunTo(unsigned long until) {
    while (world.now < until) {
      unsigned long next = until;
      if (const auto due = loop.DeadlineNs()) {
        next = std::min<unsigned long>(next, static_cast<unsigned long>((*due + 999999) / 1000000));
      }
      world.RunTo(std::max(next, world.now + 1), true);
      loop.Round(world.now * 1000000ull);
    }
  }
  std::int64_t Minutes(int slot) {
    std::int64_t count = 0;
    store.ForEachMinute(slot, std::nullopt, std::nullopt, [&](const MinuteRow& row) {
      count += row.key == "temperature_c";
      return true;
    });
    return count;
  }

  TempDir dir{"bridge-history"};
  std::string path;
  Store store;
  FakeWorld world;
  FakeSerial serial{world};
  FakeSourceClock clock{world};
  FarmState state;
  LineFrameSource source;
  Outlet outlet;
  BridgeStoreHistory history;
  std::vector<std::string> journal;
  BridgeLoop loop;
};

TEST(BridgeStoreHistory, MinutesAndJournalAreStoredAndTheDaysRenewedEveryFiveMinutes) {
  Bridge b;
  b.Frames(100, 7 * kMinute);
  b.RunTo(1000);
  // At the start: every slot's day, and the journal with the alarm the first frame raised.
  ASSERT_EQ(b.outlet.days.size(), static_cast<std::size_t>(kSlots));
  for (int slot = 0; slot < kSlots; ++slot) {
    EXPECT_EQ(b.outlet.days[static_cast<std::size_t>(slot)].first, slot);
    EXPECT_NE(b.outlet.days[static_cast<std::size_t>(slot)].second.find("\"points\":288"),
              std::string::npos);
  }
  // The store's journal (empty) at once, then with the alarm the first frame raised.
  ASSERT_EQ(b.outlet.journals.size(), 2u);
  EXPECT_EQ(b.outlet.journals[0], "[]");
  EXPECT_NE(b.outlet.journals[1].find("\"channel\":3,\"event\":\"raised\",\"kind\":\"breaker\""),
            std::string::npos)
      << b.outlet.journals[1];

  b.RunTo(5 * kMinute - 1000);
  EXPECT_EQ(b.outlet.days.size(), static_cast<std::size_t>(kSlots));  // not renewed yet
  EXPECT_EQ(b.outlet.journals.size(), 2u);                            // nothing new to tell
  // Each minute that ended is in the store, written while the loop ran.
  EXPECT_GE(b.Minutes(3), 4);
  b.RunTo(5 * kMinute + 1000);
  ASSERT_EQ(b.outlet.days.size(), 2u * kSlots);
  // Room 3's renewed day holds the minutes written meanwhile.
  EXPECT_NE(b.outlet.days[kSlots + 3].second.find("\"mean\":[null"), std::string::npos);
  EXPECT_NE(b.outlet.days[kSlots + 3].second.find("21.0"), std::string::npos)
      << b.outlet.days[kSlots + 3].second;
  int journal_entries = 0;
  b.store.ForEachJournal(std::nullopt, std::nullopt, [&](const JournalEntry& e) {
    EXPECT_EQ(e.alarm, "breaker");
    ++journal_entries;
    return true;
  });
  EXPECT_EQ(journal_entries, 1);
}

// A day carries the farm's limits of the room's values in the phase of its last frame, for
// a chart's band; a room without limits, none.
TEST(BridgeStoreHistory, ADayCarriesTheLimitsOfItsRoomsPhase) {
  Settings settings;
  settings.limits[3][1] = {Limits{18, 20}, Limits{80, 95}};  // room 3 in mushroom
  Bridge b(settings);
  b.Frames(100, 6 * kMinute);   // room 3's frames say mushroom
  b.RunTo(5 * kMinute + 1000);  // the days renewed after the frames came
  ASSERT_EQ(b.outlet.days.size(), 2u * kSlots);
  EXPECT_NE(b.outlet.days[kSlots + 3].second.find(
                "\"limits\":{\"temperature_c\":{\"low\":18,\"high\":20},"
                "\"humidity_pct\":{\"low\":80,\"high\":95}}"),
            std::string::npos)
      << b.outlet.days[kSlots + 3].second;
  EXPECT_NE(b.outlet.days[kSlots + 1].second.find("\"limits\":{}"), std::string::npos)
      << b.outlet.days[kSlots + 1].second;
}

TEST(BridgeStoreHistory, AFailingStoreIsToldOnceAndTriedAgainWhileTheFramesGoOn) {
  Bridge b;
  testing::FailingVfs::Get().Fail(true);
  b.Frames(100, 4 * kMinute);
  b.RunTo(4 * kMinute);
  testing::FailingVfs::Get().Fail(false);
  EXPECT_EQ(b.outlet.frames, 240);  // every frame published meanwhile
  int told = 0;
  for (const std::string& line : b.journal) {
    told += line.starts_with("cannot write the history to " + b.path + ": ");
  }
  EXPECT_EQ(told, 1) << ::testing::PrintToString(b.journal);
  b.Frames(4 * kMinute, 6 * kMinute);
  b.RunTo(6 * kMinute);
  EXPECT_EQ(b.journal.back(), "writing the history to " + b.path + " again");
  // Nothing of the failing minutes was lost: they were kept and written on the retry.
  EXPECT_GE(b.Minutes(3), 5);
}

TEST(BridgeStoreHistory, ALostLineIsASilenceFromItsLossToItsReturn) {
  Bridge b;
  b.Frames(100, 2000);
  SerialLineEvent lost;
  lost.path = "/dev/ttyUSB0";
  b.world.line_events.emplace_back(3000, lost);
  SerialLineEvent back = lost;
  back.kind = SerialLineEvent::Kind::kBack;
  b.world.line_events.emplace_back(20'000, back);
  b.RunTo(2 * kMinute);
  std::vector<Silence> silences;
  b.store.ForEachSilence(std::nullopt, std::nullopt, [&](const Silence& s) {
    silences.push_back(s);
    return true;
  });
  const std::int64_t zero = FakeWorld::kWallAtZero;
  bool line = false;
  for (const Silence& s : silences) {
    if (s.kind != "line") continue;
    line = true;
    EXPECT_EQ(s.slot, kSourceSlot);
    // From when the loop took the loss to when it took the return.
    EXPECT_GE(s.from_ms, zero + 3000);
    EXPECT_LT(s.from_ms, zero + 20'000);
    ASSERT_TRUE(s.to_ms);
    EXPECT_GE(*s.to_ms, zero + 20'000);
    EXPECT_LT(*s.to_ms, zero + kMinute);
  }
  EXPECT_TRUE(line);
}

TEST(BridgeStoreHistory, TheJournalTopicStartsWithTheStoresNewestEvents) {
  TempDir dir("bridge-history");
  Store store(dir.path() + "/farm.db", Store::Access::kWrite);
  Batch batch;
  for (int i = 0; i < 150; ++i) {
    batch.journal.push_back(
        {1'797'894'000'000 + i * 1000, 3, JournalEvent::kRaised, "breaker", 1, {}, "", {}});
  }
  store.Write(batch);
  FakeWorld world;
  FakeSourceClock clock{world};
  BridgeStoreHistory history(store, Settings{}, clock);
  const std::optional<std::string> journal = history.TakeJournal();
  ASSERT_TRUE(journal);
  EXPECT_TRUE(journal->starts_with("[{\"time\":\"2026-12-21T23:00:50.000Z\"")) << *journal;
  EXPECT_NE(journal->find("\"time_ms\":1797894149000"), std::string::npos);
  std::size_t events = 0;
  for (std::size_t at = journal->find("{"); at != std::string::npos;
       at = journal->find("{", at + 1))
    ++events;
  EXPECT_EQ(events, kJournalTopicEvents);
  EXPECT_FALSE(history.TakeJournal());  // unchanged since
}

TEST(JournalJson, EachEventWithItsTimeChannelAndValues) {
  std::deque<JournalEntry> entries;
  entries.push_back(
      {1'797'894'000'000, 3, JournalEvent::kRaised, "temperature_high", 31, 30, "", {}});
  entries.push_back(
      {1'797'894'060'000, 0, JournalEvent::kCleared, "breaker\x1b[2J", 0, {}, "", {}});
  EXPECT_EQ(JournalJson(entries),
            "[{\"time\":\"2026-12-21T23:00:00.000Z\",\"time_ms\":1797894000000,\"channel\":3,"
            "\"event\":\"raised\",\"kind\":\"temperature_high\",\"value\":31,\"limit\":30},"
            "{\"time\":\"2026-12-21T23:01:00.000Z\",\"time_ms\":1797894060000,\"channel\":0,"
            "\"event\":\"cleared\",\"kind\":\"breaker\\\\x1b[2J\",\"value\":0,\"limit\":null}]");
  EXPECT_EQ(JournalJson({}), "[]");
}

}  // namespace
}  // namespace dralvo::history
