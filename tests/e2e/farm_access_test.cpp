// The package's example access rules (packaging/mosquitto-farm.acl) with the real bridge on
// the simulator's line, as the README has a farm use them: a bridge with Home Assistant
// discovery, and Home Assistant's own account taking what it announces. (A monitor as a
// viewer: broker_monitor_test.cpp; the page's account: web_test.cpp.)
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker/test_broker.h"
#include "e2e/process.h"

namespace dralvo::e2e {
namespace {

using namespace std::chrono_literals;
using dralvo::testing::Message;
using dralvo::testing::TestBroker;
using dralvo::testing::TestClient;

constexpr std::size_t kEntities = 132;
const std::pair<std::string, std::string> kBridgeAccount{"hall1", "bridge-secret"};
const std::pair<std::string, std::string> kHomeAssistant{"homeassistant", "ha-secret"};

std::unique_ptr<TestBroker> FarmBroker() {
  return std::make_unique<TestBroker>(
      TestBroker::Options{.user = kBridgeAccount},
      TestBroker::Access{
          .more_users = {kHomeAssistant},
          .acl_file = std::filesystem::path(DRALVO_PACKAGING) / "mosquitto-farm.acl"});
}

std::unique_ptr<Process> Simulator() {
  return std::make_unique<Process>(
      std::vector<std::string>{DRALVO_SIM_BINARY, "--seed", "21", "--interval", "250"});
}

// The bridge with the example's account, its password in a file as the unit hands it over.
std::unique_ptr<Process> Bridge(const TestBroker& broker, const std::string& device,
                                bool discovery) {
  std::vector<std::string> args{DRALVO_BRIDGE_BINARY,
                                "--device",
                                device,
                                "--user",
                                "hall1",
                                "--password-file",
                                broker.WriteFile("bridge.password", "bridge-secret\n").string()};
  if (discovery) args.push_back("--discovery");
  args.push_back(broker.Url("farm/hall1"));
  return std::make_unique<Process>(args);
}

bool IsConfig(const Message& m) {
  return m.topic.starts_with("homeassistant/") && m.topic.ends_with("/config");
}

// The distinct configuration topics among `messages` whose payload is (not) empty.
std::set<std::string> Configs(const std::vector<Message>& messages, bool empty) {
  std::set<std::string> topics;
  for (const Message& m : messages)
    if (IsConfig(m) && m.payload.empty() == empty) topics.insert(m.topic);
  return topics;
}

// Home Assistant's account takes every entity the bridge announces, then each entity's
// state and availability from the bridge's prefix, and a Home Assistant that starts again
// (its announcement on homeassistant/status) is given every entity again.
TEST(FarmAccess, HomeAssistantsAccountGetsTheEntitiesTheirStatesAndIsHeardWhenItStarts) {
  auto broker = FarmBroker();
  TestClient ha(*broker, {.user = kHomeAssistant, .cafile = {}});
  ASSERT_TRUE(ha.Subscribe("homeassistant/#"));
  auto sim = Simulator();
  auto bridge = Bridge(*broker, sim->FirstLine(), true);
  ASSERT_TRUE(ha.WaitFor([](auto& m) { return Configs(m, false).size() == kEntities; }, 30s))
      << bridge->Stderr() << broker->Log();

  // What the configurations point at, as Home Assistant subscribes to it.
  std::set<std::string> wanted;
  for (const Message& m : ha.Messages()) {
    if (!IsConfig(m)) continue;
    const auto config = nlohmann::json::parse(m.payload);
    wanted.insert(config.at("state_topic").get<std::string>());
    for (const auto& a : config.value("availability", nlohmann::json::array()))
      wanted.insert(a.at("topic").get<std::string>());
  }
  TestClient states(*broker, {.user = kHomeAssistant, .cafile = {}});
  for (const std::string& topic : wanted) ASSERT_TRUE(states.Subscribe(topic)) << topic;
  ASSERT_TRUE(states.WaitFor(
      [&](auto& m) {
        std::set<std::string> got;
        for (const Message& message : m) got.insert(message.topic);
        return got == wanted;
      },
      30s))
      << bridge->Stderr();

  // Home Assistant started again: its birth message, live, as it sends it.
  ha.Clear();
  ASSERT_TRUE(ha.Publish("homeassistant/status", "online", false));
  EXPECT_TRUE(ha.WaitFor([](auto& m) { return Configs(m, false).size() == kEntities; }, 30s))
      << bridge->Stderr() << broker->Log();
  bridge->Kill(SIGTERM);
  EXPECT_EQ(bridge->WaitExit(), 0) << bridge->Stderr();
}

// The entities stay while the bridge is stopped, and a bridge started without --discovery
// finds its marker (retained under its own prefix) and removes them, and the marker too.
TEST(FarmAccess, ABridgeKeepsItsEntitiesAndRemovesThemWhenStartedWithoutDiscovery) {
  auto broker = FarmBroker();
  auto sim = Simulator();
  const std::string device = sim->FirstLine();
  {
    TestClient ha(*broker, {.user = kHomeAssistant, .cafile = {}});
    ASSERT_TRUE(ha.Subscribe("homeassistant/#"));
    auto bridge = Bridge(*broker, device, true);
    ASSERT_TRUE(ha.WaitFor([](auto& m) { return Configs(m, false).size() == kEntities; }, 30s))
        << bridge->Stderr() << broker->Log();
    bridge->Kill(SIGTERM);
    ASSERT_EQ(bridge->WaitExit(), 0) << bridge->Stderr();
  }
  // A Home Assistant that connects now is told of every entity, retained.
  TestClient ha(*broker, {.user = kHomeAssistant, .cafile = {}});
  ASSERT_TRUE(ha.Subscribe("homeassistant/#"));
  ASSERT_TRUE(ha.Subscribe("farm/hall1/discovery"));
  ASSERT_TRUE(ha.WaitFor([](auto& m) { return Configs(m, false).size() == kEntities; }, 30s))
      << broker->Log();
  ASSERT_TRUE(ha.WaitFor([](auto& m) {
    for (const Message& message : m)
      if (message.topic == "farm/hall1/discovery" && message.retained)
        return message.payload == "homeassistant";
    return false;
  }));

  auto bridge = Bridge(*broker, device, false);
  EXPECT_TRUE(ha.WaitFor(
      [](auto& m) {
        bool marker_gone = false;
        for (const Message& message : m)
          marker_gone |= message.topic == "farm/hall1/discovery" && message.payload.empty();
        return marker_gone && Configs(m, true).size() == kEntities;
      },
      30s))
      << bridge->Stderr() << broker->Log();
  bridge->Kill(SIGTERM);
  EXPECT_EQ(bridge->WaitExit(), 0) << bridge->Stderr();

  // Nothing of them is kept: a later subscriber gets no configuration, only the line's
  // status (a retained message it may read, to know the broker has answered).
  TestClient later(*broker, {.user = kHomeAssistant, .cafile = {}});
  ASSERT_TRUE(later.Subscribe("homeassistant/#"));
  ASSERT_TRUE(later.Subscribe("farm/hall1/status"));
  ASSERT_TRUE(later.WaitFor([](auto& m) {
    for (const Message& message : m)
      if (message.topic == "farm/hall1/status") return true;
    return false;
  }));
  EXPECT_TRUE(Configs(later.Messages(), false).empty());
}

}  // namespace
}  // namespace dralvo::e2e
