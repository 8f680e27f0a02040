#include "broker/bridge_publisher.h"

#include "broker/alarm_topics.h"

namespace dralvo::broker {

BridgePublisher::BridgePublisher(BrokerUrl url, BrokerAuth auth,
                                 std::function<void(const std::string&)> note,
                                 DiscoverySettings discovery)
    : topics_(url.prefix),
      discovery_(topics_, std::move(discovery)),
      where_(url.Where()),
      note_(std::move(note)),
      client_(ClientOptions{url, std::move(auth),
                            std::pair{topics_.status, std::string(kStatusOffline)}},
              MqttClient::Callbacks{
                  .connected = [this] { OnConnected(); },
                  .disconnected = {},
                  .message = [this](std::string_view topic, std::string_view payload,
                                    bool retained) { OnMessage(topic, payload, retained); },
                  .link =
                      [this](LinkEvent event, const std::string& reason) {
                        switch (event) {
                          case LinkEvent::kConnected:
                          case LinkEvent::kBack: break;  // said by OnConnected, with the figures
                          case LinkEvent::kUnreachable:
                            note_("cannot reach broker " + where_ + ": " + reason + "; retrying");
                            break;
                          case LinkEvent::kRefused:
                            note_("broker " + where_ + " refused the connection: " + reason +
                                  "; retrying");
                            break;
                          case LinkEvent::kLost:
                            note_("lost broker " + where_ + ": " + reason +
                                  "; keeping the newest " + std::to_string(kBacklog) +
                                  " frames until it is back");
                            break;
                        }
                      }}) {}

BridgePublisher::~BridgePublisher() { client_.Stop(); }

void BridgePublisher::Start() { client_.Start(); }

void BridgePublisher::Stop() {
  {
    std::lock_guard lock(mutex_);
    client_.Publish(topics_.status, kStatusOffline, true, 1);
  }
  client_.Stop();
}

BridgePublisher::Counts BridgePublisher::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

bool BridgePublisher::SendLive(const Frame& frame) {
  if (!client_.Publish(topics_.frame, EncodeFramePayload(frame.bytes, frame.arrival_ms), false)) {
    return false;
  }
  if (frame.kind == FrameKind::LogFrame) client_.Publish(topics_.log, LogText(frame.bytes), false);
  return true;
}

bool BridgePublisher::SendRetained(const Frame& frame, int slot) {
  if (!client_.Publish(LastFrameTopic(topics_, slot),
                       EncodeFramePayload(frame.bytes, frame.arrival_ms), true)) {
    return false;
  }
  client_.Publish(DecodedTopic(topics_, slot), WithStale(DecodedJson(frame), stale_[slot]), true);
  return true;
}

void BridgePublisher::PublishAlarms(const std::vector<Alarm>& alarms) {
  std::lock_guard lock(mutex_);
  alarms_json_ = AlarmsJson(alarms);
  client_.Publish(AlarmsTopic(topics_), alarms_json_, true, 1);
}

void BridgePublisher::PublishAlarmEvent(const AlarmEvent& event) {
  std::lock_guard lock(mutex_);
  std::string json = AlarmEventJson(event);
  if (alarm_events_.empty() && client_.Publish(AlarmTopic(topics_), json, false, 1)) return;
  if (alarm_events_.size() >= kBacklog) alarm_events_.pop_front();
  alarm_events_.push_back(std::move(json));
}

void BridgePublisher::SetStale(int slot, bool stale) {
  std::lock_guard lock(mutex_);
  if (slot < 0 || slot >= kSlots || stale_[slot] == stale) return;
  stale_[slot] = stale;
  // Current again only with a new frame, which is published with the flag as it is now.
  if (stale && last_[slot]) {
    client_.Publish(DecodedTopic(topics_, slot), WithStale(DecodedJson(*last_[slot]), stale), true);
  }
}

void BridgePublisher::PublishFrame(const ReceivedFrame& received) {
  Frame frame = DecodeFrame(received.bytes, received.arrival_ms);
  const std::optional<int> slot = RetainedSlot(frame);
  std::lock_guard lock(mutex_);
  ++counts_.frames;
  if (slot) last_[*slot] = frame;
  // The retained copy before the live one: a monitor that subscribes between the two gets
  // the frame retained, and one that subscribes before gets it live; it skips the copy it
  // has already. The other order would lose the frame for a monitor in between.
  // Behind frames still waiting, a frame waits too: the order stays as it came.
  if (backlog_.empty() && (!slot || SendRetained(frame, *slot)) && SendLive(frame)) return;
  if (backlog_.size() >= kBacklog) {
    backlog_.pop_front();
    ++dropped_while_away_;
    ++counts_.dropped;
  }
  backlog_.push_back(std::move(frame));
}

void BridgePublisher::SetStatus(std::string_view status) {
  std::lock_guard lock(mutex_);
  if (status_ == status) return;
  status_ = status;
  client_.Publish(topics_.status, status_, true, 1);
}

void BridgePublisher::PublishScreen(std::string payload) {
  std::lock_guard lock(mutex_);
  screen_ = std::move(payload);
  client_.Publish(topics_.screen, *screen_, true);
}

void BridgePublisher::OnMessage(std::string_view topic, std::string_view payload, bool retained) {
  std::lock_guard lock(mutex_);
  if (const std::string note = discovery_.OnMessage(client_, topic, payload, retained);
      !note.empty()) {
    note_(note);
  }
}

void BridgePublisher::OnConnected() {
  std::lock_guard lock(mutex_);
  // Discovery first: Home Assistant then knows the entities when their states come.
  const std::string discovery_note = discovery_.OnConnected(client_);
  // The alarms in force before the status, which stays the last word of a connection.
  client_.Publish(AlarmsTopic(topics_), alarms_json_, true, 1);
  client_.Publish(topics_.status, status_, true, 1);
  // The stored state first, as it is now (the broker may have restarted without keeping
  // it), then the frames that waited: a monitor skips those older than what it has.
  for (int slot = 0; slot < kSlots; ++slot) {
    if (last_[slot]) SendRetained(*last_[slot], slot);
  }
  if (screen_) client_.Publish(topics_.screen, *screen_, true);
  while (!alarm_events_.empty() &&
         client_.Publish(AlarmTopic(topics_), alarm_events_.front(), false, 1)) {
    alarm_events_.pop_front();
  }
  std::uint64_t late = 0;
  while (!backlog_.empty() && SendLive(backlog_.front())) {
    backlog_.pop_front();
    ++late;
  }
  counts_.late += late;
  std::string text =
      (connected_once_ ? "broker " + where_ + " back" : "connected to broker " + where_);
  if (late > 0 || dropped_while_away_ > 0) {
    text += ": " + std::to_string(late) + " frames sent late, " +
            std::to_string(dropped_while_away_) + " dropped";
  }
  connected_once_ = true;
  dropped_while_away_ = 0;
  note_(text);
  if (!discovery_note.empty()) note_(discovery_note);
}

}  // namespace dralvo::broker
