// Home Assistant discovery as the bridge publishes it to a real broker: every configuration
// checked against the documented schema, its templates rendered with Jinja against the
// JSON the bridge really published, announced again, and removed by a later bridge.
#include "broker/ha_discovery.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include "broker/bridge_publisher.h"
#include "broker/test_broker.h"
#include "protocol/frame.h"
#include "support/files.h"
#include "support/hex.h"

namespace dralvo::broker {
namespace {

using dralvo::testing::Bytes;
using dralvo::testing::Message;
using dralvo::testing::TestBroker;
using dralvo::testing::TestClient;
using nlohmann::json;

// #0's values, each room's and its two limit alarms, the meter's, the serial line, and a
// stale flag for each of #0, the rooms and the meter.
constexpr std::size_t kEntities = 10 + 8 * (11 + 2) + 7 + 1 + 10;

void NoNote(const std::string&) {}

// The prefix farm/hall1 is where the topics and the id dralvo_farm_2fhall1 expected below come
// from.
BrokerUrl Url(const TestBroker& broker) { return ParseBrokerUrl(broker.Url("farm/hall1")); }

// A frame for every retained slot, with values the checks below look for.
void PublishEveryChannel(BridgePublisher& publisher) {
  // The 12 in this frame is the outside temperature expected after rendering.
  publisher.PublishFrame({Bytes({'C', 'H', 0, 1, 0, 9, 12, 0, 3, 2}), 1000});
  // Each room gets its own temperature, 20 plus its number, and its own time, 1001 to 1008. A
  // template that reads the wrong room therefore shows a wrong number: room 3 must give 23 and not
  // 22 or 24.
  for (int room = 1; room <= 8; ++room) {
    const auto r = static_cast<std::uint8_t>(room);
    publisher.PublishFrame(
        {Bytes({'C', 'H', r, std::uint8_t(20 + r), 90, 0, 1, 1, 0, 0, 1, 3, 2}), 1000 + room});
  }
  // The expected meter voltage, power factor and water flow are worked out from these bytes, so
  // change them together.
  publisher.PublishFrame(
      {Bytes({'S', 'P', 0x50, 0, 0x10, 0, 0x20, 0, 0x7F, 0xF0, 0x10, 0x20, 0x7F, 0xFF, 0x01, 0x00}),
       2000});
}

// Picks out configuration messages in the order they arrived, including repeats and empty ones.
// The slash after the prefix keeps "ha2" from matching a topic under "ha20", and the ending leaves
// out others such as homeassistant/status.
std::vector<Message> Configs(const std::vector<Message>& messages, const std::string& prefix) {
  std::vector<Message> configs;
  for (const Message& m : messages) {
    if (m.topic.starts_with(prefix + "/") && m.topic.ends_with("/config")) configs.push_back(m);
  }
  return configs;
}

// Counts messages, not distinct topics, so a second announcement doubles the result. With `empty`
// true it counts removals, since an empty retained payload is how MQTT deletes a retained message.
std::size_t CountConfigs(const std::vector<Message>& messages, const std::string& prefix,
                         bool empty) {
  std::size_t n = 0;
  // The comparison gives 0 or 1, which is added to the count.
  for (const Message& m : Configs(messages, prefix)) n += m.payload.empty() == empty;
  return n;
}

// What Home Assistant made of the configurations and the messages (ha_templates.py): each
// entity's state and availability by unique_id, and the problems it found.
struct Rendered {
  std::map<std::string, std::pair<std::string, std::string>> lines;
  std::string problems;  // "PROBLEM unique_id: what" lines
  int status = -1;
};

// Runs the renderer on `configs` (each with its "_topic") and every message in order.
Rendered Render(const std::vector<json>& configs,
                const std::vector<std::pair<std::string, std::string>>& messages) {
  const dralvo::testing::TempDir dir("dralvo-ha");
  json input;
  input["configs"] = configs;
  input["messages"] = messages;
  input["statuses"] = {"online", "serial-lost", "offline"};
  const std::string in = dir.path() + "/in.json", out = dir.path() + "/out.txt",
                    err = dir.path() + "/err.txt";
  std::ofstream(in) << input.dump();
  const std::string command = std::string("/usr/bin/python3 ") + DRALVO_TESTS_DIR +
                              "/broker/ha_templates.py < " + in + " > " + out + " 2> " + err;
  Rendered r;
  r.status = std::system(command.c_str());
  std::ifstream file(out);
  for (std::string line; std::getline(file, line);) {
    const std::size_t a = line.find('\t'), b = line.rfind('\t');
    r.lines[line.substr(0, a)] = {line.substr(a + 1, b - a - 1), line.substr(b + 1)};
  }
  std::stringstream problems;
  problems << std::ifstream(err).rdbuf();
  r.problems = problems.str();
  return r;
}

// Letters, digits and '-' stay; any other byte becomes '_' and two hex digits. The underscore is
// escaped as well, otherwise farm/hall1 and a prefix spelled farm_2fhall1 would share one id. The
// letter ä is two bytes in UTF-8 and so gives two escapes.
TEST(DiscoveryNodeId, StableAndDistinctForEveryPrefix) {
  const std::pair<const char*, const char*> cases[] = {
      {"farm/hall1", "dralvo_farm_2fhall1"},
      {"farm/hall_1", "dralvo_farm_2fhall_5f1"},
      {"farm_hall1", "dralvo_farm_5fhall1"},
      {"Hof-2/Halle ä", "dralvo_Hof-2_2fHalle_20_c3_a4"},
  };
  for (const auto& [prefix, id] : cases) EXPECT_EQ(DiscoveryNodeId(prefix), id) << prefix;
}

TEST(Discovery, EveryConfigFollowsTheSchemaAndResolvesAgainstThePublishedJson) {
  TestBroker broker;
  TestClient watcher(broker);
  ASSERT_TRUE(watcher.Subscribe("#"));
  BridgePublisher publisher(Url(broker), {}, NoNote, {.enabled = true});
  publisher.Start();
  ASSERT_TRUE(watcher.WaitFor([](auto& m) {
    return CountConfigs(m, "homeassistant", false) == kEntities;
  })) << broker.Log();
  PublishEveryChannel(publisher);
  publisher.PublishAlarms({AlarmEntry{{AlarmKind::kTemperatureHigh, 3, 31, 28, 1766400000000}}});
  ASSERT_TRUE(watcher.WaitFor([](auto& m) {
    return std::any_of(m.begin(), m.end(), [](auto& x) { return x.topic == "farm/hall1/meter"; });
  }));
  ASSERT_TRUE(watcher.WaitFor([](auto& m) {
    return std::any_of(m.begin(), m.end(), [](auto& x) {
      return x.topic == "farm/hall1/alarms" && x.payload != "[]";
    });
  }));
  EXPECT_EQ(watcher.Last("farm/hall1/discovery")->payload, "homeassistant");

  const std::regex topic_form(
      "homeassistant/(sensor|binary_sensor)/dralvo_farm_2fhall1/([a-zA-Z0-9_-]+)/config");
  const std::set<std::string> sensor_classes{
      "temperature", "humidity",       "voltage",        "current", "power_factor",
      "power",       "reactive_power", "apparent_power", "enum",    "volume_flow_rate"};
  const std::set<std::string> binary_classes{"problem", "opening", "connectivity"};
  std::map<std::string, std::string> last;  // the retained state of every topic
  std::vector<std::pair<std::string, std::string>> every;  // every message, in order
  for (const Message& m : watcher.Messages()) {
    last[m.topic] = m.payload;
    every.emplace_back(m.topic, m.payload);
  }
  std::set<std::string> unique_ids;
  std::vector<json> configs;
  for (const Message& m : Configs(watcher.Messages(), "homeassistant")) {
    SCOPED_TRACE(m.topic);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(m.topic, match, topic_form));
    const bool binary = match[1] == "binary_sensor";
    json c = json::parse(m.payload);  // throws on anything but JSON
    for (const char* key : {"name", "unique_id", "state_topic", "availability", "device"}) {
      ASSERT_TRUE(c.contains(key)) << key << " in " << m.payload;
    }
    EXPECT_EQ(c["unique_id"], "dralvo_farm_2fhall1_" + match[2].str());
    EXPECT_TRUE(unique_ids.insert(c["unique_id"]).second) << "twice: " << c["unique_id"];
    EXPECT_EQ(c["device"]["identifiers"], json::array({"dralvo_farm_2fhall1"}));
    EXPECT_EQ(c["device"]["name"], "dralvo farm/hall1");
    ASSERT_EQ(c["availability"].size(), 1u);
    EXPECT_EQ(c["availability"][0]["topic"], "farm/hall1/status");
    ASSERT_TRUE(last.count(c["state_topic"])) << c["state_topic"] << " has no message";
    if (c.contains("device_class")) {
      EXPECT_TRUE((binary ? binary_classes : sensor_classes).count(c["device_class"]))
          << c["device_class"];
    }
    if (!binary && c.value("device_class", "") != "enum") {
      // A number with long-term statistics: its class, unit and decimals.
      EXPECT_EQ(c["state_class"], "measurement");
      EXPECT_TRUE(c.contains("suggested_display_precision"));
    }
    if (c.value("device_class", "") == "enum") {
      EXPECT_FALSE(c.contains("state_class"));
      EXPECT_FALSE(c.contains("unit_of_measurement"));
      EXPECT_TRUE(c["options"].is_array());
    }
    c["_topic"] = m.topic;
    configs.push_back(c);
  }
  EXPECT_EQ(configs.size(), kEntities);

