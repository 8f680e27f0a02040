// The monitor on a broker: frames from a bridge's topics instead of a serial line. The
// retained last frames come first, so a screen is complete at once, then every frame as the
// bridge publishes it. Messages are outside input: anything malformed is ignored, frames
// are capped at 255 bytes, and their bytes go only to the frame handlers, never anywhere
// else. A broker lost and back, and the bridge's own status, are notes for the log window.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "broker/broker_history.h"
#include "broker/mqtt_client.h"
#include "broker/topics.h"
#include "devices/frame_source.h"
#include "devices/serial.h"
#include "screens/layout.h"

namespace dralvo::broker {

class BrokerFrameSource final : public FrameSource {
 public:
  // Connects in the background; throws BrokerConfigError for settings libmosquitto refuses.
  // `no_frame_note_ns`: how long the bridge may say online while no frame comes before the
  // log says so, as it does for a line. `history`, when given, is handed the bridge's
  // retained days (PREFIX/history/N, from the network thread); it must outlive this.
  BrokerFrameSource(BrokerUrl url, BrokerAuth auth, std::uint64_t no_frame_note_ns = kNoFrameNoteNs,
                    BrokerHistory* history = nullptr);
  ~BrokerFrameSource() override;

  int WaitFd() override { return wake_fd_; }  // readable while frames or notes wait
  // While retained frames are held back to be put in order: when they are let go.
  std::optional<std::uint64_t> ServiceDeadlineNs() override;
  void Service(std::uint64_t now_ns) override;
  std::optional<ReceivedFrame> TakeFrame() override;
  // Also "No frame from the controller since HH:MM:SS" once when, with the broker there and
  // the bridge online, no frame has come for no_frame_note_ns (a link cut somewhere between
  // the bridge and us says nothing else), and "Frames again" with the next.
  std::string TakeEvent() override;
  // Connected, and the bridge neither offline nor without its line.
  bool CanDeliver() override;
  // The bridge's acknowledgements and shelvings: from its retained list of alarms (on each
  // subscription, and as it changes) and from its alarm events.
  std::optional<AlarmNews> TakeAlarmNews() override;
  // Publishes the acknowledgement on PREFIX/ack, by the broker account's name (or the
  // user's login name without one); false when there is no connection to take it.
  bool Acknowledge(std::string_view kind, int channel) override;

  static constexpr std::size_t kMaxFrames = 64;  // the newest are kept
  // The retained frames of a subscription come in the broker's order, in one burst: they
  // are held until the burst has been quiet this long (at most kHoldMaxNs from its start)
  // and then let go in the order they arrived at the bridge, with what came live meanwhile.
  static constexpr std::uint64_t kHoldQuietNs = 100'000'000;
  static constexpr std::uint64_t kHoldMaxNs = 500'000'000;
  static constexpr std::size_t kMaxEvents = 8;
  static constexpr std::size_t kRecentLive = 128;
  // One row of the log window.
  static constexpr auto kNoteWidth = static_cast<std::size_t>(layout::kLogTextWidth);
  static constexpr std::uint64_t kNoFrameNoteNs = 60ull * 1000000000ull;
  static constexpr std::size_t kMaxAlarmNews = 256;

 private:
  void OnConnected();
  void OnMessage(std::string_view topic, std::string_view payload, bool retained);
  void OnLink(LinkEvent event, const std::string& reason);
  void OnStatus(std::string_view status);
  // PREFIX/history/N or PREFIX/history/meter: false for any other topic.
  bool OnHistoryMessage(std::string_view topic, std::string_view payload);
  // PREFIX/alarms or PREFIX/alarm: the bridge's news of its alarms.
  void OnAlarmMessage(std::string_view topic, std::string_view payload);
  // A frame the bridge sent again after a lost connection, which the broker had already
  // passed on: the same bytes and time as one of the last kRecentLive.
  bool SeenLive(const ReceivedFrame& frame);
  // A live frame's number from the bridge: a gap is told once, as the frames it lost; a
  // number lower than the last is a bridge started again, no loss.
  void CountSequence(std::uint64_t sequence);
  void Queue(ReceivedFrame frame, std::optional<int> slot, bool retained);
  void Push(ReceivedFrame frame);  // with mutex_ held
  void Note(std::string text);     // with mutex_ held
  void Wake();

  Topics topics_;
  std::string where_;
  int wake_fd_ = -1;

  std::mutex mutex_;
  std::deque<ReceivedFrame> frames_;
  std::vector<ReceivedFrame> held_;  // retained frames, and live ones behind them
  std::uint64_t hold_started_ns_ = 0;
  std::uint64_t hold_until_ns_ = 0;
  // Each event with the frames queued before it: frames and events come out in their order.
  std::deque<std::pair<std::string, std::uint64_t>> events_;
  std::uint64_t pushed_ = 0;
  std::uint64_t taken_ = 0;
  // The newest frame queued for each slot, so that retained frames seen again after a
  // reconnect are not shown twice, and older ones never over newer.
  std::array<std::optional<ReceivedFrame>, kSlots> newest_;
  std::string bridge_status_;
  std::deque<ReceivedFrame> recent_live_;
  // What arrives, whatever the status says: the silence is watched from the last live
  // frame, or since the broker was reached or the bridge came online.
  bool connected_ = false;
  std::uint64_t no_frame_note_ns_;
  std::uint64_t quiet_from_ns_ = 0;
  std::optional<std::int64_t> newest_ms_;  // the newest frame's time
  bool silence_noted_ = false;
  std::optional<std::uint64_t> last_sequence_;  // of the last live frame
  std::deque<AlarmNews> alarm_news_;
  std::string ack_by_;      // who this monitor's acknowledgements are by
  BrokerHistory* history_;  // or null; takes its own lock
  bool Watching() const;  // with mutex_ held

  std::unique_ptr<MqttClient> client_;  // last: its thread uses everything above
};

// What a monitor on a broker has in place of its serial line: the frames from the broker,
// a line that opens nothing and never has a byte (the bridge keeps the device), and the
// bridge's retained days for the trend screen (the bridge keeps the store).
struct BrokerPort {
  class NoLine final : public SerialLine {
   public:
    void SerialOpen(std::uint16_t, std::uint8_t) override {}
    void SerialSetDivisor(std::uint16_t) override {}
    std::size_t SerialReadAvailable(std::string&) override { return 0; }
  };
  BrokerPort(BrokerUrl url, BrokerAuth auth)
      : frames(std::move(url), std::move(auth), BrokerFrameSource::kNoFrameNoteNs, &history) {}
  NoLine line;
  BrokerHistory history;  // before the frames, whose thread feeds it
  BrokerFrameSource frames;
};

// The broker for port n when DRALVO_COMn names one (mqtt://, mqtts://), with the user,
// password file and CA file of DRALVO_MQTT_USER, DRALVO_MQTT_PASSWORD_FILE and
// DRALVO_MQTT_CAFILE; nullptr when it names a device. Throws BrokerConfigError with the
// whole message for the user ("dralvo: DRALVO_COM1: ...") for a URL or a setting that
// cannot be used. Connects in the background: a broker that cannot be reached yet is a
// note in the log window, not an error.
std::unique_ptr<BrokerPort> OpenBrokerPort(int port);

}  // namespace dralvo::broker
