// The bridge's metrics for Prometheus, served over HTTP by prometheus-cpp's embedded server
// (its pull exposer), the one place that knows that library. Every value the controller
// reported, how old it is, the frame and error counters, and the state of the serial line
// and of the broker; names and units as Prometheus's conventions want them, every series
// labelled with the bridge's topic prefix. The list is in dralvo-bridge(1).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/bridge_loop.h"
#include "core/farm_state.h"
#include "protocol/frame.h"

namespace prometheus {
class Exposer;
}

namespace dralvo::metrics {

// The bridge's own series, besides the catalogue's fields (protocol/catalogue.h); the
// Grafana dashboard and the alert rules (app/grafana_dashboard_main.cpp) name them too.
inline constexpr std::string_view kSerialUpSeries = "dralvo_serial_up";
inline constexpr std::string_view kBrokerUpSeries = "dralvo_broker_up";
inline constexpr std::string_view kFramesSeries = "dralvo_frames_total";
inline constexpr std::string_view kOutsideAgeSeries = "dralvo_outside_age_seconds";
inline constexpr std::string_view kRoomAgeSeries = "dralvo_room_age_seconds";
inline constexpr std::string_view kMeterAgeSeries = "dralvo_meter_age_seconds";

// The address cannot be served: what() names it and why.
class MetricsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the bridge knows of the broker side, and of its alarm command, asked at each scrape.
struct BrokerState {
  bool connected = false;
  std::uint64_t frames_late = 0;     // published after a reconnect
  std::uint64_t frames_dropped = 0;  // given up while the broker was away
  std::uint64_t frames_refused = 0;  // answered by the broker with a refusal
  // The alarm command (--on-alarm), when there is one: commands run, failed, and events
  // dropped with the queue full.
  bool alarm_command = false;
  std::uint64_t alarm_commands = 0;
  std::uint64_t alarm_commands_failed = 0;
  std::uint64_t alarm_events_dropped = 0;
};

class BridgeMetrics final : public BridgeGauges {
 public:
  // Serves GET /metrics on `address`, HOST:PORT ("127.0.0.1:9464", "[::1]:9464"; port 0
  // picks a free one). Throws MetricsError when it cannot listen there. `broker` is called
  // on the server's thread.
  BridgeMetrics(const std::string& address, std::string prefix,
                std::function<BrokerState()> broker);
  ~BridgeMetrics() override;
  BridgeMetrics(const BridgeMetrics&) = delete;
  BridgeMetrics& operator=(const BridgeMetrics&) = delete;

  // Every frame as it is published: counted, and its fields kept, each until a frame brings
  // it again (a state whose byte the screen does not show keeps the one before, as the
  // screen does).
  void Observe(const Frame& frame) override;
  // Whether the serial line is open; a change to lost is counted.
  void SetSerialUp(bool up) override;
  // The farm state's part, copied: the active alarms by channel and kind, the stale flags,
  // the last frame's time.
  void Update(const FarmState& state) override;

  int port() const;  // the port it listens on

  // The text a scrape gets, in Prometheus's text format; `now_ns` is the monotonic time the
  // ages are measured to (the farm state's clock, as Update took it).
  std::string Text(std::int64_t now_ns) const;

  class State;  // everything observed, behind one lock

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<prometheus::Exposer> exposer_;
};

}  // namespace dralvo::metrics
