#include "broker/broker_frame_source.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/posix.h"
#include "broker/alarm_topics.h"
#include "core/line_frame_source.h"
#include "devices/ports.h"
#include "protocol/frame.h"
#include "screens/clock_display.h"

namespace dralvo::broker {
namespace {

// `full` when it fits one row of the log window, else `brief`.
std::string Fit(std::string full, std::string brief) {
  if (full.size() <= BrokerFrameSource::kNoteWidth) return full;
  if (brief.size() > BrokerFrameSource::kNoteWidth) brief.resize(BrokerFrameSource::kNoteWidth);
  return brief;
}

}  // namespace

BrokerFrameSource::BrokerFrameSource(BrokerUrl url, BrokerAuth auth, std::uint64_t no_frame_note_ns,
                                     BrokerHistory* history)
    : topics_(url.prefix),
      where_(url.Where()),
      no_frame_note_ns_(no_frame_note_ns),
      ack_by_(auth.user && !auth.user->empty() ? *auth.user : LoginName()),
      history_(history) {
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    throw BrokerConfigError("cannot make an event descriptor: " + ErrnoText(errno));
  }
  // A new session each time (no client id): the retained frames bring the screen back, and
  // the broker keeps nothing for a monitor that went.
  ClientOptions options;
  options.url = std::move(url);
  options.auth = std::move(auth);
  try {
    client_ = std::make_unique<MqttClient>(
        std::move(options),
        MqttClient::Callbacks{
            .connected = [this] { OnConnected(); },
            .disconnected = {},
            .message = [this](std::string_view topic, std::string_view payload,
                              bool retained) { OnMessage(topic, payload, retained); },
            .link = [this](LinkEvent event, const std::string& reason) { OnLink(event, reason); },
            .confirmed = {},
            .refused = {},
        });
  } catch (...) {
    ::close(wake_fd_);
    throw;
  }
  client_->Start();
}

BrokerFrameSource::~BrokerFrameSource() {
  client_->Stop();  // the network thread ends before what it uses goes
  client_.reset();
  ::close(wake_fd_);
}

bool BrokerFrameSource::Watching() const {
  return connected_ && !silence_noted_ && bridge_status_ != kStatusSerialLost &&
         bridge_status_ != kStatusOffline;
}

bool BrokerFrameSource::CanDeliver() {
  std::lock_guard lock(mutex_);
  return connected_ && bridge_status_ != kStatusSerialLost && bridge_status_ != kStatusOffline;
}

std::optional<std::uint64_t> BrokerFrameSource::ServiceDeadlineNs() {
  std::lock_guard lock(mutex_);
  std::optional<std::uint64_t> due;
  if (Watching()) due = quiet_from_ns_ + no_frame_note_ns_;
  if (!held_.empty()) due = due ? std::min(*due, hold_until_ns_) : hold_until_ns_;
  return due;
}

