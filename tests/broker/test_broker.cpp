/*
 * Provides what the broker tests run against: a real mosquitto process in a temporary folder, a
 * libmosquitto client that records what it receives, and a TCP relay that can delay, cut, stall or
 * swallow connections. The broker writes its config, forks, and counts as started once its ports
 * accept a connection. The client's callbacks change state under a mutex and signal a condition
 * variable on which the waiting calls sleep. The relay does its forwarding on one thread; its
 * control calls change flags and sockets under a shared mutex and write to a pipe to wake that
 * thread from poll.
 */
#include "broker/test_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef DRALVO_MOSQUITTO
#define DRALVO_MOSQUITTO "/usr/sbin/mosquitto"
#endif

namespace dralvo::testing {
namespace {

// Any status but zero throws, also when no shell could be started, so a missing tool stops the
// setup here and not later in some test.
void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A CA and a server certificate for 127.0.0.1 signed by it, small EC keys so it is quick.
void MakeCertificates(const std::filesystem::path& dir) {
  const std::string d = dir.string();
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // The CA comes first, because signing the server's request below needs both ca.crt and ca.key.
  Run("cd '" + d + "' && openssl req -x509" + ec +
      " -keyout ca.key -out ca.crt -days 2 -subj /CN=dralvo-test-ca 2>/dev/null");
  Run("cd '" + d + "' && openssl req" + ec +
      " -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null");
  // Clients connect by address, and a check of the certificate against an address looks for an IP
  // entry among the alternative names.
  std::ofstream(dir / "san.ext") << "subjectAltName=IP:127.0.0.1\n";
  Run("cd '" + d +
      "' && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key "
      "-CAcreateserial -out server.crt -days 2 -extfile san.ext 2>/dev/null");
}

}  // namespace

// A port below the kernel's range for outgoing connections, free now: a broker stopped
// for a while gets its port back, as no client's connection can have taken it meanwhile.
bool Accepts(int port) {
  // A completed connect shows that something is listening on the port; Launch uses this to tell
  // when the broker is ready.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

int FreePort() {
  // Stays in force if the kernel's file cannot be opened. With 32768 the draw below covers 10000
  // to 32767; should the range start at 10000 or lower, the span shrinks to 1 and only port 10000
  // is tried.
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  // Seeded from the process id and the random device, so that test programs running side by side
  // are unlikely to try the same ports in the same order.
  static std::mt19937 random(static_cast<unsigned>(::getpid()) ^ std::random_device{}());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int port =
        10000 + static_cast<int>(random() % static_cast<unsigned>(std::max(low - 10000, 1)));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // The trial socket is closed again at once, so the port is free only as of now. Another
    // process may take it before the caller binds it.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (free) return port;
  }
  throw std::runtime_error("no free port on 127.0.0.1");
}

TestBroker::TestBroker(Options options, Access access)
    : options_(std::move(options)), access_(std::move(access)) {
  std::string pattern = (std::filesystem::temp_directory_path() / "dralvo-broker-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  if (options_.tls) MakeCertificates(dir_);
  if (options_.user) {
    const auto& [name, password] = *options_.user;
    // The -c creates the password file and would replace an existing one, so the further users are
    // added without it. They are looked at only when a main user is set.
    Run("mosquitto_passwd -b -c '" + (dir_ / "passwd").string() + "' '" + name + "' '" + password +
        "' >/dev/null 2>&1");
    for (const auto& [more_name, more_password] : access_.more_users) {
      Run("mosquitto_passwd -b '" + (dir_ / "passwd").string() + "' '" + more_name + "' '" +
          more_password + "' >/dev/null 2>&1");
    }
  }
  // Each attempt draws new ports and writes the config again, since a port may have been taken
  // between FreePort and the broker's own bind.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    if (access_.second_listener) {
      // FreePort reserves nothing and can return the same number twice, but two listeners cannot
      // share one port.
      do second_port_ = FreePort();
      while (second_port_ == port_);
    }
    WriteConfig();
    if (Launch()) return;
  }
  throw std::runtime_error("mosquitto did not start:\n" + Log());
}

