#include "broker/bridge_publisher.h"

namespace dralvo::broker {

BridgePublisher::BridgePublisher(BrokerUrl url, BrokerAuth auth,
                                 std::function<void(const std::string&)> note)
    : topics_(url.prefix),
      where_(url.Where()),
      note_(std::move(note)),
      client_(
          ClientOptions{url, std::move(auth),
                        std::pair{topics_.status, std::string(kStatusOffline)}},
          MqttClient::Callbacks{
              .connected = [this] { OnConnected(); },
              .disconnected = {},
              .message = {},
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
                        note_("lost broker " + where_ + ": " + reason + "; keeping the newest " +
                              std::to_string(kBacklog) + " frames until it is back");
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

void BridgePublisher::SendRetained(const Frame& frame, int slot) {
  client_.Publish(LastFrameTopic(topics_, slot), EncodeFramePayload(frame.bytes, frame.arrival_ms),
                  true);
  client_.Publish(DecodedTopic(topics_, slot), DecodedJson(frame), true);
}

void BridgePublisher::PublishFrame(const ReceivedFrame& received) {
  Frame frame = DecodeFrame(received.bytes, received.arrival_ms);
  const std::optional<int> slot = RetainedSlot(frame);
  std::lock_guard lock(mutex_);
  ++counts_.frames;
  if (slot) last_[*slot] = frame;
  // Behind frames still waiting, a frame waits too: the order stays as it came.
  if (backlog_.empty() && SendLive(frame)) {
    if (slot) SendRetained(frame, *slot);
    return;
  }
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

void BridgePublisher::OnConnected() {
  std::lock_guard lock(mutex_);
  client_.Publish(topics_.status, status_, true, 1);
  std::uint64_t late = 0;
  while (!backlog_.empty() && SendLive(backlog_.front())) {
    backlog_.pop_front();
    ++late;
  }
  // The stored state, for subscribers that come later (the broker may have restarted
  // without keeping it) and with whatever changed while we were away.
  for (int slot = 0; slot < kSlots; ++slot) {
    if (last_[slot]) SendRetained(*last_[slot], slot);
  }
  counts_.late += late;
  std::string text = (connected_once_ ? "broker " + where_ + " back" : "connected to broker " + where_);
  if (late > 0 || dropped_while_away_ > 0) {
    text += ": " + std::to_string(late) + " frames sent late, " +
            std::to_string(dropped_while_away_) + " dropped";
  }
  connected_once_ = true;
  dropped_while_away_ = 0;
  note_(text);
}

}  // namespace dralvo::broker
