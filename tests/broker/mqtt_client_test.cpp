#include "broker/mqtt_client.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>
#include <thread>

#include "broker/test_broker.h"

namespace dralvo::broker {
namespace {

using dralvo::testing::Eventually;
using dralvo::testing::TestBroker;

struct Links {
  std::mutex mutex;
  std::vector<std::pair<LinkEvent, std::string>> seen;
  MqttClient::Callbacks Callbacks() {
    MqttClient::Callbacks callbacks;
    callbacks.link = [this](LinkEvent event, const std::string& reason) {
      std::lock_guard lock(mutex);
      seen.emplace_back(event, reason);
    };
    return callbacks;
  }
  std::size_t Count(LinkEvent event) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(
        std::count_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == event; }));
  }
  std::string All() {
    std::lock_guard lock(mutex);
    std::string text;
    for (const auto& [event, reason] : seen) {
      text += std::to_string(static_cast<int>(event)) + " " + reason + "\n";
    }
    return text;
  }
};

ClientOptions Options(const TestBroker& broker, BrokerAuth auth = {}) {
  ClientOptions options;
  options.url = ParseBrokerUrl(broker.Url("t"));
  options.auth = std::move(auth);
  return options;
}

TEST(MqttClient, AUserWithThePasswordOfItsFile) {
  TestBroker broker({.user = std::pair{"grower", "s3cret"}, .tls = false});
  const std::string file = broker.WriteFile("pw", "s3cret\n").string();
  Links links;
  MqttClient client(Options(broker, LoadAuth({"grower", file, {}}, false)), links.Callbacks());
  client.Start();
  ASSERT_TRUE(Eventually([&] { return client.Connected(); })) << links.All() << broker.Log();
  EXPECT_EQ(links.Count(LinkEvent::kConnected), 1u) << links.All();
}

TEST(MqttClient, ARefusalIsSaidOnceWhileItRetries) {
  TestBroker broker({.user = std::pair{"grower", "s3cret"}, .tls = false});
  Links links;
  MqttClient client(Options(broker, {.user = "grower", .password = "wrong", .cafile = {}}),
                    links.Callbacks());
  client.Start();
  ASSERT_TRUE(Eventually([&] { return links.Count(LinkEvent::kRefused) == 1; })) << links.All();
  // It keeps trying (after 1 s, then 2 s later), without saying the same again.
  ASSERT_TRUE(Eventually(
      [&] { return broker.Log().find("not authorised") != broker.Log().rfind("not authorised"); },
      std::chrono::seconds(15)))
      << broker.Log();
  EXPECT_EQ(links.Count(LinkEvent::kRefused), 1u) << links.All();
  EXPECT_NE(links.All().find("not authorised"), std::string::npos) << links.All();
  EXPECT_FALSE(client.Connected());
}

TEST(MqttClient, TlsWithTheBrokersCaAndAFailureThatIsRetried) {
  TestBroker broker({.user = {}, .tls = true});
  {
    Links links;
    MqttClient client(
        Options(broker, {.user = {}, .password = {}, .cafile = broker.CaFile().string()}),
        links.Callbacks());
    client.Start();
    ASSERT_TRUE(Eventually([&] { return client.Connected(); })) << links.All() << broker.Log();
  }
  // The system's CAs do not know the test's: the handshake fails, is said once, and the
  // client stays alive and trying.
  Links links;
  MqttClient client(Options(broker), links.Callbacks());
  client.Start();
  ASSERT_TRUE(Eventually([&] { return links.Count(LinkEvent::kUnreachable) >= 1; })) << links.All();
  EXPECT_NE(links.All().find("TLS failed"), std::string::npos) << links.All();
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // two more attempts
  EXPECT_EQ(links.Count(LinkEvent::kUnreachable), 1u) << links.All();
  EXPECT_FALSE(client.Connected());
}

TEST(MqttClient, TheProgramsSignalsStayItsOwn) {
  TestBroker broker;
  ::signal(SIGPIPE, SIG_DFL);
  Links links;
  MqttClient client(Options(broker), links.Callbacks());
  struct sigaction now {};
  ::sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL) << "the library would ignore SIGPIPE for everyone";
}

}  // namespace
}  // namespace dralvo::broker
