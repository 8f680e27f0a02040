#include "broker/bridge_publisher.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/posix.h"
#include "broker/alarm_topics.h"
#include "protocol/text.h"

namespace dralvo::broker {
namespace {

constexpr int kQos = 1;

// One bridge a prefix: its session is the prefix's, so a bridge started again (by systemd
// after a failure) takes it up and the last will of the one before is never published.
std::string ClientId(const std::string& prefix) { return "dralvo-bridge/" + prefix; }

}  // namespace

BridgePublisher::BridgePublisher(BrokerUrl url, BrokerAuth auth,
                                 std::function<void(const std::string&)> note,
                                 DiscoverySettings discovery, int will_delay_s)
    : topics_(url.prefix),
      discovery_(topics_, std::move(discovery)),
      where_(url.Where()),
      note_(std::move(note)),
      // Without one, requests still go at the next round, only later.
      request_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      client_(
          ClientOptions{
              .url = url,
              .auth = std::move(auth),
              .will = std::pair{topics_.status, std::string(kStatusOffline)},
              .keepalive_s = kKeepAliveS,
              .client_id = ClientId(url.prefix),
              .session_expiry_s = kSessionExpiryS,
              .will_delay_s = will_delay_s,
          },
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
                      case LinkEvent::kLost: {
                        std::size_t waiting = 0;
                        {
                          std::lock_guard lock(mutex_);
                          waiting = in_flight_.size() + backlog_.size();
                        }
                        note_("lost broker " + where_ + ": " + reason + "; " +
                              std::to_string(waiting) + " frames wait for it (the newest " +
                              std::to_string(kInFlight + kBacklog) + " are kept)");
                        break;
                      }
                    }
                  },
              .confirmed = [this](int mid) { OnConfirmed(mid); },
              .refused = [this](int mid, const std::string& topic,
                                const std::string& reason) { OnRefused(mid, topic, reason); },
          }) {}

BridgePublisher::~BridgePublisher() {
  client_.Stop();
  if (request_fd_ >= 0) ::close(request_fd_);
}