TestBroker::~TestBroker() {
  // The broker has to be gone before its folder is removed, as it may still write its log and
  // stored messages there.
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void TestBroker::WriteConfig() {
  std::ofstream config(dir_ / "mosquitto.conf");
  config << "listener " << port_ << " 127.0.0.1\n";
  if (options_.tls) {
    // These lines follow the listener line because mosquitto applies them to the listener named
    // last. The second listener therefore comes further down and brings its own settings.
    config << "cafile " << (dir_ / "ca.crt").string() << "\n"
           << "certfile " << (dir_ / "server.crt").string() << "\n"
           << "keyfile " << (dir_ / "server.key").string() << "\n";
  }
  if (options_.user) {
    config << "allow_anonymous false\npassword_file " << (dir_ / "passwd").string() << "\n";
  } else {
    config << "allow_anonymous true\n";
  }
  if (access_.acl_file) config << "acl_file " << access_.acl_file->string() << "\n";
  // Without persistence retained messages are lost with the broker: a restart is the
  // harder case.
  if (options_.persistence) {
    config << "persistence true\npersistence_location " << dir_.string()
           << "/\nautosave_interval 1\n";
  } else {
    config << "persistence false\n";
  }
  // Logging goes to stderr, which Launch has redirected into mosquitto.log. Log() and the tests
  // that search it depend on this and on the connection messages.
  config << "log_dest stderr\nlog_type error\nlog_type warning\n"
         << "log_type notice\nlog_type information\nconnection_messages true\n"
         << "max_keepalive 60\nsys_interval 1\n";
  // Run as root, the broker would drop to its own user, which cannot read our folder.
  if (::geteuid() == 0) config << "user root\n";
  if (access_.second_listener) config << access_.second_listener(second_port_) << "\n";
  config << access_.more_settings;
}

bool TestBroker::Launch() {
  // Both paths are built before the fork. In a program with threads, the child has only the thread
  // that forked, so it should not need a heap lock that another thread held at that moment.
  const std::string config = (dir_ / "mosquitto.conf").string();
  const std::string log = (dir_ / "mosquitto.log").string();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Opened for appending, so the log goes on across restarts and Log() returns the output of all
    // launches.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::execl(DRALVO_MOSQUITTO, "mosquitto", "-c", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // The child has ended early, for instance because a port was taken or the exec failed with
    // 127. It has been reaped here, so pid_ is cleared to keep Stop from signalling a number that
    // may since belong to another process.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    // A second port of zero means there is no second listener to wait for.
    if (Accepts(port_) && (second_port_ == 0 || Accepts(second_port_))) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  Stop();
  return false;
}

void TestBroker::Stop(int signal) {
  // This also guards the kill below: a pid of 0 or -1 would address a whole group of processes
  // instead of one.
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Zero means the child is still running. It gets ten seconds to end after the signal, then
  // SIGKILL, and is reaped either way.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  pid_ = -1;
}

// Uses the config already written, so the broker comes back on the same ports and clients can
// reconnect to the URL they have. Does nothing while a broker is running.
void TestBroker::Start() {
  if (pid_ > 0) return;
  // The port may be in TIME_WAIT for a moment; mosquitto sets SO_REUSEADDR, so retrying
  // covers only a slow start.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (Launch()) return;
    std::this_thread::sleep_for(milliseconds(200));
  }
  throw std::runtime_error("mosquitto did not start again:\n" + Log());
}

std::string TestBroker::Url(std::string_view prefix) const {
  return std::string(options_.tls ? "mqtts" : "mqtt") + "://127.0.0.1:" + std::to_string(port_) +
         "/" + std::string(prefix);
}

std::filesystem::path TestBroker::WriteFile(const std::string& name, std::string_view text) const {
  const std::filesystem::path path = dir_ / name;
  std::ofstream(path) << text;
  // The temporary stream above is closed at the end of its statement, so the text is on disk
  // before the file is limited to its owner.
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return path;
}