  // What Home Assistant would show, rendered from every message the bridge published: each
  // configuration takes, every result is one Home Assistant takes without a warning, every
  // entity has a state, and the bridge's status maps to availability.
  const Rendered rendered = Render(configs, every);
  EXPECT_EQ(rendered.status, 0) << rendered.problems << "scripts/setup installs python3-jinja2";
  const auto& shown = rendered.lines;
  ASSERT_EQ(shown.size(), kEntities);
  for (const json& c : configs) {
    SCOPED_TRACE(c.dump());
    const auto& [state, availability] = shown.at(c["unique_id"]);
    EXPECT_FALSE(state.empty());
    EXPECT_NE(state, "missing");
    if (c.contains("options")) {
      EXPECT_TRUE(std::count(c["options"].begin(), c["options"].end(), state));
    }
    if (c.value("state_class", "") == "measurement") {
      std::size_t used = 0;
      std::stod(state, &used);
      EXPECT_EQ(used, state.size()) << state;
    }
    if (c["unique_id"] == "dralvo_farm_2fhall1_serial_line") {
      EXPECT_EQ(state, "on");
      EXPECT_EQ(availability, "online=available,serial-lost=available,offline=unavailable");
    } else {
      EXPECT_EQ(availability, "online=available,serial-lost=unavailable,offline=unavailable");
    }
  }
  // Jinja reads the JSON as Python does: 1.0000 is 1.0, and Home Assistant shows it with the
  // suggested decimals.
  const std::pair<const char*, const char*> expected[] = {
      {"outside_temperature", "12"},
      {"outside_breaker", "on"},
      {"low_pressure", "off"},
      {"high_pressure", "unknown"},  // byte 9, no state: the screen keeps what it showed
      {"tube2", "on"},
      {"tube2_override", "on"},
      {"tube3_override", "off"},
      {"room3_temperature", "23"},
      {"room3_humidity", "90"},
      {"room3_operation_mode", "mushroom"},
      {"room3_breaker", "off"},
      {"room3_control_mode", "manual"},
      {"room3_lamp", "on"},
      {"room3_ventilator", "on"},
      {"room3_ventilator_override", "on"},
      {"room3_heater_override", "off"},
      {"meter_voltage", "229.82"},
      {"meter_power_factor", "1.0"},
      {"meter_water_flow", "0.78"},
      {"room3_temperature_alarm", "on"},
      {"room3_humidity_alarm", "off"},
      {"room2_temperature_alarm", "off"},
      {"room3_stale", "off"},
  };
  for (const auto& [object, state] : expected) {
    EXPECT_EQ(shown.at("dralvo_farm_2fhall1_" + std::string(object)).first, state) << object;
  }

