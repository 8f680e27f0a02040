#include "broker/mqtt_client.h"

#include <mosquitto.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/posix.h"
#include "protocol/text.h"

namespace dralvo::broker {
namespace {

// Where the system's CA certificates live on Debian, for mqtts:// without a CA file.
constexpr const char* kSystemCaPath = "/etc/ssl/certs";

// A library's text as a message continues it: a lower-case first letter, no full stop, and
// escaped, as it may quote what the broker or the network sent.
std::string Lowered(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  while (!text.empty() && (text.back() == '.' || text.back() == '\n')) text.pop_back();
  return Printable(text);
}

std::string ConnackReason(int code) {
  switch (code) {
    case 1: return "unacceptable protocol version";
    case 2: return "client id rejected";
    case 3: return "broker unavailable";
    case 4: return "bad user name or password";
    case 5: return "not authorised";
    default: return "refused (code " + std::to_string(code) + ")";
  }
}

}  // namespace

void InitMosquittoLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

MqttClient::MqttClient(ClientOptions options, Callbacks callbacks)
    : options_(std::move(options)), callbacks_(std::move(callbacks)) {
  InitMosquittoLibrary();
  // mosquitto_new sets SIGPIPE to be ignored for the whole process; the program's own
  // choice stands instead (the network thread blocks it, see Start).
  struct sigaction pipe_action {};
  ::sigaction(SIGPIPE, nullptr, &pipe_action);
  mosq_ = mosquitto_new(nullptr, true, this);
  ::sigaction(SIGPIPE, &pipe_action, nullptr);
  if (mosq_ == nullptr) throw BrokerConfigError("cannot set up an MQTT client: out of memory");
  // Publishing from the loop's thread while ours runs mosquitto_loop.
  mosquitto_threaded_set(mosq_, true);
  mosquitto_connect_callback_set(mosq_, &MqttClient::OnConnect);
  mosquitto_disconnect_callback_set(mosq_, &MqttClient::OnDisconnect);
  mosquitto_message_callback_set(mosq_, &MqttClient::OnMessage);
  mosquitto_publish_callback_set(mosq_, &MqttClient::OnPublish);
  mosquitto_log_callback_set(mosq_, &MqttClient::OnLog);

  const BrokerAuth& auth = options_.auth;
  if (auth.user) {
    const char* password = auth.password ? auth.password->c_str() : nullptr;
    if (mosquitto_username_pw_set(mosq_, auth.user->c_str(), password) != MOSQ_ERR_SUCCESS) {
      mosquitto_destroy(mosq_);
      throw BrokerConfigError("the broker user name is not valid UTF-8 or too long");
    }
  }
  if (options_.url.tls) {
    const char* cafile = auth.cafile ? auth.cafile->c_str() : nullptr;
    const char* capath = auth.cafile ? nullptr : kSystemCaPath;
    const int rc = mosquitto_tls_set(mosq_, cafile, capath, nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      mosquitto_destroy(mosq_);
      throw BrokerConfigError(auth.cafile ? "cannot use CA file '" + Printable(*auth.cafile) +
                                                "' for TLS: " + Lowered(mosquitto_strerror(rc))
                                          : "cannot set up TLS with the system's CA "
                                            "certificates in " +
                                                std::string(kSystemCaPath));
    }
  }
  if (options_.will) {
    const auto& [topic, payload] = *options_.will;
    mosquitto_will_set(mosq_, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                       true);
  }
}

MqttClient::~MqttClient() {
  Stop();
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

void MqttClient::Start() {
  if (thread_.joinable()) return;
  // The network thread takes no signal: the program's handlers run on its own thread, and
  // a write to a broker that went away fails with EPIPE instead of raising SIGPIPE.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  thread_ = std::thread([this] { Run(); });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void MqttClient::Stop() {
  if (!thread_.joinable()) return;
  std::unique_lock lock(mutex_);
  // What must arrive (a last status) is acknowledged first: once we disconnect, the library
  // drops the connection at the next acknowledgement it reads, and what it still had to
  // write with it.
  wake_.wait_for(lock, std::chrono::seconds(2),
                 [this] { return unacknowledged_.empty() || !connected_; });
  stopping_ = true;
  wake_.notify_all();
  lock.unlock();
  // The network thread writes the goodbye out before it ends.
  mosquitto_disconnect(mosq_);
  lock.lock();
  if (wake_.wait_for(lock, std::chrono::seconds(3), [this] { return finished_; })) {
    lock.unlock();
    thread_.join();
  } else {
    // Stuck in a name lookup or a connect: the process is ending, leave it be (and the
    // client with it, which the thread still uses).
    lock.unlock();
    thread_.detach();
    mosq_ = nullptr;
  }
}

bool MqttClient::Connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

bool MqttClient::Publish(const std::string& topic, std::string_view payload, bool retain, int qos) {
  if (!Connected()) return false;
  int mid = 0;
  if (mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                        payload.data(), qos, retain) != MOSQ_ERR_SUCCESS) {
    return false;
  }
  if (qos > 0) {
    std::lock_guard lock(mutex_);
    unacknowledged_.push_back(mid);
  }
  return true;
}

bool MqttClient::Subscribe(const std::vector<std::string>& topics) {
  std::vector<char*> names;
  for (const std::string& topic : topics) names.push_back(const_cast<char*>(topic.c_str()));
  return mosquitto_subscribe_multiple(mosq_, nullptr, static_cast<int>(names.size()), names.data(),
                                      0, 0, nullptr) == MOSQ_ERR_SUCCESS;
}

void MqttClient::OnConnect(mosquitto*, void* self, int rc) {
  auto* client = static_cast<MqttClient*>(self);
  if (rc != 0) {
    client->ReportFailure(MOSQ_ERR_CONN_REFUSED, rc);
    return;
  }
  LinkEvent event = LinkEvent::kConnected;
  {
    std::lock_guard lock(client->mutex_);
    client->connected_ = true;
    if (client->ever_connected_ || client->trouble_) event = LinkEvent::kBack;
    client->ever_connected_ = true;
    client->trouble_ = false;
    client->reported_.clear();
    client->backoff_s_ = 1;
  }
  client->Link(event, {});
  if (client->callbacks_.connected) client->callbacks_.connected();
}

void MqttClient::OnDisconnect(mosquitto*, void* self, int) {
  auto* client = static_cast<MqttClient*>(self);
  bool was_connected = false;
  {
    std::lock_guard lock(client->mutex_);
    was_connected = client->connected_;
    client->connected_ = false;
  }
  if (was_connected && client->callbacks_.disconnected) client->callbacks_.disconnected();
}

void MqttClient::OnPublish(mosquitto*, void* self, int mid) {
  auto* client = static_cast<MqttClient*>(self);
  std::lock_guard lock(client->mutex_);
  std::erase(client->unacknowledged_, mid);
  client->wake_.notify_all();
}

void MqttClient::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
  auto* client = static_cast<MqttClient*>(self);
  if (!client->callbacks_.message || message->topic == nullptr) return;
  const std::string_view payload(static_cast<const char*>(message->payload),
                                 message->payload == nullptr ? 0 : message->payloadlen);
  client->callbacks_.message(message->topic, payload, message->retain);
}