void BrokerFrameSource::Service(std::uint64_t now_ns) {
  std::uint64_t count = 0;
  while (::read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(mutex_);
  if (Watching() && now_ns >= quiet_from_ns_ + no_frame_note_ns_) {
    std::string since = "no frame yet";
    if (newest_ms_) since = HoursMinutesSeconds(SystemClock().LocalTime(*newest_ms_));
    Note("No frame from the controller since " + since);
    silence_noted_ = true;
  }
  if (held_.empty() || now_ns < hold_until_ns_) return;
  std::stable_sort(held_.begin(), held_.end(), [](const ReceivedFrame& a, const ReceivedFrame& b) {
    return a.arrival_ms < b.arrival_ms;
  });
  for (ReceivedFrame& frame : held_) Push(std::move(frame));
  held_.clear();
}

void BrokerFrameSource::Push(ReceivedFrame frame) {
  if (frames_.size() >= kMaxFrames) frames_.pop_front();
  frames_.push_back(std::move(frame));
  ++pushed_;
}

std::optional<ReceivedFrame> BrokerFrameSource::TakeFrame() {
  std::lock_guard lock(mutex_);
  if (frames_.empty()) return std::nullopt;
  if (!events_.empty() && events_.front().second <= taken_) return std::nullopt;
  ReceivedFrame frame = std::move(frames_.front());
  frames_.pop_front();
  ++taken_;
  return frame;
}

std::string BrokerFrameSource::TakeEvent() {
  std::lock_guard lock(mutex_);
  // Frames dropped unheard never come: then the event is next.
  if (events_.empty() || (events_.front().second > taken_ && !frames_.empty())) return {};
  std::string event = std::move(events_.front().first);
  events_.pop_front();
  return event;
}

void BrokerFrameSource::Wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void BrokerFrameSource::OnConnected() {
  // One request: the broker sets up all three before it sends the retained frames, so a
  // frame published meanwhile comes live on the frame topic and none falls in between.
  client_->Subscribe({topics_.frame, topics_.last_all, topics_.status});
  client_->Subscribe({AlarmsTopic(topics_), AlarmTopic(topics_)});
  // The channels' days and the meter's: one level under history/.
  if (history_ != nullptr) client_->Subscribe({topics_.prefix + "/history/+"});
}

bool BrokerFrameSource::OnHistoryMessage(std::string_view topic, std::string_view payload) {
  if (history_ == nullptr) return false;
  for (int slot = 0; slot < kSlots; ++slot) {
    if (topic == HistoryTopic(topics_, slot)) {
      history_->Offer(slot, payload);
      return true;
    }
  }
  return false;
}

std::optional<AlarmNews> BrokerFrameSource::TakeAlarmNews() {
  std::lock_guard lock(mutex_);
  if (alarm_news_.empty()) return std::nullopt;
  AlarmNews news = std::move(alarm_news_.front());
  alarm_news_.pop_front();
  return news;
}

bool BrokerFrameSource::Acknowledge(std::string_view kind, int channel) {
  const std::optional<AlarmKind> known = AlarmKindOfName(kind);
  if (!known || !client_->Connected()) return false;
  return client_->Publish(AckTopic(topics_), AckJson(*known, channel, ack_by_), false, 1);
}

void BrokerFrameSource::OnAlarmMessage(std::string_view topic, std::string_view payload) {
  std::vector<AlarmNews> news;
  if (topic == AlarmsTopic(topics_)) {
    if (std::optional<std::vector<AlarmNews>> list = AlarmNewsOfList(payload))
      news = std::move(*list);
  } else if (std::optional<AlarmNews> event = AlarmNewsOfEvent(payload)) {
    news.push_back(std::move(*event));
  }
  if (news.empty()) return;
  {
    std::lock_guard lock(mutex_);
    for (AlarmNews& n : news) {
      if (alarm_news_.size() >= kMaxAlarmNews) alarm_news_.pop_front();
      alarm_news_.push_back(std::move(n));
    }
  }
  Wake();
}

void BrokerFrameSource::OnMessage(std::string_view topic, std::string_view payload, bool retained) {
  if (topic == topics_.status) {
    OnStatus(payload);
    return;
  }
  if (topic == AlarmsTopic(topics_) || topic == AlarmTopic(topics_)) {
    OnAlarmMessage(topic, payload);
    return;
  }
  if (OnHistoryMessage(topic, payload)) return;
  const std::optional<int> topic_slot = SlotOfLastTopic(topics_, topic);
  if (topic != topics_.frame && !topic_slot) return;
  // The last frames come live on the frame topic too; only what a new subscription brings
  // is taken from them.
  if (topic_slot && !retained) return;
  std::optional<ReceivedFrame> frame = DecodeFramePayload(payload);
  if (!frame) return;
  // Its age counts from now on our monotonic clock, less how old it was by the two wall
  // clocks; a live frame is late by what it took from the bridge to us.
  frame->received_ns = MonotonicNs();
  frame->age_ms = WallMs() - frame->arrival_ms;
  if (!topic_slot) frame->late_ms = frame->age_ms;
  const std::optional<int> slot = RetainedSlot(DecodeFrame(frame->bytes, frame->arrival_ms));
  if (topic_slot && slot != topic_slot) return;  // not the frame its topic names
  if (!topic_slot && SeenLive(*frame)) return;
  if (!topic_slot) {
    if (const std::optional<std::uint64_t> sequence = FramePayloadSequence(payload)) {
      CountSequence(*sequence);
    }
  }
  Queue(std::move(*frame), slot, topic_slot.has_value());
}

bool BrokerFrameSource::SeenLive(const ReceivedFrame& frame) {
  std::lock_guard lock(mutex_);
  for (const ReceivedFrame& seen : recent_live_) {
    if (seen.arrival_ms == frame.arrival_ms && seen.bytes == frame.bytes) return true;
  }
  if (recent_live_.size() >= kRecentLive) recent_live_.pop_front();
  recent_live_.push_back(frame);
  return false;
}

void BrokerFrameSource::CountSequence(std::uint64_t sequence) {
  std::lock_guard lock(mutex_);
  if (last_sequence_ && sequence > *last_sequence_ + 1) {
    const std::uint64_t lost = sequence - *last_sequence_ - 1;
    const std::string frames = std::to_string(lost) + (lost == 1 ? " frame" : " frames");
    Note(Fit(frames + " lost between the bridge and here", frames + " lost on the way"));
  }
  last_sequence_ = sequence;
}

void BrokerFrameSource::Queue(ReceivedFrame frame, std::optional<int> slot, bool retained) {
  {
    std::lock_guard lock(mutex_);
    // By our clock at the latest: a frame dated ahead of it names no silence in the future.
    const std::int64_t dated = std::min(frame.arrival_ms, WallMs());
    newest_ms_ = newest_ms_ ? std::max(*newest_ms_, dated) : dated;
    // Told after the frame that ends the silence, as a line tells it.
    const bool again = !retained && silence_noted_;
    if (!retained) {
      quiet_from_ns_ = MonotonicNs();
      silence_noted_ = false;
    }
    if (slot) {
      // The bridge sends each frame of a slot twice (retained, live), a reconnect brings
      // the retained ones again, and frames that waited for a broker may be older than
      // the state sent before them: a frame is taken once, and never one older than the
      // slot's newest, unless that was dated by a clock far ahead.
      std::optional<ReceivedFrame>& newest = newest_[*slot];
      const bool newest_trusted =
          newest && newest->arrival_ms <= WallMs() + kClockAheadToleranceMs;
      if (newest && ((newest_trusted && frame.arrival_ms < newest->arrival_ms) ||
                     (frame.arrival_ms == newest->arrival_ms && frame.bytes == newest->bytes))) {
        if (again) Note("Frames again");
        return;
      }
      newest = frame;
    }
    if (retained) {
      const std::uint64_t now = MonotonicNs();
      if (held_.empty()) hold_started_ns_ = now;
      hold_until_ns_ = std::min(now + kHoldQuietNs, hold_started_ns_ + kHoldMaxNs);
    }
    if (retained || !held_.empty()) {
      if (held_.size() >= kMaxFrames) held_.erase(held_.begin());
      held_.push_back(std::move(frame));
    } else {
      Push(std::move(frame));
    }
    if (again) Note("Frames again");
  }
  Wake();
}

void BrokerFrameSource::OnStatus(std::string_view status) {
  if (status != kStatusOnline && status != kStatusSerialLost && status != kStatusOffline) return;
  {
    std::lock_guard lock(mutex_);
    const std::string before = bridge_status_;
    if (before == status) return;
    bridge_status_ = std::string(status);
    if (status == kStatusOnline) quiet_from_ns_ = MonotonicNs();
    if (status == kStatusSerialLost) {
      Note("Bridge: its serial line is lost");
    } else if (status == kStatusOffline) {
      Note("Bridge offline");
    } else if (!before.empty()) {
      Note(before == kStatusSerialLost ? "Bridge: its serial line is back" : "Bridge online again");
    }
  }
  Wake();
}

void BrokerFrameSource::OnLink(LinkEvent event, const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    connected_ = event == LinkEvent::kConnected || event == LinkEvent::kBack;
    if (connected_) quiet_from_ns_ = MonotonicNs();
    switch (event) {
      case LinkEvent::kConnected: break;  // as a serial line that opens: nothing to say
      case LinkEvent::kUnreachable:
        Note(Fit("Broker " + where_ + ": " + reason + "; retrying",
                 "Broker: " + reason + "; retrying"));
        break;
      case LinkEvent::kRefused:
        Note(Fit("Broker " + where_ + " refused us: " + reason, "Broker refused us: " + reason));
        break;
      case LinkEvent::kLost:
        Note(Fit("Broker lost: " + where_ + ": " + reason + "; retrying",
                 "Broker lost: " + reason + "; retrying"));
        break;
      case LinkEvent::kBack: Note(Fit("Broker back: " + where_, "Broker back")); break;
    }
  }
  Wake();
}

void BrokerFrameSource::Note(std::string text) {
  if (events_.size() >= kMaxEvents) events_.pop_front();
  events_.emplace_back(std::move(text), pushed_);
}

std::unique_ptr<BrokerPort> OpenBrokerPort(int port) {
  const std::string value = PortPath(port);
  if (!IsBrokerUrl(value)) return nullptr;
  const std::string where = "dralvo: DRALVO_COM" + std::to_string(port) + ": ";
  try {
    BrokerUrl url = ParseBrokerUrl(value);
    BrokerAuth auth = LoadAuth(AuthSettingsFromEnvironment(), url.tls);
    return std::make_unique<BrokerPort>(std::move(url), std::move(auth));
  } catch (const BrokerConfigError& e) {
    throw BrokerConfigError(where + e.what());
  }
}

}  // namespace dralvo::broker