// Read from disk at every call, so polling it shows new lines. If there is no log yet, the result
// is empty.
std::string TestBroker::Log() const {
  std::ifstream in(dir_ / "mosquitto.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TestClient::TestClient(const TestBroker& broker, Options options) {
  mosquitto_lib_init();
  // No id and a clean session: the library makes up an id, and the broker keeps nothing for this
  // client between connections. Passing this as user data is how the static callbacks find their
  // object.
  mosq_ = mosquitto_new(nullptr, true, this);
  mosquitto_message_callback_set(mosq_, &TestClient::OnMessage);
  mosquitto_subscribe_callback_set(mosq_, &TestClient::OnSubscribe);
  mosquitto_connect_callback_set(mosq_, &TestClient::OnConnect);
  mosquitto_publish_callback_set(mosq_, &TestClient::OnPublish);
  if (options.user) {
    mosquitto_username_pw_set(mosq_, options.user->first.c_str(), options.user->second.c_str());
  }
  if (options.cafile)
    mosquitto_tls_set(mosq_, options.cafile->c_str(), nullptr, nullptr, nullptr, nullptr);
  if (mosquitto_connect(mosq_, "127.0.0.1", broker.port(), 30) != MOSQ_ERR_SUCCESS) {
    throw std::runtime_error("test client cannot connect");
  }
  // The library's thread starts only after the callbacks are set. OnConnect may run before the
  // wait below begins; nothing is lost, as the wait checks connected_ first.
  mosquitto_loop_start(mosq_);
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, std::chrono::seconds(10), [this] { return connected_; })) {
    throw std::runtime_error("test client not accepted");
  }
}

TestClient::~TestClient() {
  // The order matters: disconnecting lets the network loop end, stopping waits for its thread, and
  // only then can the handle be freed without a callback still using it.
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
}

void TestClient::OnConnect(mosquitto* mosq, void* self, int rc) {
  auto* client = static_cast<TestClient*>(self);
  std::lock_guard lock(client->mutex_);
  client->connected_ = rc == 0;
  if (rc == 0) {
    // With a clean session the broker forgets the subscriptions when the connection ends, so after
    // each reconnect all known patterns are subscribed again.
    for (const std::string& pattern : client->patterns_) {
      mosquitto_subscribe(mosq, nullptr, pattern.c_str(), 0);
    }
  }
  client->changed_.notify_all();
}

void TestClient::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
  auto* client = static_cast<TestClient*>(self);
  std::lock_guard lock(client->mutex_);
  // Topic and payload are copied because the library frees the message after the callback. The
  // payload has no terminating zero, so its length is passed along.
  client->messages_.push_back(
      {message->topic, std::string(static_cast<const char*>(message->payload), message->payloadlen),
       message->retain});
  client->changed_.notify_all();
}

void TestClient::OnSubscribe(mosquitto*, void* self, int, int, const int*) {
  auto* client = static_cast<TestClient*>(self);
  std::lock_guard lock(client->mutex_);
  ++client->subacks_;
  client->changed_.notify_all();
}

bool TestClient::Subscribe(const std::string& pattern) {
  std::unique_lock lock(mutex_);
  // Read before the request goes out, so that a quick answer is not missed: if it is 2 here, the
  // wait ends once OnSubscribe has made it 3.
  const int before = subacks_;
  patterns_.push_back(pattern);
  // Released for the library call and the answer, since OnSubscribe needs the same mutex on the
  // library's thread.
  lock.unlock();
  if (mosquitto_subscribe(mosq_, nullptr, pattern.c_str(), 0) != MOSQ_ERR_SUCCESS) return false;
  lock.lock();
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return subacks_ > before; });
}

// For QoS 1, which Publish uses, the library calls this when the broker's acknowledgement arrives.
void TestClient::OnPublish(mosquitto*, void* self, int mid) {
  auto* client = static_cast<TestClient*>(self);
  std::lock_guard lock(client->mutex_);
  client->acknowledged_.insert(mid);
  client->changed_.notify_all();
}

bool TestClient::Publish(const std::string& topic, std::string_view payload, bool retain) {
  int mid = 0;
  if (mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                        payload.data(), 1, retain) != MOSQ_ERR_SUCCESS)
    return false;
  // The acknowledgement may come before this lock is taken. Its id then is already in the set, and
  // the wait returns at once.
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, milliseconds(10000), [&] { return acknowledged_.count(mid) > 0; });
}

