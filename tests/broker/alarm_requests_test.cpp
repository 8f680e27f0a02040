// PREFIX/ack and PREFIX/shelve are outside input: read strictly, refused whole otherwise.
#include <gtest/gtest.h>

#include <string>

#include "broker/alarm_topics.h"
#include "broker/flat_json.h"

namespace dralvo::broker {
namespace {

// A request is taken when the parser leaves its refused text empty; otherwise that text is the
// reason. The table checks only this yes or no, and the checks after it look at the values read
// and at lengths.
TEST(AlarmRequests, AcknowledgementsAndShelvingsAreReadStrictly) {
  struct Case {
    const char* json;
    bool shelve;
    bool taken;
  };
  const Case kCases[] = {
      {R"({"channel": 5, "kind": "breaker", "by": "ana"})", false, true},
      {R"( {"by":"Jos\u00e9 \ud83c\udf44","kind":"humidity_low","channel":8} )", false, true},
      {R"({"channel": 0, "kind": "low_pressure", "hours": 1.5, "by": "ana"})", true, true},
      {R"({"channel": 0, "kind": "low_pressure", "hours": 0, "by": "ana"})", true, true},
      {R"({"channel": 5, "kind": "breaker"})", false, false},  // no by
      {R"({"channel": 5, "kind": "breaker", "by": ""})", false, false},
      {R"({"channel": 5, "kind": "breaker", "by": "a\u001b[2J"})", false, false},
      {R"({"channel": 5, "kind": "breaker", "by": "a", "x": 1})", false, false},  // extra key
      {R"({"channel": 5, "channel": 6, "kind": "breaker", "by": "a"})", false, false},
      {R"({"channel": 9, "kind": "breaker", "by": "a"})", false, false},
      {R"({"channel": 5.5, "kind": "breaker", "by": "a"})", false, false},
      {R"({"channel": "5", "kind": "breaker", "by": "a"})", false, false},
      {R"({"channel": 5, "kind": "fire", "by": "a"})", false, false},
      {R"({"channel": 5, "kind": "breaker", "by": "a"} x)", false, false},
      {R"({"channel": 5, "kind": "breaker", "by": {"a": 1}})", false, false},
      {R"({"channel": 05, "kind": "breaker", "by": "a"})", false, false},
      {R"({"channel": 5, "kind": "breaker", "by": "\ud83c"})", false, false},
      {R"({"channel": 5, "kind": "breaker", "by": "a)", false, false},
      {R"({"channel": 0, "kind": "breaker", "hours": 169, "by": "a"})", true, false},
      {R"({"channel": 0, "kind": "breaker", "hours": -1, "by": "a"})", true, false},
      {R"({"channel": 0, "kind": "breaker", "by": "a"})", true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    const AlarmRequest r = c.shelve ? ParseShelveRequest(c.json) : ParseAckRequest(c.json);
    EXPECT_EQ(r.refused.empty(), c.taken) << r.refused;
  }
  // This and the shelving check below pick their rows by position, so a row put in before them
  // changes what they read.
  const AlarmRequest ack = ParseAckRequest(kCases[1].json);
  EXPECT_EQ(ack.by, "Jos\xc3\xa9 \xf0\x9f\x8d\x84");
  EXPECT_EQ(ack.kind, AlarmKind::kHumidityLow);
  EXPECT_EQ(ack.channel, 8);
  // 1.5 hours are 90 minutes, or 5,400,000 ms.
  EXPECT_EQ(ParseShelveRequest(kCases[2].json).for_ms, 90 * 60 * 1000);
  EXPECT_FALSE(ParseAckRequest(std::string(kMaxRequestBytes + 1, ' ')).refused.empty());
  // One byte over the limit, in a request otherwise like the first row of the table.
  const std::string long_name(FarmState::kMaxByBytes + 1, 'a');
  EXPECT_FALSE(ParseAckRequest(R"({"channel": 5, "kind": "breaker", "by": ")" + long_name + "\"}")
                   .refused.empty());
}

// A monitor reads back what the bridge wrote.
TEST(AlarmRequests, TheListsAcknowledgementsAndShelvingsReadBack) {
  AlarmEntry acked{Alarm{AlarmKind::kBreaker, 3, 1, std::nullopt, 1000}};
  acked.state = AlarmState::kAcknowledged;
  acked.acknowledged_by = "ana \"the\" boss";
  acked.acknowledged_ms = 2000;
  AlarmEntry shelved{Alarm{AlarmKind::kTemperatureHigh, 2, 31, 28, 1500}};
  shelved.shelf = Shelf{9000, "bo"};
  // Two entries give three pieces of news, since the list tells of shelves as well as
  // acknowledgements: acknowledged, unshelved, shelved, in this order.
  const std::optional<std::vector<AlarmNews>> news = AlarmNewsOfList(AlarmsJson({acked, shelved}));
  ASSERT_TRUE(news);
  ASSERT_EQ(news->size(), 3u);
  EXPECT_EQ((*news)[0].what, AlarmNews::What::kAcknowledged);
  EXPECT_EQ((*news)[0].by, "ana \"the\" boss");
  EXPECT_EQ((*news)[0].since_ms, 1000);
  EXPECT_EQ((*news)[0].time_ms, 2000);
  EXPECT_EQ((*news)[1].what, AlarmNews::What::kUnshelved);
  EXPECT_EQ((*news)[2].what, AlarmNews::What::kShelved);
  EXPECT_EQ((*news)[2].kind, "temperature_high");
  EXPECT_EQ((*news)[2].until_ms, 9000);
  // A list without its closing bracket, then one whose element is no object: both give no news
  // list at all, not an empty one.
  EXPECT_FALSE(AlarmNewsOfList("[{\"kind\":\"breaker\",\"channel\":3}"));
  EXPECT_FALSE(AlarmNewsOfList("[[]]"));
}

}  // namespace
}  // namespace dralvo::broker
