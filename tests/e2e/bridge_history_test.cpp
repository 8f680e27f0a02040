// dralvo-bridge --history on a real SQLite file, a real mosquitto on 127.0.0.1 and the
// simulator replaying a recording: a day in the store retained on the broker, the live
// minutes and journal, a bridge killed while it writes, a store it must refuse, and the
// store the service keeps in its state folder.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker/test_broker.h"
#include "e2e/process.h"
#include "history/store.h"
#include "protocol/frame.h"
#include "recording/record_line.h"
#include "support/files.h"
#include "support/sanitized.h"
#include "tests/history/sql.h"

namespace dralvo::e2e {
namespace {

using namespace std::chrono_literals;
using dralvo::testing::Message;
using dralvo::testing::Slurp;
using dralvo::testing::TempDir;
using dralvo::testing::TestBroker;
using dralvo::testing::TestClient;
using nlohmann::json;

constexpr char kFakeTime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
constexpr std::int64_t kMinuteMs = 60'000;
constexpr std::int64_t kStepMs = 5 * kMinuteMs;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A time for the bridge's wall clock, after `after_ms`: second 50 of the fourth minute of a
// five-minute step, so that its minute ends ten seconds after it starts and the step it is
// in holds three minutes before it.
std::int64_t ClockAfter(std::int64_t after_ms) {
  std::int64_t t = after_ms / kStepMs * kStepMs + 3 * kMinuteMs + 50'000;
  while (t < after_ms) t += kStepMs;
  return t;
}

// A step's value in the day the test writes: its number in the epoch's steps, mod 10.
double StepValue(std::int64_t minute) {
  return static_cast<double>(15 + (minute * kMinuteMs / kStepMs) % 10);
}

// Room 3's temperature the 24 hours before `now_ms`'s minute, minute by minute, and an
// alarm an hour before.
void FillDay(const std::string& db, std::int64_t now_ms) {
  history::Store store(db, history::Store::Access::kWrite);
  history::Batch batch;
  const std::int64_t now_minute = now_ms / kMinuteMs;
  for (std::int64_t m = now_minute - 24 * 60 - 5; m < now_minute; ++m) {
    const double v = StepValue(m);
    batch.minutes.push_back({3, m, "temperature_c", v, v, v, 3});
  }
  batch.journal.push_back({now_ms - 3'600'000, 3, history::JournalEvent::kRaised,
                           "temperature_high", 31, 30, "", std::nullopt});
  store.Write(batch);
}

std::string Channel0(bool breaker) {
  std::string b = "CH";
  b += '\0';
  b += static_cast<char>(breaker);
  b += std::string(2, '\0');
  b += static_cast<char>(4);
  b += std::string(3, '\0');
  return b;
}

std::string Room3(int temperature) {
  std::string b = "CH";
  b += '\3';
  b += static_cast<char>(temperature);
  b += static_cast<char>(85);
  b += '\0';
  b += '\1';  // mushroom
  b += std::string(6, '\0');
  return b;
}

// Channel 0 and room 3 every half second for 90 s, channel 0's breaker on from the
// fourth second.
std::string Recording() {
  constexpr std::int64_t kStart = 1'797'894'000'000;
  std::string text = "# " + FormatLocalTime(kStart) + " started on COM1 (/dev/ttyS0)\n";
  for (int i = 0; i < 180; ++i) {
    const std::int64_t ms = kStart + 500 * i;
    text += FormatFrameLine(DecodeFrame(i % 2 ? Room3(20) : Channel0(i >= 8), ms));
  }
  return text;
}

// The bridge on the replayed line, its wall clock at `clock_ms` as it starts.
struct Replayed {
  Replayed(const std::string& recording, const std::string& db, const std::string& url,
           std::int64_t clock_ms)
      : sim({DRALVO_SIM_BINARY, "--replay", recording}) {
    device = sim.FirstLine();
    const std::int64_t offset_s = (clock_ms - NowMs()) / 1000;
    bridge = std::make_unique<Process>(
        std::vector<std::string>{DRALVO_BRIDGE_BINARY, "--device", device, "--history", db, url},
        std::map<std::string, std::optional<std::string>>{
            {"LD_PRELOAD", kFakeTime},
            {"FAKETIME", "+" + std::to_string(offset_s)},
            {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
            {"DRALVO_COM1", std::nullopt}});
  }
  Process sim;
  std::string device;
  std::unique_ptr<Process> bridge;
};

// Waits until the store holds slot 0's `minute`, reading it beside its writer.
bool StoreHasMinute(const std::string& db, std::int64_t minute) {
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline) {
    bool found = false;
    try {
      history::Store store(db, history::Store::Access::kRead);
      store.ForEachMinute(0, minute * kMinuteMs, std::nullopt, [&](const history::MinuteRow& r) {
        found = found || r.minute == minute;
        return !found;
      });
    } catch (const history::StoreError&) {
    }
    if (found) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

std::string LastPayload(const std::vector<Message>& messages, const std::string& topic) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->topic == topic) return it->payload;
  return "";
}

bool HasEvent(const json& journal, int channel, const std::string& kind, const char* event) {
  for (const json& e : journal) {
    if (e["channel"] == channel && e["kind"] == kind && e["event"] == event) return true;
  }
  return false;
}

TEST(BridgeHistory, KeepsTheStoreLiveAndItsDayAndJournalRetainedAndSurvivesAKill) {
  if (access(kFakeTime, R_OK) != 0) GTEST_SKIP() << "libfaketime is not installed (scripts/setup)";
  // libfaketime's clock_gettime and the sanitizer's runtime start each other up at a start:
  // now and then the program hangs there. The unsanitized build runs it.
  if (dralvo::testing::kSanitized) GTEST_SKIP() << "libfaketime beside AddressSanitizer";
  TestBroker broker;
  TestClient watcher(broker);
  ASSERT_TRUE(watcher.Subscribe("farm/hall1/#"));
  TempDir dir("bridge-history");
  const std::string db = dir.path() + "/farm.db";
  const std::string recording = dir.path() + "/dralvo-2026-12-22.log";
  std::ofstream(recording) << Recording();
  const std::int64_t clock_a = ClockAfter(NowMs() + 2000);
  FillDay(db, clock_a);

  {
    Replayed a(recording, db, broker.Url("farm/hall1"), clock_a);
    ASSERT_FALSE(a.device.empty()) << a.sim.Stderr();
    Process& bridge = *a.bridge;

    // The first publish, at the start: the day in the store, step by step.
    ASSERT_TRUE(watcher.WaitFor(
        [](auto& m) { return !LastPayload(m, "farm/hall1/history/3").empty(); }, 30s))
        << bridge.Stderr();
    const std::string payload = LastPayload(watcher.Messages(), "farm/hall1/history/3");
    EXPECT_LT(payload.size(), 16'000u) << payload.size();  // a few KB
    const json day = json::parse(payload);
    EXPECT_EQ(day["slot"], 3);
    EXPECT_EQ(day["points"], 288);
    const std::int64_t from_ms = day["from_ms"];
    EXPECT_EQ(from_ms, clock_a / kStepMs * kStepMs + kStepMs - 24 * 60 * kMinuteMs);
    const json& mean = day["series"]["temperature_c"]["mean"];
    ASSERT_EQ(mean.size(), 288u);
    for (std::size_t i = 0; i < mean.size(); ++i) {
      ASSERT_TRUE(mean[i].is_number()) << i;
      EXPECT_EQ(mean[i].get<double>(), StepValue(from_ms / kMinuteMs + 5 * static_cast<int>(i)))
          << i;
    }
    // The week beside it, hour by hour: the filled day's hours have values, those before not.
    ASSERT_TRUE(watcher.WaitFor(
        [](auto& m) { return !LastPayload(m, "farm/hall1/history/3/week").empty(); }, 30s))
        << bridge.Stderr();
    const json week = json::parse(LastPayload(watcher.Messages(), "farm/hall1/history/3/week"));
    EXPECT_EQ(week["points"], 168);
    EXPECT_EQ(week["step_ms"], 3'600'000);
    const json& hours = week["series"]["temperature_c"]["mean"];
    ASSERT_EQ(hours.size(), 168u);
    EXPECT_TRUE(hours[166].is_number());
    EXPECT_TRUE(hours[100].is_null());
    // The journal: the store's event, then the breaker the line raised.
    ASSERT_TRUE(watcher.WaitFor(
        [](auto& m) {
          const std::string j = LastPayload(m, "farm/hall1/journal");
          return !j.empty() && HasEvent(json::parse(j), 0, "breaker", "raised");
        },
        30s))
        << bridge.Stderr();
    const json journal = json::parse(LastPayload(watcher.Messages(), "farm/hall1/journal"));
    EXPECT_TRUE(HasEvent(journal, 3, "temperature_high", "raised")) << journal;
    EXPECT_EQ(journal[0]["value"], 31);
    EXPECT_EQ(journal[0]["limit"], 30);

    // Retained: a monitor that comes later gets every slot's day and the journal at once,
    // also from a broker that restarted without keeping them.
    std::set<std::string> want{"farm/hall1/history/meter", "farm/hall1/journal"};
    for (int n = 0; n <= 8; ++n) want.insert("farm/hall1/history/" + std::to_string(n));
    // Every one retained, as a client that subscribes now gets them.
    const auto retained = [&broker] {
      TestClient later(broker);
      if (!later.Subscribe("farm/hall1/history/+") || !later.Subscribe("farm/hall1/journal"))
        return std::set<std::string>{};
      later.WaitFor([](auto& m) { return m.size() >= 11; }, 5s);
      std::set<std::string> topics;
      for (const Message& m : later.Messages()) {
        if (m.retained) topics.insert(m.topic);
      }
      return topics;
    };
    EXPECT_EQ(retained(), want);
    broker.Stop();
    broker.Start();
    // Published again once the bridge is back on the broker.
    std::set<std::string> again;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (again != want && std::chrono::steady_clock::now() < deadline) again = retained();
    EXPECT_EQ(again, want) << bridge.Stderr();

    // The line's minute, written once it has ended, while the bridge runs on.
    ASSERT_TRUE(StoreHasMinute(db, clock_a / kMinuteMs)) << bridge.Stderr();
    bridge.Kill(SIGKILL);
    ASSERT_EQ(bridge.WaitExit(), 128 + SIGKILL);
  }
  {
    history::Store store(db, history::Store::Access::kWrite);
    EXPECT_EQ(store.IntegrityCheck(), "ok");
    bool breaker = false;
    store.ForEachJournal(std::nullopt, std::nullopt, [&](const history::JournalEntry& e) {
      breaker = breaker || (e.slot == 0 && e.alarm == "breaker");
      return true;
    });
    EXPECT_TRUE(breaker);
  }
  // Started again on the store it was killed over: it opens it and writes the next minute.
  const std::int64_t clock_b = ClockAfter(clock_a + kMinuteMs);
  Replayed b(recording, db, broker.Url("farm/hall1"), clock_b);
  ASSERT_FALSE(b.device.empty()) << b.sim.Stderr();
  EXPECT_TRUE(StoreHasMinute(db, clock_b / kMinuteMs)) << b.bridge->Stderr();
  b.bridge->Kill(SIGTERM);
  EXPECT_EQ(b.bridge->WaitExit(), 0) << b.bridge->Stderr();
  EXPECT_EQ(testing::Sql(db, "PRAGMA integrity_check"), "ok\n");
}

TEST(BridgeHistory, AStoreItCannotUseIsRefusedWithItsPathAndLeftByteForByte) {
  TempDir dir("bridge-history");
  const std::string damaged = dir.path() + "/damaged.db";
  FillDay(damaged, NowMs());
  testing::Sql(damaged, "PRAGMA wal_checkpoint(TRUNCATE)");
  {
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096 * 5 + 8);
    const std::string junk(900, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  const std::string theirs = dir.path() + "/theirs.db";
  testing::Sql(theirs, "CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('keep');");
  const std::string text = dir.path() + "/notes.txt";
  std::ofstream(text) << "not a database, and long enough to look at: " << std::string(200, 'x');
  for (const std::string& db : {damaged, theirs, text}) {
    SCOPED_TRACE(db);
    const std::string before = Slurp(db);
    // Refused before the line is opened or the broker asked: neither is there.
    Process bridge({DRALVO_BRIDGE_BINARY, "--device", "/nonexistent/tty", "--history", db,
                    "mqtt://127.0.0.1:1/farm/hall1"},
                   {{"DRALVO_COM1", std::nullopt}});
    EXPECT_EQ(bridge.WaitExit(), 2);
    EXPECT_TRUE(bridge.Stderr().starts_with("dralvo-bridge: cannot use the history store " + db +
                                            " (--history): "))
        << bridge.Stderr();
    EXPECT_EQ(bridge.Stderr().find("cannot open /nonexistent/tty"), std::string::npos);
    EXPECT_EQ(Slurp(db), before);
    EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
  }
}

// As dralvo-bridge@hall1.service runs it, with systemd's STATE_DIRECTORY: the store in the
// state folder unless HISTORY says otherwise.
TEST(BridgeHistory, TheServiceKeepsItsStoreInItsStateFolder) {
  TempDir dir("bridge-service");
  const std::string settings = dir.path() + "/bridge-hall1.conf";
  std::ofstream(settings) << "DEVICE=/nonexistent/tty\nURL=mqtt://127.0.0.1:1/farm/hall1\n";
  const std::string state = dir.path() + "/state";
  std::filesystem::create_directory(state);
  const std::string elsewhere = dir.path() + "/elsewhere.sqlite";
  const struct {
    std::optional<std::string> history;
    std::vector<std::string> options;
    std::optional<std::string> store;  // where it is made; none: nowhere
  } cases[] = {
      {std::nullopt, {}, state + "/history.sqlite"},
      {"off", {}, std::nullopt},
      {elsewhere, {}, elsewhere},
      {"off", {"--history", elsewhere}, elsewhere},  // OPTIONS have the last word
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.history.value_or("(unset)"));
    std::filesystem::remove(state + "/history.sqlite");
    std::filesystem::remove(elsewhere);
    std::vector<std::string> args{DRALVO_BRIDGE_BINARY, "--device", "/nonexistent/tty"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("mqtt://127.0.0.1:1/farm/hall1");
    Process bridge(args, {{"DRALVO_BRIDGE_SETTINGS", settings},
                          {"DEVICE", "/nonexistent/tty"},
                          {"URL", "mqtt://127.0.0.1:1/farm/hall1"},
                          {"HISTORY", c.history},
                          {"STATE_DIRECTORY", state},
                          {"DRALVO_COM1", std::nullopt}});
    // The store is made before the line is opened, which fails here.
    EXPECT_EQ(bridge.WaitExit(), 2) << bridge.Stderr();
    EXPECT_NE(bridge.Stderr().find("cannot open /nonexistent/tty"), std::string::npos)
        << bridge.Stderr();
    if (c.store) {
      ASSERT_TRUE(std::filesystem::exists(*c.store));
      history::Store store(*c.store, history::Store::Access::kRead);
      EXPECT_EQ(store.IntegrityCheck(), "ok");
    }
    EXPECT_EQ(std::filesystem::exists(state + "/history.sqlite"),
              c.store == state + "/history.sqlite");
    EXPECT_EQ(std::filesystem::exists(elsewhere), c.store == elsewhere);
    EXPECT_FALSE(std::filesystem::exists("off"));  // HISTORY=off is no file's name
  }
}

}  // namespace
}  // namespace dralvo::e2e
