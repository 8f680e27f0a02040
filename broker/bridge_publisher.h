// The bridge's side of the broker: every frame published under the prefix (dralvo-bridge(1)
// lists the topics), the retained state kept current, and the status. Called from the
// framing loop, it never waits for the broker.
//
// Nothing is lost without being counted: every message goes at QoS 1, and a frame counts as
// delivered once the broker has confirmed it. Up to kInFlight frames at a time are handed to
// the connection; those the broker has not confirmed when a connection dies are sent again,
// first, on the next one. Frames beyond them wait in a backlog of kBacklog, whose oldest are
// dropped (counted, and told when the broker is back) when it is full. The retained last
// frames are published again on every new connection.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "broker/bridge_options.h"
#include "broker/alarm_topics.h"
#include "broker/bridge_description.h"
#include "broker/ha_discovery.h"
#include "broker/mqtt_client.h"
#include "broker/topics.h"
#include "core/bridge_loop.h"
#include "core/farm_state.h"
#include "devices/frame_source.h"
#include "protocol/frame.h"

namespace dralvo::broker {

class BridgePublisher final : public BridgeOutlet {
 public:
  // `note` gets one line for each connection, loss and return; it is called on the
  // network thread. `discovery`: Home Assistant's configurations published, or removed.
  // `will_delay_s`: how long after it lost a bridge that did not stop the broker publishes
  // its last will, at most kSessionExpiryS.
  BridgePublisher(BrokerUrl url, BrokerAuth auth, std::function<void(const std::string&)> note,
                  DiscoverySettings discovery = {}, int will_delay_s = kDefaultWillDelayS);
  ~BridgePublisher() override;
  BridgePublisher(const BridgePublisher&) = delete;
  BridgePublisher& operator=(const BridgePublisher&) = delete;

  // Who this bridge is, for its description on PREFIX/bridge, published retained on every
  // connection from then on; before Start. On a connection after the first, a description
  // of another bridge found there means two bridges take turns on the prefix: told once, and
  // said in the description ("shared").
  void Describe(BridgeIdentity identity);
  void Start();  // connects in the background
  // Publishes the status "offline" (a clean stop sends no last will), waits a moment for
  // the broker to confirm what it has not yet, and disconnects.
  void Stop();

  // A frame decoded once, by the loop.
  void PublishFrame(const Frame& frame) override;
  // The same for one not decoded yet (tests, tools).
  void PublishFrame(const ReceivedFrame& frame) {
    PublishFrame(DecodeFrame(frame.bytes, frame.arrival_ms));
  }
  // online or serial-lost, retained; sent again on every reconnect.
  void SetStatus(std::string_view status);
  void SetLineUp(bool up) override { SetStatus(up ? kStatusOnline : kStatusSerialLost); }
  // The screen for the browser page (core/screen_stream.h): the whole screen retained, or
  // its changes live at QoS 1. Only the newest whole screen counts: changes that find no
  // connection are not kept, and the reconnect sends the whole screen as it then is.
  void PublishScreen(ScreenUpdate update) override;

  // The watch's news (broker/alarm_topics.h): the active alarms, retained and sent again on
  // every reconnect; each alarm raised or cleared, kept while the broker is away as frames
  // are; and a slot's stale flag: its JSON is sent again when it turns stale, and carries
  // the flag false again with the next frame, which is what ends it.
  void PublishAlarms(const std::vector<AlarmEntry>& alarms) override;
  void PublishAlarmEvent(const AlarmEvent& event);
  void PublishAlarmEvent(const FarmEvent& event) override {
    if (const std::optional<AlarmEvent> alarm = AlarmEventOf(event)) PublishAlarmEvent(*alarm);
  }
  void SetStale(int slot, bool stale) override;

  // The acknowledgements and shelvings that came on PREFIX/ack and PREFIX/shelve (live
  // ones only: a retained request would be taken again at every connection), checked; a
  // bad message is told once until a good one comes on its topic. At most kMaxRequests
  // wait; more are dropped.
  std::vector<AlarmRequest> TakeRequests() override;
  int RequestFd() override { return request_fd_; }
  static constexpr std::size_t kMaxRequests = 64;

