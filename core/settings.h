// What a farm sets for its monitors and its bridge: how long a value stays current without
// a frame, the limits of each room's climate in each phase, and the bell. Plain data with
// the defaults a farm without a settings file gets; reading a file is settings/'s job.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/frame.h"

namespace dralvo {

// The lowest and the highest value that are right, both included.
struct Limits {
  int low = 0, high = 255;
  friend bool operator==(const Limits&, const Limits&) = default;
};

// A room's climate in one phase: a value outside its limits is an alarm. None: not watched.
struct ClimateLimits {
  std::optional<Limits> temperature;  // degrees C
  std::optional<Limits> humidity;     // percent
  friend bool operator==(const ClimateLimits&, const ClimateLimits&) = default;
};

// The operation modes that have limits: the frame's code 0 (hyphae) and 1 (mushroom).
inline constexpr int kPhases = 2;

struct Settings {
  // A channel's values, and the meter's, are stale once their last frame is older than
  // this (a few of the controller's cycles).
  std::int64_t stale_after_ms = 5 * 60 * 1000;
  std::int64_t meter_stale_after_ms = 5 * 60 * 1000;
  // A frame from a broker that comes this long after its time is told in the log.
  std::int64_t late_after_ms = 10 * 1000;
  // How far a value must come back inside a limit it crossed before the alarm ends, so
  // that a value hovering at the limit does not raise and clear it again and again.
  int temperature_hysteresis = 1;  // degrees C
  int humidity_hysteresis = 2;     // percent
  bool bell = true;                // the terminal bell for every new alarm
  // While an alarm is unacknowledged (and not shelved) the bell rings again this often;
  // 0: once, when it comes.
  int bell_repeat_s = 300;
  // How many days of minutes, alarms and silences a history store keeps.
  int history_days = 400;
  // By room (index 1 to 8; 0, the external channel, has none) and operation mode.
  std::array<std::array<ClimateLimits, kPhases>, kChannels> limits{};
  // The bridge's alarm command (dralvo-bridge --on-alarm), for /bin/sh -c; empty: none.
  // Ended once it runs this long.
  std::string on_alarm;
  std::int64_t on_alarm_timeout_ms = 30 * 1000;

  // The limits of `room` in operation mode `mode`; none for a mode without limits.
  const ClimateLimits* LimitsFor(int room, std::uint8_t mode) const {
    if (room < 1 || room > kLastRoom || mode >= kPhases) return nullptr;
    return &limits[static_cast<std::size_t>(room)][mode];
  }
};

}  // namespace dralvo
