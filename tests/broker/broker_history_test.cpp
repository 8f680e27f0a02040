#include "broker/broker_history.h"

#include <gtest/gtest.h>

#include <string>

#include "history/trend_query.h"

namespace dralvo::broker {
namespace {

std::string DayJson(int slot) {
  Trend t;
  t.slot = slot;
  t.from_ms = 1'766'400'000'000;
  t.series = {{"temperature_c", std::vector<TrendPoint>(kTrendPoints)}};
  t.series[0].points[7] = {18, 19, 20, 1};
  return history::TrendJson(t);
}

TEST(BrokerHistory, KeepsEachSlotsNewestDayAndSaysWhyWhileThereIsNone) {
  BrokerHistory h;
  std::string why;
  EXPECT_FALSE(h.DayOf(3, 0, why));
  EXPECT_EQ(why, kNoBridgeHistoryText);

  h.Offer(3, DayJson(3));
  h.Offer(kMeterSlot, DayJson(kMeterSlot));
  why.clear();
  std::optional<Trend> day = h.DayOf(3, 0, why);
  ASSERT_TRUE(day) << why;
  EXPECT_EQ(day->series[0].points[7].max, 20);
  EXPECT_TRUE(h.DayOf(kMeterSlot, 0, why));
  EXPECT_FALSE(h.DayOf(4, 0, why));

  // A day that names another slot, or cannot be read, takes the old one's place, and says so.
  h.Offer(kMeterSlot, DayJson(2));
  EXPECT_FALSE(h.DayOf(kMeterSlot, 0, why));
  EXPECT_EQ(why, std::string(kBadBridgeHistoryText) + "it names another channel");
  h.Offer(3, DayJson(3).substr(1));
  EXPECT_FALSE(h.DayOf(3, 0, why));
  EXPECT_TRUE(why.starts_with(kBadBridgeHistoryText)) << why;
  // The topic cleared: as before any came.
  h.Offer(3, DayJson(3));
  h.Offer(3, "");
  EXPECT_FALSE(h.DayOf(3, 0, why));
  EXPECT_EQ(why, kNoBridgeHistoryText);
}

}  // namespace
}  // namespace dralvo::broker
