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

#include "broker/mqtt_client.h"
#include "broker/topics.h"
#include "devices/frame_source.h"

namespace dralvo::broker {

class BrokerFrameSource final : public FrameSource {
 public:
  // Connects in the background; throws BrokerConfigError for settings libmosquitto refuses.
  BrokerFrameSource(BrokerUrl url, BrokerAuth auth);
  ~BrokerFrameSource() override;

  int WaitFd() override { return wake_fd_; }  // readable while frames or notes wait
  std::optional<std::uint64_t> ServiceDeadlineNs() override { return std::nullopt; }
  void Service(std::uint64_t now_ns) override;
  std::optional<ReceivedFrame> TakeFrame() override;
  std::string TakeEvent() override;

  static constexpr std::size_t kMaxFrames = 64;  // the newest are kept
  static constexpr std::size_t kMaxEvents = 8;
  static constexpr std::size_t kNoteWidth = 75;  // one row of the log window

 private:
  void OnConnected();
  void OnMessage(std::string_view topic, std::string_view payload, bool retained);
  void OnLink(LinkEvent event, const std::string& reason);
  void OnStatus(std::string_view status);
  void Queue(ReceivedFrame frame, std::optional<int> slot, bool retained);
  void Note(std::string text);  // with mutex_ held
  void Wake();

  Topics topics_;
  std::string where_;
  int wake_fd_ = -1;

  std::mutex mutex_;
  std::deque<ReceivedFrame> frames_;
  std::deque<std::string> events_;
  // The newest frame queued for each slot, so that retained frames seen again after a
  // reconnect are not shown twice, and older ones never over newer.
  std::array<std::optional<ReceivedFrame>, kSlots> newest_;
  std::string bridge_status_;

  std::unique_ptr<MqttClient> client_;  // last: its thread uses everything above
};

// The frame source for a DRALVO_COMn value that names a broker (mqtt://, mqtts://), with
// user, password file and CA file from DRALVO_MQTT_USER, DRALVO_MQTT_PASSWORD_FILE and
// DRALVO_MQTT_CAFILE; nullptr for any other value (a device path). Throws
// BrokerConfigError with the whole message for the user ("dralvo: DRALVO_COM1: ...") for a
// URL or a setting that cannot be used.
std::unique_ptr<FrameSource> OpenBrokerFrameSource(int port, const std::string& value);

}  // namespace dralvo::broker