  // The broker keeps every configuration for a Home Assistant that starts later.
  TestClient late(broker);
  ASSERT_TRUE(late.Subscribe("homeassistant/#"));
  ASSERT_TRUE(late.WaitFor([](auto& m) { return m.size() == kEntities; }));
  for (const Message& m : late.Messages()) EXPECT_TRUE(m.retained) << m.topic;
}

// Every frame the controller can send, after a complete one (or first), and what Home
// Assistant then shows: each template renders with a strict undefined to a state Home
// Assistant takes, and a field the frame lacks or a byte that is no state leaves the entity
// as it was, as the screen does.
struct FrameCase {
  const char* name;
  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<std::pair<const char*, const char*>> shown;  // object, state
};

// Room 3: 23 °C, 90 %, mushroom, manual, no breaker error, lamp on, ventilator forced on,
// heater forced off. The external channel: breaker error, tube 2 forced on, tube 3 off.
const std::vector<std::uint8_t> kRoom3 = {'C', 'H', 3, 23, 90, 0, 1, 1, 0, 0, 1, 3, 2};
const std::vector<std::uint8_t> kOutside = {'C', 'H', 0, 1, 0, 0, 12, 0, 3, 2};

const FrameCase kFrameCases[] = {
    {"room_frame_of_10_keeps_every_output",
     {kRoom3, {'C', 'H', 3, 24, 91, 0, 0, 0, 1, 0}},
     {{"room3_temperature", "24"},
      {"room3_operation_mode", "hyphae"},
      {"room3_control_mode", "auto"},
      {"room3_breaker", "on"},
      {"room3_lamp", "on"},
      {"room3_lamp_override", "none"},
      {"room3_ventilator", "on"},
      {"room3_ventilator_override", "on"},
      {"room3_heater", "off"},
      {"room3_heater_override", "off"}}},
    {"room_frame_of_11_keeps_ventilator_and_heater",
     {kRoom3, {'C', 'H', 3, 24, 91, 0, 0, 0, 1, 0, 2}},
     {{"room3_lamp", "off"},
      {"room3_lamp_override", "off"},
      {"room3_ventilator_override", "on"},
      {"room3_heater_override", "off"}}},
    {"room_frame_of_12_keeps_the_heater",
     {kRoom3, {'C', 'H', 3, 24, 91, 0, 0, 0, 1, 0, 0, 0}},
     {{"room3_lamp_override", "none"},
      {"room3_ventilator", "off"},
      {"room3_ventilator_override", "none"},
      {"room3_heater", "off"},
      {"room3_heater_override", "off"}}},
    {"short_room_frame_first_is_unknown",
     {{'C', 'H', 3, 24, 91, 0, 0, 0, 1, 0}},
     {{"room3_humidity", "91"},
      {"room3_lamp", "unknown"},
      {"room3_lamp_override", "unknown"},
      {"room3_heater_override", "unknown"}}},
    {"room_flags_of_4_keep_their_state",
     {kRoom3, {'C', 'H', 3, 23, 90, 0, 4, 4, 4, 0, 4, 4, 4}},
     {{"room3_operation_mode", "other"},
      {"room3_control_mode", "manual"},
      {"room3_breaker", "off"},
      {"room3_lamp", "on"},
      {"room3_lamp_override", "none"},
      {"room3_ventilator", "on"},
      {"room3_ventilator_override", "none"},
      {"room3_heater", "off"}}},
    {"external_flags_of_255_keep_their_state",
     {kOutside, {'C', 'H', 0, 255, 255, 255, 255, 255, 255, 255}},
     {{"outside_temperature", "255"},
      {"outside_breaker", "on"},
      {"low_pressure", "off"},
      {"high_pressure", "off"},
      {"tube2", "on"},
      {"tube2_override", "none"},
      {"tube3", "off"},
      {"tube3_override", "none"}}},
    {"meter_of_zeros",
     {{'S', 'P', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
     {{"meter_voltage", "0.0"},
      {"meter_current", "0.0"},
      {"meter_power_factor", "0.0"},
      {"meter_active_power", "0.0"},
      {"meter_water_flow", "0.0"},
      {"meter_stale", "off"}}},
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class DiscoveryTemplates : public ::testing::TestWithParam<FrameCase> {};

TEST_P(DiscoveryTemplates, TakeEveryFrameTheControllerCanSend) {
  const FrameCase& c = GetParam();
  const Topics topics("farm/hall1");
  std::vector<json> configs;
  for (const DiscoveryMessage& m : DiscoveryConfigs(topics, "homeassistant")) {
    json config = json::parse(m.payload);
    config["_topic"] = m.topic;
    configs.push_back(config);
  }
  // The bridge's status and alarms around the frames; offline, the serial line keeps its
  // state (only its availability changes).
  std::vector<std::pair<std::string, std::string>> messages{{topics.status, "online"},
                                                            {"farm/hall1/alarms", "[]"}};
  std::int64_t ms = 1766400000000;
  for (const auto& bytes : c.frames) {
    const Frame frame = DecodeFrame(std::string(bytes.begin(), bytes.end()), ms += 250);
    ASSERT_TRUE(ValueSlot(frame));
    messages.emplace_back(DecodedTopic(topics, *ValueSlot(frame)), DecodedJson(frame, false));
  }
  messages.emplace_back(topics.status, "serial-lost");
  messages.emplace_back(topics.status, "offline");
  const Rendered rendered = Render(configs, messages);
  EXPECT_EQ(rendered.status, 0) << rendered.problems << "scripts/setup installs python3-jinja2";
  ASSERT_EQ(rendered.lines.size(), kEntities);
  for (const auto& [object, state] : c.shown) {
    EXPECT_EQ(rendered.lines.at("dralvo_farm_2fhall1_" + std::string(object)).first, state)
        << object;
  }
  EXPECT_EQ(rendered.lines.at("dralvo_farm_2fhall1_serial_line").first, "off");
  EXPECT_EQ(rendered.lines.at("dralvo_farm_2fhall1_room3_temperature_alarm").first, "off");
}

INSTANTIATE_TEST_SUITE_P(Frames, DiscoveryTemplates, ::testing::ValuesIn(kFrameCases),
                         [](const ::testing::TestParamInfo<FrameCase>& c) {
                           return std::string(c.param.name);
                         });

// Home Assistant says "online" on its birth topic when it starts; the bridge then publishes
// every configuration again. The birth topic is Home Assistant's own setting, not made of
// its discovery prefix.
TEST(Discovery, HomeAssistantStartingGetsEveryConfigAgain) {
  const struct {
    DiscoverySettings settings;
    const char* birth;  // where this Home Assistant announces itself
  } cases[] = {
      {{.enabled = true}, "homeassistant/status"},
      {{.enabled = true, .prefix = "ha2"}, "homeassistant/status"},
      {{.enabled = true, .prefix = "ha2", .birth_topic = "hass/birth"}, "hass/birth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.prefix + " " + c.birth);
    const std::string prefix = c.settings.prefix;
    TestBroker broker;
    TestClient watcher(broker);
    ASSERT_TRUE(watcher.Subscribe(prefix + "/#"));
    BridgePublisher publisher(Url(broker), {}, NoNote, c.settings);
    publisher.Start();
    ASSERT_TRUE(
        watcher.WaitFor([&](auto& m) { return CountConfigs(m, prefix, false) == kEntities; }));
    TestClient home_assistant(broker);
    // Its retained status is no announcement; a live "online" is.
    ASSERT_TRUE(home_assistant.Publish(c.birth, "offline", true));
    ASSERT_TRUE(home_assistant.Publish(c.birth, "online", false));
    EXPECT_TRUE(watcher.WaitFor([&](auto& m) {
      return CountConfigs(m, prefix, false) == 2 * kEntities;
    })) << CountConfigs(watcher.Messages(), prefix, false)
        << " configurations\n"
        << broker.Log();
  }
}

TEST(Discovery, ABridgeStartedWithoutItRemovesWhatAnEarlierOnePublished) {
  TestBroker broker;
  {
    // Uses a prefix other than the default, so the later bridge can only find these entities
    // through what the first one left in the broker.
    BridgePublisher with(Url(broker), {}, NoNote, {.enabled = true, .prefix = "ha2"});
    TestClient watcher(broker);
    ASSERT_TRUE(watcher.Subscribe("ha2/#"));
    with.Start();
    ASSERT_TRUE(
        watcher.WaitFor([](auto& m) { return CountConfigs(m, "ha2", false) == kEntities; }));
    with.Stop();
  }
  // This client starts with the retained configurations and stays connected for the removals, so
  // its list ends up holding 132 filled messages and 132 empty ones.
  TestClient watcher(broker);
  ASSERT_TRUE(watcher.Subscribe("#"));
  ASSERT_TRUE(watcher.WaitFor([](auto& m) { return CountConfigs(m, "ha2", false) == kEntities; }));
  {
    // Declared before the bridge whose callback uses them, so they are destroyed after it. The
    // callback may run on another thread, hence the mutex.
    std::vector<std::string> notes;
    std::mutex mutex;
    // Without the last argument discovery is off, which is the condition for cleaning up.
    BridgePublisher without(Url(broker), {}, [&](const std::string& line) {
      std::lock_guard lock(mutex);
      notes.push_back(line);
    });
    without.Start();
    ASSERT_TRUE(watcher.WaitFor([](auto& m) { return CountConfigs(m, "ha2", true) == kEntities; }))
        << broker.Log();
    // The record of the prefix has to be cleared as well, or every later bridge would find it and
    // try the removal again.
    ASSERT_TRUE(watcher.WaitFor([](auto& m) {
      return std::any_of(m.begin(), m.end(), [](auto& x) {
        return x.topic == "farm/hall1/discovery" && x.payload.empty();
      });
    }));
    // Stopped before the notes are read, so that the closing line has been delivered.
    without.Stop();
    std::lock_guard lock(mutex);
    EXPECT_TRUE(std::count(notes.begin(), notes.end(),
                           "removed " + std::to_string(kEntities) +
                               " Home Assistant discovery entities under ha2"))
        << ::testing::PrintToString(notes);
  }
  // Nothing of ours is left in the broker; a later bridge without discovery sends nothing.
  TestClient late(broker);
  ASSERT_TRUE(late.Subscribe("ha2/#"));
  ASSERT_TRUE(late.Subscribe("farm/hall1/discovery"));
  BridgePublisher again(Url(broker), {}, NoNote);
  again.Start();
  TestClient marker(broker);
  // Seeing "online" as the latest status shows that the third bridge has reached the broker; an
  // empty list before that point would prove nothing.
  ASSERT_TRUE(marker.Subscribe("farm/hall1/status"));
  ASSERT_TRUE(marker.WaitFor([](auto& m) { return !m.empty() && m.back().payload == "online"; }));
  // The streamed part is evaluated only on failure, when there is a first message, so front() is
  // not called on an empty list.
  EXPECT_TRUE(late.Messages().empty()) << late.Messages().front().topic;
}

}  // namespace
}  // namespace dralvo::broker
