// A slot's day read from the store as the trend screen and the broker's retained day take
// it: five-minute steps, the spans cut to the day, and the JSON form; and the fields the
// history keeps, made from the catalogue.
#include "history/trend_query.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "history/history_fields.h"
#include "history/history_writer.h"
#include "protocol/catalogue.h"
#include "support/files.h"

namespace dralvo::history {
namespace {

using testing::TempDir;

constexpr std::int64_t kNow = 1'797'967'390'000;  // 20:23:10 +01:00: inside a step
constexpr std::int64_t kStepStart = 1'797'967'200'000;
constexpr std::int64_t kDayFrom = kStepStart + kTrendStepMs - kTrendSpanMs;

std::int64_t MinuteAt(std::int64_t ms) { return ms / kMinuteMs; }

// Room 3: two minutes in the last step (one of them this one), one in the day's first, one
// just before the day; room 4's minute; an alarm raised before the day and cleared in it,
// one still on; silences of room 3, of the source and of room 4.
Batch Day() {
  Batch b;
  b.minutes = {{3, MinuteAt(kStepStart), "temperature_c", 18, 19, 20, 6},
               {3, MinuteAt(kStepStart) + 3, "temperature_c", 21, 22, 23, 2},
               {3, MinuteAt(kStepStart), "humidity_pct", 80, 81, 82, 6},
               {3, MinuteAt(kDayFrom) + 4, "temperature_c", 15, 15, 15, 1},
               {3, MinuteAt(kDayFrom) - 1, "temperature_c", 99, 99, 99, 1},
               {4, MinuteAt(kStepStart), "temperature_c", 40, 40, 40, 6}};
  b.journal = {
      {kDayFrom - 3'600'000, 3, JournalEvent::kRaised, "breaker", {}, {}, "", {}},
      {kDayFrom + 600'000, 3, JournalEvent::kAcknowledged, "breaker", {}, {}, "op", {}},
      {kDayFrom + 900'000, 3, JournalEvent::kCleared, "breaker", {}, {}, "", {}},
      {kStepStart - 600'000, 3, JournalEvent::kRaised, "temperature_high", 23.0, 22.0, "", {}},
      {kStepStart - 300'000, 3, JournalEvent::kRaised, "temperature_high", 24.0, 22.0, "", {}},
      {kStepStart - 500'000, 4, JournalEvent::kRaised, "breaker", {}, {}, "", {}},
      {kDayFrom - 7'200'000, 3, JournalEvent::kRaised, "humidity_low", 60.0, 70.0, "", {}},
      {kDayFrom - 7'100'000, 3, JournalEvent::kCleared, "humidity_low", 75.0, 70.0, "", {}},
  };
  b.silences = {{3, "stale", kDayFrom - 60'000, kDayFrom + 300'000},
                {kSourceSlot, "line", kStepStart - 120'000, std::nullopt},
                {4, "stale", kStepStart - 120'000, std::nullopt}};
  return b;
}

TEST(TrendQuery, StepsHoldTheirMinutesAndNothingOfOtherSlotsOrOlderTimes) {
  TempDir dir("trend");
  Store store(dir.path() + "/farm.db", Store::Access::kWrite);
  store.Write(Day());
  const Trend trend = QueryTrend(store, 3, kNow);
  EXPECT_EQ(trend.slot, 3);
  EXPECT_EQ(trend.from_ms, kDayFrom);
  ASSERT_EQ(trend.series.size(), 2u);
  const TrendSeries* t = trend.Find("temperature_c");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->points.size(), static_cast<std::size_t>(kTrendPoints));
  // The step now lies in: min and max of its minutes, the mean weighted by their counts.
  EXPECT_EQ(t->points.back(), (TrendPoint{18, (19.0 * 6 + 22 * 2) / 8, 23, 8}));
  EXPECT_EQ(t->points.front(), (TrendPoint{15, 15, 15, 1}));  // 99 was before the day
  EXPECT_EQ(t->points[100].count, 0);
  EXPECT_EQ(trend.Find("humidity_pct")->points.back(), (TrendPoint{80, 81, 82, 6}));

  // The external channel has no humidity; a store with nothing gives empty steps.
  const Trend outside = QueryTrend(store, 0, kNow);
  ASSERT_EQ(outside.series.size(), 1u);
  EXPECT_EQ(outside.series[0].points.back().count, 0);
}

TEST(TrendQuery, SpansAreTheSlotsAndTheSourcesCutToTheDay) {
  TempDir dir("trend");
  Store store(dir.path() + "/farm.db", Store::Access::kWrite);
  store.Write(Day());
  const Trend trend = QueryTrend(store, 3, kNow);
  // Raised before the day, acknowledged (still on), cleared in it: from the day's start.
  // Still on at the end (raised again meanwhile): from its first raising, no end. humidity_low
  // ended before the day; room 4's are not here.
  EXPECT_EQ(trend.alarms,
            (std::vector<TrendSpan>{{"breaker", kDayFrom, kDayFrom + 900'000},
                                    {"temperature_high", kStepStart - 600'000, std::nullopt}}));
  EXPECT_EQ(trend.stale, (std::vector<TrendSpan>{{"stale", kDayFrom, kDayFrom + 300'000},
                                                 {"line", kStepStart - 120'000, std::nullopt}}));
}

// The week: 168 hour steps on hour bounds, each the weighted mean of its minutes; the spans
// cut to the week, so an alarm raised the day before the day is in it whole.
TEST(TrendQuery, AWeekIsHourStepsOfTheSameMinutes) {
  TempDir dir("trend");
  Store store(dir.path() + "/farm.db", Store::Access::kWrite);
  store.Write(Day());
  const Trend week = QueryTrend(store, 3, kNow, kWeekScale);
  const std::int64_t hour_start = kNow / 3'600'000 * 3'600'000;
  EXPECT_EQ(week.from_ms, hour_start + 3'600'000 - 168 * 3'600'000);
  EXPECT_EQ(week.to_ms(), hour_start + 3'600'000);
  const TrendSeries* t = week.Find("temperature_c");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->points.size(), 168u);
  // The last hour holds the two minutes of the day's last step: 6 x 19 and 2 x 22.
  EXPECT_EQ(t->points.back().count, 8);
  EXPECT_DOUBLE_EQ(t->points.back().mean, (6 * 19.0 + 2 * 22.0) / 8);
  EXPECT_EQ(t->points.back().max, 23);
  // The minute before the day is in the week, in its own hour.
  const std::size_t before = static_cast<std::size_t>(
      ((MinuteAt(kDayFrom) - 1) * kMinuteMs - week.from_ms) / 3'600'000);
  EXPECT_EQ(t->points[before].max, 99);
  EXPECT_EQ(week.alarms.front(),
            (TrendSpan{"humidity_low", kDayFrom - 7'200'000, kDayFrom - 7'100'000}));
  const nlohmann::json json = nlohmann::json::parse(TrendJson(week));
  EXPECT_EQ(json["step_ms"], 3'600'000);
  EXPECT_EQ(json["points"], 168);
  EXPECT_EQ(json["series"]["temperature_c"]["mean"].size(), 168u);
}

TEST(TrendQuery, JsonHoldsEveryStepWithNullsForTheEmptyAndQuotesOutsideText) {
  TempDir dir("trend");
  Store store(dir.path() + "/farm.db", Store::Access::kWrite);
  Batch b = Day();
  b.journal.push_back({kStepStart, 3, JournalEvent::kRaised, "x\x1b[2J\"", {}, {}, "", {}});
  store.Write(b);
  const std::string text = TrendJson(QueryTrend(store, 3, kNow));
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  const nlohmann::json json = nlohmann::json::parse(text);
  EXPECT_EQ(json["slot"], 3);
  EXPECT_EQ(json["from_ms"], kDayFrom);
  EXPECT_EQ(json["step_ms"], kTrendStepMs);
  const nlohmann::json& t = json["series"]["temperature_c"];
  ASSERT_EQ(t["mean"].size(), static_cast<std::size_t>(kTrendPoints));
  EXPECT_TRUE(t["mean"][100].is_null());
  EXPECT_EQ(t["min"].back(), 18);
  EXPECT_EQ(t["max"].back(), 23);
  EXPECT_DOUBLE_EQ(t["mean"].back().get<double>(), 19.8);  // 19.75 with one decimal more
  EXPECT_EQ(json["series"]["humidity_pct"]["max"].back(), 82);
  EXPECT_TRUE(json["alarms"][1]["to_ms"].is_null());
  EXPECT_EQ(json["alarms"].back()["what"], "x\\x1b[2J\"");
  EXPECT_EQ(json["stale"][0]["what"], "stale");

  // A full day of a room stays a few KB.
  Batch full;
  for (int i = 0; i < kTrendPoints * 5; ++i) {
    const std::int64_t minute = MinuteAt(kDayFrom) + i;
    full.minutes.push_back({3, minute, "temperature_c", 18, 18.6, 19, 6});
    full.minutes.push_back({3, minute, "humidity_pct", 85, 87.25, 90, 6});
  }
  store.Write(full);
  EXPECT_LT(TrendJson(QueryTrend(store, 3, kNow)).size(), 8000u);
}

// What the history keeps of each slot's frames is the catalogue's numbers, with its
// decimals: a row added there is kept with no other edit.
TEST(HistoryFields, KeptValuesAreTheCataloguesNumbersOfTheSlotsGroup) {
  for (const int slot : {0, 3, kMeterSlot}) {
    SCOPED_TRACE(slot);
    std::vector<std::string_view> numbers;
    for (const Field& field : FieldsOf(GroupOfSlot(slot))) {
      if (field.kind == FieldKind::kNumber || field.kind == FieldKind::kReal) {
        numbers.push_back(field.key);
        EXPECT_EQ(FieldDecimals(field.key), field.decimals);
      }
    }
    EXPECT_EQ(KeysOfSlot(slot), numbers);
  }
  std::string room = "CH";
  room += '\3';
  room += static_cast<char>(21);
  room += static_cast<char>(86);
  room += std::string(7, '\0');
  const std::vector<FieldValue> values = NumericValues(DecodeFrame(room, 0));
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].key, "temperature_c");
  EXPECT_EQ(values[0].value, 21);
  EXPECT_EQ(values[1].key, "humidity_pct");
  EXPECT_EQ(values[1].value, 86);
  EXPECT_EQ(FieldDecimals("power_factor"), kPowerFactorDecimals);
  EXPECT_EQ(HistoryKeys().size(), 9u);  // temperature once, humidity, the meter's seven
}

}  // namespace
}  // namespace dralvo::history
