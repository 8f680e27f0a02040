#include "broker/mqtt_client.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/posix.h"
#include "base/signals.h"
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

// The broker's reason for refusing us, from an MQTT 3.1.1 return code or an MQTT 5 reason
// code alike.
std::string ConnackReason(int code) {
  switch (code) {
    case 1:
    case MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION: return "unacceptable protocol version";
    case 2:
    case MQTT_RC_CLIENTID_NOT_VALID: return "client id rejected";
    case 3:
    case MQTT_RC_SERVER_UNAVAILABLE: return "broker unavailable";
    case 4:
    case MQTT_RC_BAD_USERNAME_OR_PASSWORD: return "bad user name or password";
    case 5:
    case MQTT_RC_NOT_AUTHORIZED: return "not authorised";
    default: return Lowered(mosquitto_reason_string(code)) + " (code " + std::to_string(code) + ")";
  }
}

// The broker's reason for refusing a message it was sent.
std::string PublishReason(int code) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned>(code) & 0xffu);
  std::string words;
  switch (code) {
    case MQTT_RC_NOT_AUTHORIZED: words = "not authorised"; break;
    case MQTT_RC_QUOTA_EXCEEDED: words = "quota exceeded"; break;
    case MQTT_RC_TOPIC_NAME_INVALID: words = "topic name not valid"; break;
    case MQTT_RC_PACKET_TOO_LARGE: words = "message too large"; break;
    default: words = Lowered(mosquitto_reason_string(code)); break;
  }
  return words + " (reason " + hex + ")";
}

// Not a code of libmosquitto's: our own end of an attempt that got no answer.
constexpr int kErrConnectTimeout = 1000;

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
  // A session to take up again needs an id of its own; without one, each connection starts
  // afresh.
  const bool fresh = options_.client_id.empty();
  mosq_ = mosquitto_new(fresh ? nullptr : options_.client_id.c_str(), fresh, this);
  ::sigaction(SIGPIPE, &pipe_action, nullptr);
  if (mosq_ == nullptr) throw BrokerConfigError("cannot set up an MQTT client: out of memory");
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  // Publishing from the loop's thread while ours runs mosquitto_loop.
  mosquitto_threaded_set(mosq_, true);
  mosquitto_connect_callback_set(mosq_, &MqttClient::OnConnect);
  mosquitto_disconnect_callback_set(mosq_, &MqttClient::OnDisconnect);
  mosquitto_message_callback_set(mosq_, &MqttClient::OnMessage);
  // The v5 form: a broker's refusal of a message comes with its reason code.
  mosquitto_publish_v5_callback_set(mosq_, &MqttClient::OnPublish);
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
    mosquitto_property* properties = nullptr;
    if (options_.will_delay_s > 0) {
      mosquitto_property_add_int32(&properties, MQTT_PROP_WILL_DELAY_INTERVAL,
                                   static_cast<std::uint32_t>(options_.will_delay_s));
    }
    // The library keeps the properties when it takes the will.
    if (mosquitto_will_set_v5(mosq_, topic.c_str(), static_cast<int>(payload.size()),
                              payload.data(), 1, true, properties) != MOSQ_ERR_SUCCESS) {
      mosquitto_property_free_all(&properties);
      mosquitto_destroy(mosq_);
      throw BrokerConfigError("cannot set the last will on " + Printable(topic));
    }
  }
}

