// A real mosquitto broker for tests: started on 127.0.0.1 at a free port with a generated
// configuration in a temporary folder, stopped and removed at the end. Optionally with a
// password file and with TLS (certificates made by openssl for the test). And a plain
// libmosquitto client that records what it receives, to look at the broker from outside.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace dralvo::testing {

using std::chrono::milliseconds;

class TestBroker {
 public:
  struct Options {
    std::optional<std::pair<std::string, std::string>> user;  // name, password: no anonymous
    bool tls = false;
    // Retained messages and sessions kept over a restart, in the folder (saved at a stop
    // and every second).
    bool persistence = false;
  };
  // Who may do what, with Options::user: more accounts, and the broker's acl_file.
  struct Access {
    std::vector<std::pair<std::string, std::string>> more_users;
    std::optional<std::filesystem::path> acl_file;
    // A second listener (a websockets one, from an example file): its settings for a free
    // port, added to the configuration. The broker is up once both ports take connections.
    std::function<std::string(int port)> second_listener = nullptr;
    // Lines added to the configuration as they are (a bridge to another broker).
    std::string more_settings = {};
  };
  TestBroker(Options options, Access access);
  explicit TestBroker(Options options) : TestBroker(std::move(options), Access{}) {}
  TestBroker() : TestBroker(Options{}) {}
  ~TestBroker();
  TestBroker(const TestBroker&) = delete;
  TestBroker& operator=(const TestBroker&) = delete;

  // Stops the broker and waits for it: SIGTERM as a service stops it, SIGKILL as a crash
  // or a power cut does. Start brings it back on the same port.
  void Stop(int signal = 15);
  void Start();
  bool Running() const { return pid_ > 0; }

  int port() const { return port_; }
  int second_port() const { return second_port_; }  // with Access::second_listener
  // mqtt://127.0.0.1:PORT/PREFIX, or mqtts:// with TLS.
  std::string Url(std::string_view prefix) const;
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path CaFile() const { return dir_ / "ca.crt"; }  // with TLS
  // A file in the folder with `text` in it, mode 0600.
  std::filesystem::path WriteFile(const std::string& name, std::string_view text) const;
  std::string Log() const;  // what the broker wrote, for failure messages

 private:
  void WriteConfig();
  bool Launch();  // false when it did not come up (the port was taken meanwhile)

  Options options_;
  Access access_;
  std::filesystem::path dir_;
  int port_ = 0;
  int second_port_ = 0;
  pid_t pid_ = -1;
};

// One received message.
struct Message {
  std::string topic;
  std::string payload;
  bool retained = false;
};

// A client of the test's own, straight on libmosquitto with its own thread.
class TestClient {
 public:
  struct Options {
    std::optional<std::pair<std::string, std::string>> user;
    std::optional<std::string> cafile;
  };
  TestClient(const TestBroker& broker, Options options);
  explicit TestClient(const TestBroker& broker) : TestClient(broker, Options{}) {}
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Subscribes and waits for the broker to confirm it; subscribed again after a reconnect
  // (the library reconnects on its own after a second).
  bool Subscribe(const std::string& pattern);
  // Publishes at QoS 1 and waits for the broker's acknowledgement, so that the broker has
  // the message (a retained one is stored) before the test goes on.
  bool Publish(const std::string& topic, std::string_view payload, bool retain);

  // Waits until `done` holds for the messages received so far.
  bool WaitFor(const std::function<bool(const std::vector<Message>&)>& done,
               milliseconds timeout = milliseconds(10000));
  std::vector<Message> Messages() const;
  // The last message on `topic`, if any.
  std::optional<Message> Last(const std::string& topic) const;
  void Clear();

 private:
  static void OnMessage(mosquitto*, void*, const mosquitto_message*);
  static void OnSubscribe(mosquitto*, void*, int, int, const int*);
  static void OnConnect(mosquitto*, void*, int);
  static void OnPublish(mosquitto*, void*, int);

  mosquitto* mosq_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Message> messages_;
  int subacks_ = 0;
  std::vector<std::string> patterns_;
  std::set<int> acknowledged_;  // message ids of publishes the broker acknowledged
  bool connected_ = false;
};

// A TCP relay on 127.0.0.1 in front of a broker, to cut the network between a client and
// the broker while the broker and its other clients carry on. Cut drops every connection
// and, until Restore, every new one as soon as it comes. Stall is the network lost without
// a word, as a pulled cable or a dead route: nothing is passed on and nothing closed, and
// new connections are taken and left silent too, until Restore, which drops the silent ones
// (their ends have given up on them by then, or will) and passes new ones on again.
class TestRelay {
 public:
  // `delay`: what the relay passes on goes that much later each way, as over a long link.
  explicit TestRelay(int target_port, milliseconds delay = milliseconds(0));
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  void Cut();
  void Stall();
  // Stall, and new connections not even answered, as on a real network gone silent: their
  // handshake's SYN goes unanswered (the kernel drops it while the listening socket's queue
  // is full, which the relay keeps full with connections of its own), so a client's connect
  // waits in the kernel's retries. Until Restore.
  void Blackhole();
  void Restore();
  int port() const { return port_; }
  std::string Url(std::string_view prefix) const;  // mqtt://127.0.0.1:PORT/PREFIX

 private:
  void Listen();
  void Run();

  int target_port_;
  milliseconds delay_;
  int port_ = 0;
  struct Pending {
    std::chrono::steady_clock::time_point due;
    int to;
    std::string bytes;
  };
  std::vector<Pending> pending_;  // in the order read, each due after the one before
  std::mutex mutex_;
  int listen_fd_ = -1;
  bool cut_ = false;
  bool stalled_ = false;
  std::vector<int> fillers_;                // with Blackhole: the connections that fill the queue
  std::vector<std::pair<int, int>> pairs_;  // client side, broker side
  std::vector<int> silent_;                 // connections taken while stalled
  int wake_[2] = {-1, -1};
  bool stopping_ = false;
  std::thread thread_;
};

// A port of 127.0.0.1 below the kernel's range for outgoing connections, free now.
int FreePort();
// Whether something listens on `port` of 127.0.0.1: a connection to it is taken.
bool Accepts(int port);
// Polls `done` until it holds or the timeout passes.
bool Eventually(const std::function<bool()>& done, milliseconds timeout = milliseconds(10000));

}  // namespace dralvo::testing
