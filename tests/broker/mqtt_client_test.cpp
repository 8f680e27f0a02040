/*
 * Runs an MqttClient against a real mosquitto process and checks what it reports through its link
 * callback. Each test starts a TestBroker, and Links gathers the reported events under a mutex
 * while the test polls with Eventually, since connecting and retrying go on in the background. The
 * broker's own log serves as the second witness, for retries and for the protocol in use. For the
 * older-protocol case a small proxy stands between client and broker, refusing other protocol
 * levels and passing the rest through.
 */
#include "broker/mqtt_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <mutex>
#include <thread>

#include "broker/test_broker.h"

namespace dralvo::broker {
namespace {

using dralvo::testing::Eventually;
using dralvo::testing::TestBroker;

// The callback holds a pointer to this object, so a Links has to outlive the client that uses it.
// The tests declare it before the client, which makes it the later of the two to be destroyed.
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
      // The event is printed as its number: an event of value 0 with an empty reason gives "0 \n",
      // the exact text one test compares with.
      text += std::to_string(static_cast<int>(event)) + " " + reason + "\n";
    }
    return text;
  }
};

// With the default auth the client gets no user, password or CA file; the prefix in the URL is "t"
// for every caller.
ClientOptions Options(const TestBroker& broker, BrokerAuth auth = {}) {
  ClientOptions options;
  options.url = ParseBrokerUrl(broker.Url("t"));
  options.auth = std::move(auth);
  return options;
}

TEST(MqttClient, AUserWithThePasswordOfItsFile) {
  TestBroker broker({.user = std::pair{"grower", "s3cret"}, .tls = false});
  // The file ends in a newline that the broker's password lacks, so the login works only if
  // LoadAuth leaves it out.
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
  // Checked only after the broker has logged a second refusal; before that, a count of one would
  // prove nothing about repeats.
  EXPECT_EQ(links.Count(LinkEvent::kRefused), 1u) << links.All();
  EXPECT_NE(links.All().find("not authorised"), std::string::npos) << links.All();
  EXPECT_FALSE(client.Connected());
}

TEST(MqttClient, TlsWithTheBrokersCaAndAFailureThatIsRetried) {
  TestBroker broker({.user = {}, .tls = true});
  {
    // The inner scope ends the first client and its events before the second client, which gets no
    // CA file, starts against the same broker.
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
  // The count was at least one before the sleep, so exactly one now means the later attempts added
  // no event.
  EXPECT_EQ(links.Count(LinkEvent::kUnreachable), 1u) << links.All();
  EXPECT_FALSE(client.Connected());
}

// A broker that knows only MQTT 3.1.1, as older ones do: a CONNECT of another protocol
// level gets a 3.1.1 refusal ("unacceptable protocol version"); a 3.1.1 one is passed on to
// the real broker behind it.
class Mqtt311Only {
 public:
  explicit Mqtt311Only(int target) : target_(target) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one at bind and getsockname reads it back
    // into port_.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&address), size);
    ::listen(listen_, 4);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // Started last, because Run uses listen_ as soon as it begins.
    thread_ = std::thread([this] { Run(); });
  }
  ~Mqtt311Only() {
    // The thread is joined before the listening socket is closed, so Run never polls a descriptor
    // that is already gone.
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }
  int port() const { return port_; }
  int refused() const { return refused_; }

 private:
  // Serves one connection at a time: Pump does not return until that one is over, and later
  // clients wait in the listen queue.
  void Run() {
    while (!stop_) {
      // The 50 ms limit is what lets the loop notice stop_ when nobody connects.
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // Fixed header, a one-byte length, "MQTT" with its length, then the level.
      unsigned char head[9];
      std::size_t got = 0;
      // TCP may deliver the nine bytes in pieces, so reading goes on until all are there or the
      // peer closes.
      while (got < sizeof head) {
        const ssize_t n = ::recv(client, head + got, sizeof head - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      // Bytes 0 and 1 are the fixed header, 2 and 3 the name's length, 4 to 7 "MQTT", and 8 the
      // level: 4 for MQTT 3.1.1, 5 for MQTT 5. A CONNECT cut short is refused and counted as well.
      if (got < sizeof head || head[8] != 4) {
        const unsigned char refusal[] = {0x20, 0x02, 0x00, 0x01};
        [[maybe_unused]] const ssize_t n = ::send(client, refusal, sizeof refusal, MSG_NOSIGNAL);
        ::close(client);
        ++refused_;
        continue;
      }
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<std::uint16_t>(target_));
      ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address);
      // These bytes have already been taken from the client's socket, so they must reach the
      // broker before Pump starts, or it would see a CONNECT without its beginning.
      [[maybe_unused]] const ssize_t n = ::send(server, head, got, MSG_NOSIGNAL);
      Pump(client, server);
    }
  }
  // Both ways until either side closes or the test ends.
  void Pump(int a, int b) {
    while (!stop_) {
      pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) continue;
      bool open = true;
      for (int i = 0; i < 2 && open; ++i) {
        // Hang-ups and errors count too, not just data: recv then returns zero or less, which ends
        // the connection.
        if (!fds[i].revents) continue;
        char buffer[4096];
        const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        // With two entries, 1 - i is the opposite side: what is read from 0 goes to 1 and the
        // reverse.
        open =
            n > 0 && ::send(fds[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
      }
      if (!open) break;
    }
    ::close(a);
    ::close(b);
  }

  int target_;
  int listen_ = -1;
  int port_ = 0;
  // Atomic, as the destructor sets it on the test's thread while Run and Pump read it on theirs;
  // refused_ is shared the other way round.
  std::atomic<bool> stop_ = false;
  std::atomic<int> refused_ = 0;
  std::thread thread_;
};

TEST(MqttClient, ABrokerThatKnowsOnlyMqtt311IsSpokenToInThat) {
  TestBroker broker;
  Mqtt311Only old(broker.port());
  Links links;
  ClientOptions options;
  // The URL names the proxy's port, not the broker's, so each connection has to pass the level
  // check.
  options.url = ParseBrokerUrl("mqtt://127.0.0.1:" + std::to_string(old.port()) + "/t");
  options.client_id = "dralvo-test-311";
  options.session_expiry_s = 60;
  options.will_delay_s = 10;
  options.will = std::pair{std::string("t/status"), std::string("offline")};
  MqttClient client(options, links.Callbacks());
  client.Start();
  ASSERT_TRUE(Eventually([&] { return client.Connected(); })) << links.All() << broker.Log();
  // Exactly one refusal: the first CONNECT used another level, and the next one, at level 4, went
  // through.
  EXPECT_EQ(old.refused(), 1);
  EXPECT_EQ(links.All(), "0 \n") << "connected once, nothing to say about the protocol";
  // Mosquitto logs the protocol of a new client as a number after "p", and p2 stands for MQTT
  // 3.1.1.
  EXPECT_NE(broker.Log().find("as dralvo-test-311 (p2"), std::string::npos) << broker.Log();
}

TEST(MqttClient, TheProgramsSignalsStayItsOwn) {
  TestBroker broker;
  ::signal(SIGPIPE, SIG_DFL);
  Links links;
  // Creating the client is enough for this check, so it is never started. The signal is put back
  // to its default first, so that an earlier test cannot decide the result.
  MqttClient client(Options(broker), links.Callbacks());
  struct sigaction now {};
  ::sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL) << "the library would ignore SIGPIPE for everyone";
}

}  // namespace
}  // namespace dralvo::broker