std::vector<AlarmRequest> BridgePublisher::TakeRequests() {
  std::uint64_t count = 0;
  while (::read(request_fd_, &count, sizeof count) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(mutex_);
  return std::exchange(requests_, {});
}

void BridgePublisher::Describe(BridgeIdentity identity) {
  std::lock_guard lock(mutex_);
  identity_ = std::move(identity);
}

void BridgePublisher::Start() { client_.Start(); }

void BridgePublisher::Stop() {
  {
    std::lock_guard lock(mutex_);
    client_.Publish(topics_.status, kStatusOffline, true, kQos);
  }
  client_.Stop();
  std::lock_guard lock(mutex_);
  counts_.dropped += backlog_.size();
  counts_.unconfirmed = in_flight_.size();
  backlog_.clear();
  in_flight_.clear();
}

BridgePublisher::Counts BridgePublisher::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

bool BridgePublisher::SendRetained(const Frame& frame, int slot) {
  if (!client_.Publish(LastFrameTopic(topics_, slot),
                       EncodeFramePayload(frame.bytes, frame.arrival_ms, last_sequence_[slot]),
                       true, kQos)) {
    return false;
  }
  client_.Publish(DecodedTopic(topics_, slot), DecodedJson(frame, stale_[slot]), true, kQos);
  return true;
}

bool BridgePublisher::SendLive(const Frame& frame, std::uint64_t sequence, bool counted_late) {
  int mid = 0;
  if (!client_.Publish(topics_.frame, EncodeFramePayload(frame.bytes, frame.arrival_ms, sequence),
                       false, kQos, &mid)) {
    return false;
  }
  in_flight_[mid] = counted_late;
  if (frame.kind == FrameKind::LogFrame) {
    client_.Publish(topics_.log, LogText(frame.bytes), false, kQos);
  }
  return true;
}

void BridgePublisher::Drain() {
  while (!backlog_.empty() && in_flight_.size() < kInFlight) {
    const Frame& frame = backlog_.front().frame;
    // The retained copy before the live one: a monitor that subscribes between the two gets
    // the frame retained, and one that subscribes before gets it live; it skips the copy it
    // has already. The other order would lose the frame for a monitor in between. Only the
    // slot's newest is stored, once a connection: an older one would set the state back.
    const std::optional<int> slot = RetainedSlot(frame);
    const bool store = slot && !stored_[*slot] && last_[*slot]->arrival_ms == frame.arrival_ms &&
                       last_[*slot]->bytes == frame.bytes;
    if (store && !SendRetained(frame, *slot)) return;
    if (store) stored_[*slot] = true;
    const bool waited = backlog_.front().waited;
    if (!SendLive(frame, backlog_.front().sequence, waited)) return;
    if (waited) ++counts_.late;
    backlog_.pop_front();
  }
}

void BridgePublisher::PublishAlarms(const std::vector<AlarmEntry>& alarms) {
  std::lock_guard lock(mutex_);
  alarms_json_ = AlarmsJson(alarms);
  client_.Publish(AlarmsTopic(topics_), alarms_json_, true, kQos);
}

void BridgePublisher::PublishAlarmEvent(const AlarmEvent& event) {
  std::lock_guard lock(mutex_);
  std::string json = AlarmEventJson(event);
  if (alarm_events_.empty() && client_.Publish(AlarmTopic(topics_), json, false, kQos)) return;
  if (alarm_events_.size() >= kBacklog) {
    // The retained alarms still say what holds when the broker is back; the event is told.
    alarm_events_.pop_front();
    ++alarm_events_dropped_;
  }
  alarm_events_.push_back(std::move(json));
}

void BridgePublisher::SetStale(int slot, bool stale) {
  std::lock_guard lock(mutex_);
  if (slot < 0 || slot >= kSlots || stale_[slot] == stale) return;
  stale_[slot] = stale;
  // Current again only with a new frame, which is published with the flag as it is now.
  if (stale && last_[slot]) {
    client_.Publish(DecodedTopic(topics_, slot), DecodedJson(*last_[slot], stale), true, kQos);
  }
}

void BridgePublisher::PublishFrame(const Frame& frame) {
  const std::optional<int> slot = RetainedSlot(frame);
  std::lock_guard lock(mutex_);
  // Numbered as taken: a frame dropped here leaves its gap too, for a reader to count.
  const std::uint64_t sequence = ++counts_.frames;
  if (slot) {
    last_[*slot] = frame;
    last_sequence_[*slot] = sequence;
    stored_[*slot] = false;
  }
  // Behind frames still waiting, a frame waits too: the order stays as it came.
  const bool waits = !backlog_.empty() || in_flight_.size() >= kInFlight || !client_.Connected();
  if (backlog_.size() >= kBacklog) {
    backlog_.pop_front();
    ++dropped_since_back_;
    ++counts_.dropped;
  }
  backlog_.push_back({frame, waits, sequence});
  Drain();
}

void BridgePublisher::OnConfirmed(int mid) {
  std::lock_guard lock(mutex_);
  if (in_flight_.erase(mid) > 0) {
    Drain();
    return;
  }
  if (const auto note = discovery_.OnAnswered(mid, {}); note && !note->empty()) note_(*note);
}

// A frame the broker refused is answered all the same: it is counted, not sent again.
void BridgePublisher::OnRefused(int mid, const std::string& topic, const std::string& reason) {
  std::lock_guard lock(mutex_);
  const bool frame = in_flight_.erase(mid) > 0;
  if (frame) {
    ++counts_.refused;
    Drain();
  } else if (const auto note = discovery_.OnAnswered(mid, reason)) {
    if (!note->empty()) note_(*note);  // discovery says its refusals in its own line
    return;
  }
  if (!refused_topics_.insert(topic).second) return;
  note_("broker " + where_ + " refused " + Printable(topic) + ": " + reason +
        (frame ? "; every frame it refuses is counted" : ""));
}

void BridgePublisher::SetStatus(std::string_view status) {
  std::lock_guard lock(mutex_);
  if (status_ == status) return;
  status_ = status;
  client_.Publish(topics_.status, status_, true, kQos);
}

void BridgePublisher::PublishScreen(ScreenUpdate update) {
  std::lock_guard lock(mutex_);
  screen_ = std::move(update.full);
  if (update.delta.empty()) {
    client_.Publish(topics_.screen, *screen_, true);
  } else {
    client_.Publish(topics_.screen_delta, update.delta, false, kQos);
  }
}

void BridgePublisher::PublishDay(int slot, std::string payload) {
  if (slot < 0 || slot >= kSlots) return;
  std::lock_guard lock(mutex_);
  std::optional<std::string>& day = days_[static_cast<std::size_t>(slot)];
  day = std::move(payload);
  client_.Publish(HistoryTopic(topics_, slot), *day, true, kQos);
}

void BridgePublisher::PublishWeek(int slot, std::string payload) {
  if (slot < 0 || slot >= kSlots) return;
  std::lock_guard lock(mutex_);
  std::optional<std::string>& week = weeks_[static_cast<std::size_t>(slot)];
  week = std::move(payload);
  client_.Publish(HistoryTopic(topics_, slot) + "/week", *week, true, kQos);
}

void BridgePublisher::PublishJournal(std::string payload) {
  std::lock_guard lock(mutex_);
  journal_ = std::move(payload);
  client_.Publish(JournalTopic(topics_), *journal_, true, kQos);
}

void BridgePublisher::OnMessage(std::string_view topic, std::string_view payload, bool retained) {
  std::lock_guard lock(mutex_);
  if (topic == topics_.bridge) {
    // What the prefix held when we came back: ours, unless another bridge came meanwhile.
    // The first connection's is the last run's, or a bridge gone offline (see ReadPrefix).
    const std::optional<BridgeIdentity> other = ParseDescription(payload);
    if (retained && connections_ > 1 && identity_ && other &&
        other->instance != identity_->instance && !shared_) {
      shared_ = true;
      note_(OtherBridgeText(*other) + " publishes under " + Printable(topics_.prefix) +
            " too: the two take turns on the broker; stop one, or give each a prefix of its own");
      client_.Publish(topics_.bridge, DescriptionJson(*identity_, shared_), true, kQos);
    }
    return;
  }
  const bool ack = topic == AckTopic(topics_);
  if (ack || topic == ShelveTopic(topics_)) {
    if (retained) return;
    AlarmRequest request = ack ? ParseAckRequest(payload) : ParseShelveRequest(payload);
    bool& told = ack ? ack_refusal_told_ : shelve_refusal_told_;
    if (!request.refused.empty()) {
      if (told) return;
      told = true;
      request.refused += " (told once until a good one comes)";
    } else {
      told = false;
    }
    if (requests_.size() >= kMaxRequests) return;
    requests_.push_back(std::move(request));
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(request_fd_, &one, sizeof one);
    return;
  }
  if (const std::string note = discovery_.OnMessage(client_, topic, payload, retained);
      !note.empty()) {
    note_(note);
  }
}

void BridgePublisher::OnConnected() {
  std::lock_guard lock(mutex_);
  // What the last connection had not got confirmed has gone again already, ahead of this;
  // the backlog follows as the broker confirms.
  const std::size_t late = in_flight_.size() + backlog_.size();
  for (auto& [mid, counted_late] : in_flight_) {
    if (!counted_late) ++counts_.late;
    counted_late = true;
  }
  // The description before anything else: the prefix is a bridge's from its first message.
  // Subscribed first, so that the broker brings what it held before ours replaces it.
  ++connections_;
  if (identity_) {
    client_.Subscribe({topics_.bridge});
    client_.Publish(topics_.bridge, DescriptionJson(*identity_, shared_), true, kQos);
  }
  // Discovery first: Home Assistant then knows the entities when their states come.
  const std::string discovery_note = discovery_.OnConnected(client_);
  client_.Subscribe({AckTopic(topics_), ShelveTopic(topics_)});
  // The alarms in force before the status, which stays the last word of a connection.
  client_.Publish(AlarmsTopic(topics_), alarms_json_, true, kQos);
  client_.Publish(topics_.status, status_, true, kQos);
  // The stored state as it is now (the broker may have restarted without keeping it), then
  // the frames that waited: a monitor skips those older than what it has.
  for (int slot = 0; slot < kSlots; ++slot) {
    stored_[slot] = last_[slot] && SendRetained(*last_[slot], slot);
  }
  if (screen_) client_.Publish(topics_.screen, *screen_, true);
  for (int slot = 0; slot < kSlots; ++slot) {
    if (const auto& day = days_[static_cast<std::size_t>(slot)]) {
      client_.Publish(HistoryTopic(topics_, slot), *day, true, kQos);
    }
    if (const auto& week = weeks_[static_cast<std::size_t>(slot)]) {
      client_.Publish(HistoryTopic(topics_, slot) + "/week", *week, true, kQos);
    }
  }
  if (journal_) client_.Publish(JournalTopic(topics_), *journal_, true, kQos);
  while (!alarm_events_.empty() &&
         client_.Publish(AlarmTopic(topics_), alarm_events_.front(), false, kQos)) {
    alarm_events_.pop_front();
  }
  Drain();
  std::string text =
      (connected_once_ ? "broker " + where_ + " back" : "connected to broker " + where_);
  if (late > 0 || dropped_since_back_ > 0) {
    text += ": " + std::to_string(late) + " frames sent late, " +
            std::to_string(dropped_since_back_) + " dropped";
  }
  if (alarm_events_dropped_ > 0) {
    text += "; " + std::to_string(alarm_events_dropped_) + " alarm events dropped";
  }
  connected_once_ = true;
  dropped_since_back_ = 0;
  alarm_events_dropped_ = 0;
  note_(text);
  if (!discovery_note.empty()) note_(discovery_note);
}

}  // namespace dralvo::broker