bool TestClient::WaitFor(const std::function<bool(const std::vector<Message>&)>& done,
                         milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The condition runs with mutex_ held, so it should look only at the list it is given and not
  // call this client's locking methods.
  return changed_.wait_for(lock, timeout, [&] { return done(messages_); });
}

std::vector<Message> TestClient::Messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::optional<Message> TestClient::Last(const std::string& topic) const {
  std::lock_guard lock(mutex_);
  // Searched from the end, so the newest message on the topic wins over earlier ones.
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
    if (it->topic == topic) return *it;
  }
  return std::nullopt;
}

void TestClient::Clear() {
  std::lock_guard lock(mutex_);
  messages_.clear();
}

TestRelay::TestRelay(int target_port, milliseconds delay)
    : target_port_(target_port), delay_(delay) {
  // Both ends are non-blocking: Run can read until the pipe is empty, and a control call that
  // holds the mutex never hangs on a full pipe.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
  port_ = FreePort();
  Listen();
  thread_ = std::thread([this] { Run(); });
}

TestRelay::~TestRelay() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  [[maybe_unused]] const ssize_t n = ::write(wake_[1], "x", 1);
  // Joined before anything is closed, as Run still uses the sockets and the pipe. Cut also writes
  // to the pipe, so its ends are closed last.
  thread_.join();
  Cut();
  for (const int fd : silent_) ::close(fd);
  for (const int fd : fillers_) ::close(fd);
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void TestRelay::Listen() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("relay cannot listen");
  }
  listen_fd_ = fd;
}

void TestRelay::Cut() {
  std::lock_guard lock(mutex_);
  for (const auto& [a, b] : pairs_) {
    ::close(a);
    ::close(b);
  }
  pairs_.clear();
  // Waiting bytes name their target by descriptor, and the kernel may give a closed number to a
  // new socket, so they go together with the pairs.
  pending_.clear();
  cut_ = true;
  [[maybe_unused]] const ssize_t n = ::write(wake_[1], "x", 1);
}

// Nothing is closed here: existing connections stay open but are no longer read, and new ones are
// accepted and then left without an answer.
void TestRelay::Stall() {
  std::lock_guard lock(mutex_);
  stalled_ = true;
  [[maybe_unused]] const ssize_t n = ::write(wake_[1], "x", 1);
}

// Goes further than Stall, in that new clients do not even get their TCP connection. Run leaves
// the listening socket alone as long as fillers_ holds anything.
void TestRelay::Blackhole() {
  std::lock_guard lock(mutex_);
  stalled_ = true;
  // A queue of none, taken by the first filler (non-blocking: one the queue does not take
  // waits in its retries, as the clients will).
  ::listen(listen_fd_, 0);
  for (int i = 0; i < 2; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers_.push_back(fd);
  }
  [[maybe_unused]] const ssize_t n = ::write(wake_[1], "x", 1);
}

void TestRelay::Restore() {
  std::lock_guard lock(mutex_);
  if (!fillers_.empty()) {
    for (const int fd : fillers_) ::close(fd);
    fillers_.clear();
    ::listen(listen_fd_, 16);
  }
  // Connections from the time of the stall are closed, not resumed, so clients have to connect
  // anew. After a plain Cut the pairs are already gone and only the flag needs resetting.
  if (stalled_) {
    for (const auto& [a, b] : pairs_) {
      ::close(a);
      ::close(b);
    }
    pairs_.clear();
    pending_.clear();
    for (const int fd : silent_) ::close(fd);
    silent_.clear();
  }
  cut_ = false;
  stalled_ = false;
  [[maybe_unused]] const ssize_t n = ::write(wake_[1], "x", 1);
}

std::string TestRelay::Url(std::string_view prefix) const {
  return "mqtt://127.0.0.1:" + std::to_string(port_) + "/" + std::string(prefix);
}

