/*
 * Checks that ParseTrendJson reads back what history::TrendJson writes and refuses text that
 * departs from that form, with a reason. KnownDay builds the sample day, the writer turns it into
 * text, and Edited changes one spot of that text to make a bad case. The edits search for exact
 * pieces of the writer's output, so a change to the sample day or to the writer's layout can
 * require changes to the cases as well.
 */
#include "protocol/trend_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "history/trend_query.h"
#include "protocol/frame.h"

namespace dralvo {
namespace {

// Room 3's day as the bridge would publish it: values in a few steps, a silence still on at
// the end, an alarm that cleared, the phase's limits.
Trend KnownDay(std::size_t points = kTrendPoints) {
  Trend t;
  t.slot = 3;
  t.from_ms = 1'766'400'000'000 - kTrendSpanMs;
  // Points that are not filled below stay as constructed and are written as null. Another count
  // than kTrendPoints makes a day the parser must refuse.
  t.series = {{"temperature_c", std::vector<TrendPoint>(points)},
              {"humidity_pct", std::vector<TrendPoint>(points)}};
  // The smaller bound keeps the loop inside a shorter series. The first 200 points stay empty.
  for (std::size_t i = 200; i < std::min<std::size_t>(points, 280); ++i) {
    // Steps through 17 to 22: for i = 200 the remainder is 2, so v is 19 and the point is {19,
    // 19.5, 20, 1}.
    const double v = 17 + static_cast<double>(i % 6);
    t.series[0].points[i] = {v, v + 0.5, v + 1, 1};
    t.series[1].points[i] = {-3, 85.5, 90, 1};
  }
  // A span without an end is written with "to_ms":null, which one of the bad cases edits.
  t.stale = {{"stale", t.from_ms + 10 * kTrendStepMs, std::nullopt}};
  t.alarms = {{"temperature_high", t.from_ms + 250 * kTrendStepMs, t.from_ms + 260 * kTrendStepMs},
              {"a\\b\"c", t.from_ms, t.from_ms + 1}};  // quoted by the writer, read back
  t.limits = {{"temperature_c", 16, 22}, {"humidity_pct", 80, 95}};
  return t;
}

TEST(TrendJson, TheWritersOwnFormReadsBackAsTheSameDay) {
  Trend day = KnownDay();
  std::string why;
  const std::string json = history::TrendJson(day);
  const std::optional<Trend> read = ParseTrendJson(json, why);
  ASSERT_TRUE(read) << why << "\n" << json;
  // The writer quotes the name with Printable: the backslash comes back as its escape.
  day.alarms[1].what = "a\\x5cb\"c";
  EXPECT_EQ(*read, day);

  // A day as the store gives it, fractions and counts included, is written the same again.
  Trend stored = KnownDay();
  // The check below compares the two texts and not the two days, so it would hold even if the
  // writer rounded a value such as 18.2649.
  stored.series[0].points[5] = {18.26, 18.2649, 18.31, 12};
  stored.slot = kMeterSlot;
  stored.alarms.pop_back();  // the writer quotes a backslash again each time
  const std::string once = history::TrendJson(stored);
  const std::optional<Trend> again = ParseTrendJson(once, why);
  ASSERT_TRUE(again) << why;
  EXPECT_EQ(history::TrendJson(*again), once);

  Trend empty;  // no values, spans or limits
  empty.slot = 0;
  ASSERT_TRUE(ParseTrendJson(history::TrendJson(empty), why)) << why;
}

// Replaces the first place where from occurs. A piece that is not found fails the test, since the
// unedited text would be a good document and the case would prove nothing.
std::string Edited(std::string json, const std::string& from, const std::string& to) {
  const std::size_t at = json.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? json : json.replace(at, from.size(), to);
}

TEST(TrendJson, AnythingButExactlyThatFormIsRefused) {
  const std::string good = history::TrendJson(KnownDay());
  Trend many_spans = KnownDay();
  // One span more than the limit allows; the long name below is likewise one character over its
  // own.
  many_spans.stale.assign(kMaxTrendSpans + 1, many_spans.stale[0]);
  Trend long_name = KnownDay();
  long_name.alarms[0].what = std::string(kMaxTrendText + 1, 'a');
  // Several edits look for "[null", which is there because the sample day's series begin with
  // empty points.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"not an object", "[]"},
      {"bytes after the end", good + "x"},
      {"two objects", good + good},
      {"cut short", good.substr(0, good.size() - 1)},
      {"an unknown key", Edited(good, "\"points\":288", "\"points\":288,\"extra\":1")},
      {"a key twice", Edited(good, "\"slot\":3,", "\"slot\":3,\"slot\":3,")},
      {"a key missing", Edited(good, ",\"points\":288", "")},
      {"a series without max", Edited(good, "{\"min\":", "{\"max\":[],\"min\":")},
      {"287 points", history::TrendJson(KnownDay(287))},
      {"289 points", history::TrendJson(KnownDay(289))},
      {"points not 288", Edited(good, "\"points\":288", "\"points\":287")},
      {"another step", Edited(good, "\"step_ms\":300000", "\"step_ms\":60000")},
      {"a slot out of range", Edited(good, "\"slot\":3", "\"slot\":10")},
      {"a slot as a string", Edited(good, "\"slot\":3", "\"slot\":\"3\"")},
      {"a time not whole", Edited(good, "\"to_ms\":null", "\"to_ms\":1.5")},
      {"a leading zero", Edited(good, "\"slot\":3", "\"slot\":03")},
      {"NaN", Edited(good, "[null", "[NaN")},
      {"a number too large", Edited(good, "[null", "[1e999")},
      {"a bare point", Edited(good, "[null", "[.5")},
      {"a string in the points", Edited(good, "[null", "[\"1\"")},
      {"nested deeper", Edited(good, "\"low\":16", "\"low\":[16]")},
      {"an escape in a name", Edited(good, "\"stale\",", "\"\\u001b[2J\",")},
      {"a raw control byte", Edited(good, "\"stale\",", "\"\x1b[2J\",")},
      {"a newline escape", Edited(good, "\"stale\",", "\"a\\nb\",")},
      {"a byte above ASCII", Edited(good, "\"stale\",", "\"\xc3\xa9\",")},
      {"a name too long", history::TrendJson(long_name)},
      {"too many spans", history::TrendJson(many_spans)},
      {"too large", good + std::string(kMaxTrendJsonBytes, ' ')},
  };
  for (const auto& [name, json] : cases) {
    // A fresh string for each case, so a reason left by an earlier one cannot pass for this one's.
    std::string why;
    EXPECT_FALSE(ParseTrendJson(json, why)) << name;
    EXPECT_FALSE(why.empty()) << name;
  }
  std::string why;
  // White space around the object is accepted, so the case above that appends kMaxTrendJsonBytes
  // spaces is refused for its size and not for what it adds.
  EXPECT_TRUE(ParseTrendJson(" \n" + good + "\n", why)) << why;  // white space is JSON's
}

}  // namespace
}  // namespace dralvo
