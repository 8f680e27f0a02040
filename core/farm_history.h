// The farm's past as the monitor keeps it and reads it back: a store on a serial line, none
// on a broker. The loop hands it every frame it shows and every event of the farm state,
// and asks it for a channel's last day when the trend screen opens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/farm_state.h"
#include "protocol/frame.h"
#include "protocol/trend.h"

namespace dralvo {

class FarmHistory {
 public:
  virtual ~FarmHistory() = default;
  virtual void OnFrame(const Frame& frame) = 0;
  virtual void OnEvent(const FarmEvent& event) = 0;
  // Once a pass, after the farm state's check, with the wall clock: its silences followed,
  // what is due written. Never throws: a failed write is told (TakeNote) and tried again.
  virtual void OnPass(const FarmState& state, std::int64_t now_ms) = 0;
  // The next thing to tell in the log; empty when there is none.
  virtual std::string TakeNote() = 0;
  // The slot's last 24 hours to `now_ms`; none, with why in `why`, when it cannot be read.
  // Never throws.
  virtual std::optional<Trend> DayOf(int slot, std::int64_t now_ms, std::string& why) = 0;
};

}  // namespace dralvo