void TestRelay::Run() {
  for (;;) {
    // Rebuilt on every round, because the control calls change the sockets in between. The mutex
    // is free during poll so that they can get in, and their byte in the pipe ends the wait.
    std::vector<pollfd> fds;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      fds.push_back({wake_[0], POLLIN, 0});
      // Blackholed: the queue stays full, so that the kernel answers no handshake.
      if (fillers_.empty()) fds.push_back({listen_fd_, POLLIN, 0});
      for (const auto& [a, b] : pairs_) {
        // Sockets that are not going to be read must not be polled, or their unread data would
        // make poll return at once, over and over.
        if (stalled_) break;
        fds.push_back({a, POLLIN, 0});
        fds.push_back({b, POLLIN, 0});
      }
    }
    int wait_ms = 1000;
    {
      std::lock_guard lock(mutex_);
      if (!pending_.empty()) {
        // The cast drops fractions, so one is added to avoid waking just too early: 30.4 ms left
        // gives 31. Something overdue gives 0, and 1000 is the ceiling.
        wait_ms = static_cast<int>(std::clamp<long>(
            std::chrono::duration_cast<milliseconds>(pending_.front().due -
                                                     std::chrono::steady_clock::now())
                    .count() +
                1,
            0, 1000));
      }
    }
    ::poll(fds.data(), fds.size(), wait_ms);
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // The front is always the next one due, since every entry gets its arrival time plus the same
    // delay_.
    while (!pending_.empty() && pending_.front().due <= now) {
      const Pending& due = pending_.front();
      [[maybe_unused]] const ssize_t n =
          ::send(due.to, due.bytes.data(), due.bytes.size(), MSG_NOSIGNAL);
      pending_.erase(pending_.begin());
    }
    char drain[64];
    while (::read(wake_[0], drain, sizeof drain) > 0) {
    }
    // The list dates from before the poll. A descriptor that Cut or Restore has closed meanwhile
    // is looked up in pairs_ below and passed over if it is in none.
    for (const pollfd& p : fds) {
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (p.fd == listen_fd_) {
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        if (cut_) {  // the port stays ours; whoever comes is dropped at once
          ::close(client);
          continue;
        }
        if (stalled_) {
          // Kept open so that the client sees a connection that never answers; Restore or the
          // destructor closes it.
          silent_.push_back(client);
          continue;
        }
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(target_port_));
        if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
          ::close(server);
          ::close(client);
          continue;
        }
        // Passed on as it comes, as a network would: no coalescing of our own.
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        pairs_.emplace_back(client, server);
        continue;
      }
      if (stalled_) continue;
      for (auto it = pairs_.begin(); it != pairs_.end(); ++it) {
        if (p.fd != it->first && p.fd != it->second) continue;
        const int to = p.fd == it->first ? it->second : it->first;
        char buffer[16384];
        const ssize_t got = ::read(p.fd, buffer, sizeof buffer);
        bool ok = got > 0;
        // With a delay the chunk is only queued here and sent in a later round, once it is due.
        if (ok && delay_.count() > 0) {
          pending_.push_back(
              {now + delay_, to, std::string(buffer, static_cast<std::size_t>(got))});
          break;
        }
        // A send may take only part of the data, so it is repeated from where it stopped until all
        // has gone or an error ends the pair.
        for (ssize_t sent = 0; ok && sent < got;) {
          const ssize_t n =
              ::send(to, buffer + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
          ok = n > 0;
          if (ok) sent += n;
        }
        // End of stream, a read error or a failed send closes both sides, and bytes still waiting
        // for either are dropped with them.
        if (!ok) {
          std::erase_if(pending_,
                        [&](const Pending& x) { return x.to == it->first || x.to == it->second; });
          ::close(it->first);
          ::close(it->second);
          // This invalidates the iterator, so the loop has to be left right after it.
          pairs_.erase(it);
        }
        break;
      }
    }
  }
}

// The condition is checked before the clock, so one that already holds returns without a sleep,
// and it is tried at least once whatever the timeout. It runs on the caller's thread, about every
// 10 ms.
bool Eventually(const std::function<bool()>& done, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

}  // namespace dralvo::testing
