// The bridge's side of the broker: every frame published under the prefix (dralvo-bridge(1)
// lists the topics), the retained state kept current, and the status. Called from the
// framing loop, it never waits for the broker: while the broker is away the newest frames
// are kept and sent when it is back, older ones dropped, and the retained last frames are
// published again then.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/ha_discovery.h"
#include "broker/mqtt_client.h"
#include "broker/topics.h"
#include "core/value_watch.h"
#include "devices/frame_source.h"
#include "protocol/frame.h"

namespace dralvo::broker {

class BridgePublisher {
 public:
  // `note` gets one line for each connection, loss and return; it is called on the
  // network thread. `discovery`: Home Assistant's configurations published, or removed.
  BridgePublisher(BrokerUrl url, BrokerAuth auth, std::function<void(const std::string&)> note,
                  DiscoverySettings discovery = {});
  ~BridgePublisher();
  BridgePublisher(const BridgePublisher&) = delete;
  BridgePublisher& operator=(const BridgePublisher&) = delete;

  void Start();  // connects in the background
  // Publishes the status "offline" (a clean stop sends no last will) and disconnects.
  void Stop();

  void PublishFrame(const ReceivedFrame& frame);
  // online or serial-lost, retained; sent again on every reconnect.
  void SetStatus(std::string_view status);
  // The screen for the browser page (screens/screen_encoding.h), retained: only the newest
  // counts, so one that finds no connection waits alone, sent on the reconnect.
  void PublishScreen(std::string payload);

  // The watch's news (broker/alarm_topics.h): the active alarms, retained and sent again on
  // every reconnect; each alarm raised or cleared, kept while the broker is away as frames
  // are; and a slot's stale flag: its JSON is sent again when it turns stale, and carries
  // the flag false again with the next frame, which is what ends it.
  void PublishAlarms(const std::vector<Alarm>& alarms);
  void PublishAlarmEvent(const AlarmEvent& event);
  void SetStale(int slot, bool stale);

  // Frames kept while the broker is away; beyond this the oldest are dropped.
  static constexpr std::size_t kBacklog = 64;

  struct Counts {
    std::uint64_t frames = 0;   // handed to PublishFrame
    std::uint64_t late = 0;     // sent after a reconnect
    std::uint64_t dropped = 0;  // never sent
  };
  Counts counts() const;
  bool Connected() const { return client_.Connected(); }

 private:
  void OnConnected();
  void OnMessage(std::string_view topic, std::string_view payload, bool retained);
  // Publishes the live messages of a frame (the frame topic, the log), or the retained
  // ones of its slot (last frame, JSON); false when there is no connection.
  bool SendLive(const Frame& frame);
  bool SendRetained(const Frame& frame, int slot);

  Topics topics_;
  HomeAssistantDiscovery discovery_;
  std::string where_;
  std::function<void(const std::string&)> note_;

  mutable std::mutex mutex_;  // the state below, and the order of what is published
  std::deque<Frame> backlog_;
  std::array<std::optional<Frame>, kSlots> last_;
  std::array<bool, kSlots> stale_{};
  std::string alarms_json_ = "[]";
  std::deque<std::string> alarm_events_;  // not sent yet
  std::string status_{kStatusOnline};
  std::optional<std::string> screen_;
  bool connected_once_ = false;
  std::uint64_t dropped_while_away_ = 0;
  Counts counts_;

  MqttClient client_;  // last: its callbacks use everything above
};

}  // namespace dralvo::broker