void MqttClient::OnLog(mosquitto*, void* self, int level, const char* text) {
  if (level != MOSQ_LOG_ERR || text == nullptr) return;
  auto* client = static_cast<MqttClient*>(self);
  std::lock_guard lock(client->mutex_);
  client->last_library_error_ = text;
}

std::string MqttClient::Reason(int rc, int err) {
  switch (rc) {
    case MOSQ_ERR_ERRNO: return ErrnoText(err);
    case MOSQ_ERR_EAI: return "cannot look up the host name";
    case MOSQ_ERR_CONN_LOST: return "connection lost";
    case MOSQ_ERR_KEEPALIVE: return "no answer within the keep-alive time";
    case MOSQ_ERR_CONN_REFUSED: return ConnackReason(err);
    case MOSQ_ERR_TLS: {
      std::lock_guard lock(mutex_);
      std::string detail = last_library_error_;
      last_library_error_.clear();
      // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed"
      if (const std::size_t colon = detail.rfind(':'); colon != std::string::npos) {
        detail = detail.substr(colon + 1);
      }
      return detail.empty() ? "TLS failed" : "TLS failed: " + Lowered(detail);
    }
    default: return Lowered(mosquitto_strerror(rc));
  }
}

void MqttClient::ReportFailure(int rc, int err) {
  const std::string reason = Reason(rc, err);
  {
    std::lock_guard lock(mutex_);
    trouble_ = true;
    if (std::find(reported_.begin(), reported_.end(), reason) != reported_.end()) return;
    reported_.push_back(reason);
  }
  Link(rc == MOSQ_ERR_CONN_REFUSED ? LinkEvent::kRefused : LinkEvent::kUnreachable, reason);
}

void MqttClient::Link(LinkEvent event, const std::string& text) {
  if (callbacks_.link) callbacks_.link(event, text);
}

bool MqttClient::WaitBackoff() {
  std::unique_lock lock(mutex_);
  const int seconds = backoff_s_;
  backoff_s_ = std::min(backoff_s_ * 2, kMaxBackoffS);
  return !wake_.wait_for(lock, std::chrono::seconds(seconds), [this] { return stopping_; });
}

void MqttClient::Run() {
  // libmosquitto's own thread (mosquitto_loop_start) ends for good after a TLS, protocol or
  // name-lookup error; this one retries after every error, with back-off.
  const BrokerUrl& url = options_.url;
  int rc = mosquitto_connect_async(mosq_, url.host.c_str(), url.port, options_.keepalive_s);
  int err = errno;
  bool have_socket = rc == MOSQ_ERR_SUCCESS;
  if (!have_socket) ReportFailure(rc, err);
  const auto stopping = [this] {
    std::lock_guard lock(mutex_);
    return stopping_;
  };
  for (;;) {
    if (have_socket) {
      bool connected_this_round = false;
      do {
        rc = mosquitto_loop(mosq_, 1000, 1);
        err = errno;
        connected_this_round = connected_this_round || Connected();
      } while (rc == MOSQ_ERR_SUCCESS && !stopping());
      if (stopping()) break;
      if (connected_this_round && rc != MOSQ_ERR_CONN_REFUSED) {
        const std::string reason = Reason(rc, err);
        {
          std::lock_guard lock(mutex_);
          trouble_ = true;
          reported_.assign(1, reason);
        }
        Link(LinkEvent::kLost, reason);
      } else if (rc != MOSQ_ERR_CONN_REFUSED) {  // a refusal was said in OnConnect
        ReportFailure(rc, err);
      }
    }
    if (!WaitBackoff()) break;
    rc = mosquitto_reconnect_async(mosq_);
    err = errno;
    have_socket = rc == MOSQ_ERR_SUCCESS;
    if (!have_socket) ReportFailure(rc, err);
  }
  // Write out what Stop queued (the goodbye, a last status) before the thread ends.
  for (int i = 0; i < 20 && mosquitto_socket(mosq_) >= 0; ++i) {
    if (mosquitto_loop(mosq_, 100, 1) != MOSQ_ERR_SUCCESS) break;
  }
  std::lock_guard lock(mutex_);
  finished_ = true;
  wake_.notify_all();
}

}  // namespace dralvo::broker