MqttClient::~MqttClient() {
  Stop();
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

void MqttClient::Start() {
  if (thread_.joinable()) return;
  // The network thread takes no signal but its own faults: the program's handlers run on
  // its own thread, and a write to a broker that went away fails with EPIPE instead of
  // raising SIGPIPE.
  const sigset_t all = signals::AllButCrashSignals();
  sigset_t before;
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

bool MqttClient::Publish(const std::string& topic, std::string_view payload, bool retain, int qos,
                         int* mid_out) {
  // Held until the id is noted: the broker's confirmation may come back before that.
  std::lock_guard publishing(publish_mutex_);
  if (!Connected()) return false;
  int mid = 0;
  const int rc = mosquitto_publish_v5(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                      payload.data(), qos, retain, nullptr);
  // A QoS 1 message that found the connection just gone is queued all the same: the library
  // sends it on the next one.
  if (rc != MOSQ_ERR_SUCCESS && !(qos > 0 && rc == MOSQ_ERR_NO_CONN)) return false;
  if (qos > 0) {
    std::lock_guard lock(mutex_);
    unacknowledged_.emplace_back(mid, topic);
  }
  if (mid_out != nullptr) *mid_out = mid;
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
  if (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION && client->mqtt5_) {
    // A broker that speaks only MQTT 3.1.1: again at once in that.
    client->mqtt5_ = false;
    mosquitto_int_option(client->mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    std::lock_guard lock(client->mutex_);
    client->retry_now_ = true;
    return;
  }
  if (rc != 0) {
    {
      std::lock_guard lock(client->mutex_);
      client->refused_ = true;
    }
    client->ReportFailure(MOSQ_ERR_CONN_REFUSED, rc);
    return;
  }
  // Handed on by Run once the library has sent again what waited for confirmation: what the
  // callbacks publish goes after it.
  std::lock_guard lock(client->mutex_);
  client->accepted_ = true;
}

bool MqttClient::HandOnAcceptance() {
  LinkEvent event = LinkEvent::kConnected;
  {
    std::lock_guard lock(mutex_);
    if (!accepted_) return false;
    accepted_ = false;
    connected_ = true;
    if (ever_connected_ || trouble_) event = LinkEvent::kBack;
    ever_connected_ = true;
    trouble_ = false;
    reported_.clear();
    backoff_s_ = 1;
  }
  Link(event, {});
  if (callbacks_.connected) callbacks_.connected();
  return true;
}

void MqttClient::OnDisconnect(mosquitto*, void* self, int) {
  auto* client = static_cast<MqttClient*>(self);
  bool was_connected = false;
  {
    std::lock_guard lock(client->mutex_);
    was_connected = client->connected_;
    client->connected_ = false;
    client->accepted_ = false;
    // A Stop waiting for confirmations waits no longer: none can come now.
    client->wake_.notify_all();
  }
  if (was_connected && client->callbacks_.disconnected) client->callbacks_.disconnected();
}

void MqttClient::OnPublish(mosquitto*, void* self, int mid, int reason_code,
                           const mosquitto_property*) {
  auto* client = static_cast<MqttClient*>(self);
  std::string topic;
  {
    std::lock_guard publishing(client->publish_mutex_);
    std::lock_guard lock(client->mutex_);
    // QoS 0 messages are "published" too, once written; only ours waiting count.
    auto& waiting = client->unacknowledged_;
    const auto it = std::find_if(waiting.begin(), waiting.end(),
                                 [mid](const auto& entry) { return entry.first == mid; });
    if (it == waiting.end()) return;
    topic = std::move(it->second);
    waiting.erase(it);
    client->wake_.notify_all();
  }
  // MQTT 3.1.1 has no refusal: a broker that may not take a message confirms it all the same.
  if (reason_code >= 0x80) {
    if (client->callbacks_.refused) {
      client->callbacks_.refused(mid, topic, PublishReason(reason_code));
    }
    return;
  }
  if (client->callbacks_.confirmed) client->callbacks_.confirmed(mid);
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
    case kErrConnectTimeout:
      return "no answer to the connection within " + std::to_string(kConnectTimeoutS) + " s";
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
  // From the attempt's start: an attempt that waited out its timeout does not add it to the
  // back-off, so the attempts stay at most kMaxBackoffS apart.
  return !wake_.wait_until(lock, backoff_from_ + std::chrono::seconds(seconds),
                           [this] { return stopping_; });
}

void MqttClient::WatchConnect() {
  std::unique_lock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kConnectTimeoutS);
  if (wake_.wait_until(lock, deadline, [this] { return !connecting_ || stopping_; }) &&
      !connecting_) {
    return;
  }
  connect_timed_out_ = !stopping_;
  // libmosquitto's connect is the kernel's blocking one, on the socket the library holds
  // from before it connects: a shutdown ends the handshake at once. Only a socket still in
  // its handshake: one that just connected is the library's to use.
  while (connecting_) {
    const int fd = mosquitto_socket(mosq_);
    tcp_info info{};
    socklen_t size = sizeof info;
    if (fd >= 0 && ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
        info.tcpi_state == TCP_SYN_SENT) {
      ::shutdown(fd, SHUT_RDWR);
    }
    wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return !connecting_; });
  }
}

int MqttClient::Connect() {
  // The session's expiry goes with every CONNECT; the library takes a copy.
  mosquitto_property* properties = nullptr;
  if (mqtt5_ && options_.session_expiry_s > 0) {
    mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                 static_cast<std::uint32_t>(options_.session_expiry_s));
  }
  const BrokerUrl& url = options_.url;
  {
    std::lock_guard lock(mutex_);
    backoff_from_ = std::chrono::steady_clock::now();
    connecting_ = true;
    connect_timed_out_ = false;
  }
  // A name lookup may still wait longer on this thread of ours; Stop does not wait for it.
  std::thread watch([this] { WatchConnect(); });
  int rc = mosquitto_connect_bind_v5(mosq_, url.host.c_str(), url.port, options_.keepalive_s,
                                     nullptr, properties);
  const int err = errno;
  {
    std::lock_guard lock(mutex_);
    connecting_ = false;
    if (connect_timed_out_ && rc != MOSQ_ERR_SUCCESS) rc = kErrConnectTimeout;
    wake_.notify_all();
  }
  watch.join();
  mosquitto_property_free_all(&properties);
  errno = err;
  return rc;
}

void MqttClient::Run() {
  // libmosquitto's own thread (mosquitto_loop_start) ends for good after a TLS, protocol or
  // name-lookup error; this one retries after every error, with back-off.
  const auto stopping = [this] {
    std::lock_guard lock(mutex_);
    return stopping_;
  };
  // The library shortens the wait to the next keep-alive ping; a publish or a stop wakes it.
  const int wait_ms = options_.keepalive_s * 1000;
  for (bool first = true;; first = false) {
    if (!first) {
      bool now = false;
      {
        std::lock_guard lock(mutex_);
        now = retry_now_;
        retry_now_ = false;
      }
      if (stopping() || (!now && !WaitBackoff())) break;
    }
    {
      std::lock_guard lock(mutex_);
      refused_ = false;
    }
    int rc = Connect();
    int err = errno;
    if (rc != MOSQ_ERR_SUCCESS) {
      ReportFailure(rc, err);
      continue;
    }
    bool connected_this_round = false;
    do {
      rc = mosquitto_loop(mosq_, wait_ms, 1);
      err = errno;
      connected_this_round = HandOnAcceptance() || connected_this_round;
    } while (rc == MOSQ_ERR_SUCCESS && !stopping());
    if (stopping()) break;
    bool said = false;  // a refusal was said in OnConnect; a change of protocol is not news
    {
      std::lock_guard lock(mutex_);
      said = refused_ || retry_now_;
    }
    if (said) continue;
    if (connected_this_round) {
      const std::string reason = Reason(rc, err);
      {
        std::lock_guard lock(mutex_);
        backoff_from_ = std::chrono::steady_clock::now();
        trouble_ = true;
        reported_.assign(1, reason);
      }
      Link(LinkEvent::kLost, reason);
    } else {
      ReportFailure(rc, err);
    }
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