  // The farm's past (--history), retained and sent again on every reconnect: a slot's last
  // day on PREFIX/history/N and week on PREFIX/history/N/week, the last events on
  // PREFIX/journal (broker/topics.h).
  void PublishDay(int slot, std::string payload) override;
  void PublishWeek(int slot, std::string payload) override;
  void PublishJournal(std::string payload) override;

  // Frames handed to the connection and not confirmed yet, at most.
  static constexpr std::size_t kInFlight = 32;
  // Frames kept beyond those while the broker is away or slow; then the oldest are dropped.
  static constexpr std::size_t kBacklog = 64;
  // A dead connection is noticed after at most twice this without a word from the broker.
  static constexpr int kKeepAliveS = 5;
  // A bridge that vanished (killed, its machine gone) is "offline" the will delay
  // (kDefaultWillDelayS, --will-delay) after the broker noticed; one back within it is
  // not. The session outlives a loss as long as the longest will delay.
  static constexpr int kSessionExpiryS = 60;
  static_assert(kMaxWillDelayS <= kSessionExpiryS);

  struct Counts {
    std::uint64_t frames = 0;       // handed to PublishFrame
    std::uint64_t late = 0;         // waited in the backlog, or sent again after a loss
    std::uint64_t dropped = 0;      // never sent: the backlog was full, or the bridge stopped
    std::uint64_t unconfirmed = 0;  // sent, but not confirmed by the broker when it stopped
    std::uint64_t refused = 0;      // answered by the broker with a refusal (told once a topic)
  };
  Counts counts() const;
  bool Connected() const { return client_.Connected(); }

 private:
  void OnConnected();
  void OnConfirmed(int mid);
  void OnRefused(int mid, const std::string& topic, const std::string& reason);
  void OnMessage(std::string_view topic, std::string_view payload, bool retained);
  // Hands frames from the backlog to the connection while there is room; with mutex_ held.
  void Drain();
  // Publishes the retained messages of a slot (last frame, JSON), or a frame's live ones
  // (the frame topic, the log); false when there is no connection.
  bool SendRetained(const Frame& frame, int slot);
  bool SendLive(const Frame& frame, std::uint64_t sequence, bool counted_late);

  Topics topics_;
  HomeAssistantDiscovery discovery_;
  std::string where_;
  std::function<void(const std::string&)> note_;

  mutable std::mutex mutex_;  // the state below, and the order of what is published
  struct Waiting {
    Frame frame;
    bool waited;  // not sent at once when it came: late when it goes
    std::uint64_t sequence;  // its number in this run (topics.h)
  };
  std::deque<Waiting> backlog_;
  // The message ids of frames handed over and not confirmed, and whether each is counted late
  // already (it waited, or went again after a reconnect): a frame is counted late once.
  std::map<int, bool> in_flight_;
  std::array<std::optional<Frame>, kSlots> last_;
  std::array<std::uint64_t, kSlots> last_sequence_{};  // each of last_'s number
  std::array<bool, kSlots> stored_{};  // last_ published retained on this connection
  std::array<bool, kSlots> stale_{};
  std::string alarms_json_ = "[]";
  std::deque<std::string> alarm_events_;  // not sent yet
  std::uint64_t alarm_events_dropped_ = 0;  // beyond kBacklog since the last connection
  std::string status_{kStatusOnline};
  std::optional<std::string> screen_;
  std::array<std::optional<std::string>, kSlots> days_, weeks_;
  std::optional<std::string> journal_;
  bool connected_once_ = false;
  std::optional<BridgeIdentity> identity_;
  bool shared_ = false;  // another bridge seen on the prefix, and told
  int connections_ = 0;
  std::uint64_t dropped_since_back_ = 0;
  std::set<std::string> refused_topics_;  // each told once
  Counts counts_;
  int request_fd_ = -1;  // an eventfd, readable while requests_ holds some
  std::vector<AlarmRequest> requests_;
  bool ack_refusal_told_ = false;
  bool shelve_refusal_told_ = false;

  MqttClient client_;  // last: its callbacks use everything above
};

}  // namespace dralvo::broker
