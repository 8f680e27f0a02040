// One connection to an MQTT broker through libmosquitto, kept up on a network thread of its
// own: connecting, reconnecting with back-off after any failure, and saying so once each
// time. Publishing never waits for the network; what arrives is handed to callbacks on the
// network thread. MQTT 5, and MQTT 3.1.1 with a broker that knows no other (without the
// will delay and the session expiry, which 3.1.1 lacks). Nagle's algorithm is off: a frame
// is a few small messages, and none of them waits for the one before to be acknowledged.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "broker/broker_auth.h"
#include "broker/broker_url.h"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;
typedef struct mqtt5__property mosquitto_property;

namespace dralvo::broker {

// What happened to the connection, for a note: the text names the broker and the reason.
enum class LinkEvent {
  kConnected,    // the first connection, with no trouble before it
  kUnreachable,  // an attempt failed (each reason once, until a connection works)
  kRefused,      // the broker answered and refused (bad credentials, ...); once a reason
  kLost,         // a working connection broke
  kBack,         // connected again after a loss or failed attempts
};

struct ClientOptions {
  BrokerUrl url;
  BrokerAuth auth;
  // The broker publishes this retained on our behalf when we vanish without a goodbye.
  std::optional<std::pair<std::string, std::string>> will;  // topic, payload
  // With nothing from the broker for this long we ping it, and after twice this long the
  // connection counts as dead; the broker gives us up after one and a half times it.
  int keepalive_s = 30;
  // A session that outlives a short loss: with a client id, each connection takes up the
  // session the last one left (the broker keeps it session_expiry_s after a loss), and the
  // broker waits will_delay_s before it publishes the will, which a connection back in time
  // cancels. Without a client id, each connection is a new session.
  std::string client_id;
  int session_expiry_s = 0;
  int will_delay_s = 0;
};

class MqttClient {
 public:
  struct Callbacks {
    // Each time the broker has accepted us, once what a lost connection had not got
    // confirmed has been sent again: subscribe and publish state from here.
    std::function<void()> connected;
    std::function<void()> disconnected;
    // A message of a subscription; `retained` is true only for the stored messages a new
    // subscription brings, not for live ones.
    std::function<void(std::string_view topic, std::string_view payload, bool retained)> message;
    std::function<void(LinkEvent, const std::string& text)> link;
    // The broker has confirmed the QoS 1 message of this id (from Publish).
    std::function<void(int mid)> confirmed;
    // The broker has answered the QoS 1 message of this id, sent on `topic`, with a refusal
    // (an MQTT 5 reason code of 0x80 or more, such as 0x87 when the account may not write
    // the topic); `reason` says it in words (escaped). In place of `confirmed`.
    std::function<void(int mid, const std::string& topic, const std::string& reason)> refused;
  };

  // Sets the client up; throws BrokerConfigError for settings libmosquitto refuses (a CA
  // file it cannot use, ...). Does not connect yet.
  MqttClient(ClientOptions options, Callbacks callbacks);
  ~MqttClient();  // Stop()
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Starts the network thread, which connects and keeps the connection up.
  void Start();
  // Disconnects cleanly (the will is not sent) and ends the network thread, once the broker
  // has confirmed the QoS 1 messages (2 s at most). Waits for the thread a few seconds at
  // most: a thread stuck in a name lookup is left behind.
  void Stop();

  // Queues one message; false when there is no connection or the library refuses it.
  // Never waits for the network. QoS 0 unless `qos` says otherwise. A QoS 1 message once
  // queued is kept until the broker confirms it, over lost connections (sent again on each
  // new one, before anything newer), until Stop; `mid` gets its id.
  bool Publish(const std::string& topic, std::string_view payload, bool retain, int qos = 0,
               int* mid = nullptr);
  // Subscribes to all of `topics` in one request, so that the broker sets them up together
  // before it sends their retained messages. QoS 0.
  bool Subscribe(const std::vector<std::string>& topics);

  bool Connected() const;
  const BrokerUrl& url() const { return options_.url; }

  // The reconnect back-off: 1 s, doubled after each failure, at most this, from the start
  // of the attempt that failed (or from the loss of a connection).
  static constexpr int kMaxBackoffS = 16;
  // A connection that gets no answer (a link gone silent drops the handshake) is given up
  // after this, instead of the kernel's own two minutes of retries.
  static constexpr int kConnectTimeoutS = 5;

 private:
  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnDisconnect(mosquitto*, void* self, int rc);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);
  static void OnPublish(mosquitto*, void* self, int mid, int reason_code,
                        const mosquitto_property* properties);
  static void OnLog(mosquitto*, void* self, int level, const char* text);

  void Run();     // the network thread
  int Connect();  // one attempt, with the session's properties, given kConnectTimeoutS
  // While Connect waits: after kConnectTimeoutS, the attempt's handshake is ended.
  void WatchConnect();
  // After a pass of the library's loop: the broker's acceptance handed on to the callbacks;
  // false when there was none.
  bool HandOnAcceptance();
  // One line about a failure: `rc` from libmosquitto, `err` the errno right after it.
  void ReportFailure(int rc, int err);
  std::string Reason(int rc, int err);
  bool WaitBackoff();  // false when Stop came first
  void Link(LinkEvent event, const std::string& text);

  ClientOptions options_;
  Callbacks callbacks_;
  mosquitto* mosq_ = nullptr;
  std::thread thread_;

  std::mutex publish_mutex_;  // a Publish and the confirmation of what it queued; before mutex_
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool finished_ = false;
  bool connected_ = false;
  bool accepted_ = false;   // the broker's acceptance, not yet handed on (see Run)
  bool mqtt5_ = true;       // false once a broker refused MQTT 5; the network thread's
  bool retry_now_ = false;  // the protocol changed: the next attempt without back-off
  bool refused_ = false;    // this attempt was refused, and that said
  bool ever_connected_ = false;
  bool trouble_ = false;               // failed attempts or a loss since the last connection
  std::vector<std::string> reported_;  // reasons already said since the last connection
  std::string last_library_error_;     // the library's last error log line (TLS details)
  // QoS 1 messages the broker has not answered yet: their ids and topics.
  std::vector<std::pair<int, std::string>> unacknowledged_;
  int backoff_s_ = 1;
  std::chrono::steady_clock::time_point backoff_from_;  // the attempt's start, or the loss
  bool connecting_ = false;                             // in Connect: WatchConnect watches it
  bool connect_timed_out_ = false;  // the last Connect was ended by WatchConnect
};

// libmosquitto's global set-up, once for the process.
void InitMosquittoLibrary();

}  // namespace dralvo::broker
