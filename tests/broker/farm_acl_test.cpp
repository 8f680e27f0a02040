// The package's example access rules (packaging/mosquitto-farm.acl) on a real mosquitto:
// what each of its accounts may publish, and what may be read of it. A publish the broker
// refuses is dropped without a word to an MQTT 3.1.1 client, so each case is read back:
// the reader subscribes to the topic and to a mark the bridge's account publishes after
// the case's publish was acknowledged; the case's message, if the broker took it, comes
// before the mark.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "broker/test_broker.h"

namespace dralvo::testing {
namespace {

struct Case {
  const char* writer;
  const char* topic;
  const char* reader;
  bool delivered;
};

constexpr Case kCases[] = {
    // The bridge: its prefix, read back too (the discovery marker), and Home Assistant's.
    {"hall1", "farm/hall1/status", "office", true},
    {"hall1", "farm/hall1/discovery", "hall1", true},
    {"hall1", "homeassistant/sensor/dralvo_farm_2fhall1/room_1_temperature/config", "homeassistant",
     true},
    {"hall1", "farm/hall2/status", "office", false},
    // Viewers and the page: their answers to alarms, nothing that would speak as a bridge.
    {"office", "farm/hall1/ack", "hall1", true},
    {"office", "farm/hall1/shelve", "hall1", true},
    {"office", "farm/hall1/status", "hall1", false},
    {"office", "homeassistant/status", "hall1", false},
    {"web", "farm/hall1/ack", "hall1", true},
    {"web", "farm/hall1/frame", "office", false},
    // Home Assistant: its announcement, which the bridge hears; no bridge's topic.
    {"homeassistant", "homeassistant/status", "hall1", true},
    {"homeassistant", "farm/hall1/status", "office", false},
    // What a viewer may not read: the entities are Home Assistant's business.
    {"hall1", "homeassistant/sensor/dralvo_farm_2fhall1/room_2_temperature/config", "office",
     false},
};

TEST(FarmAcl, EachAccountPublishesOnlyWhatItsUseNeedsAndReadsOnlyItsOwn) {
  const std::map<std::string, std::string> passwords{{"hall1", "bridge-secret"},
                                                     {"office", "viewer-secret"},
                                                     {"web", "web-secret"},
                                                     {"homeassistant", "ha-secret"}};
  TestBroker broker(
      {.user = std::pair{"hall1", passwords.at("hall1")}},
      {.more_users = {{"office", passwords.at("office")},
                      {"web", passwords.at("web")},
                      {"homeassistant", passwords.at("homeassistant")}},
       .acl_file = std::filesystem::path(DRALVO_TESTS_DIR) / "../packaging/mosquitto-farm.acl"});
  const auto client = [&](const std::string& name) {
    return std::make_unique<TestClient>(
        broker, TestClient::Options{.user = std::pair{name, passwords.at(name)}, .cafile = {}});
  };
  auto marker = client("hall1");
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.writer) + " -> " + c.topic + " -> " + c.reader);
    const std::string mark = "farm/hall1/mark/" + std::to_string(++n);
    auto reader = client(c.reader);
    ASSERT_TRUE(reader->Subscribe(c.topic));
    ASSERT_TRUE(reader->Subscribe(mark));
    auto writer = client(c.writer);
    ASSERT_TRUE(writer->Publish(c.topic, "case " + std::to_string(n), false));
    ASSERT_TRUE(marker->Publish(mark, "after", false));
    ASSERT_TRUE(reader->WaitFor([&](auto& m) { return !m.empty() && m.back().topic == mark; }))
        << broker.Log();
    const auto got = reader->Last(c.topic);
    EXPECT_EQ(got.has_value() && got->payload == "case " + std::to_string(n), c.delivered);
  }
}

}  // namespace
}  // namespace dralvo::testing
