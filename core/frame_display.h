// What a frame does to the main screen, by its kind: a channel or power frame writes its
// values, any other frame is a line of the log window; and the forms the farm state gives
// the values (stale, alarms). The monitor shows its frames on its console with these, and
// the bridge on the copy of the screen it publishes for the browser, so the two screens
// always agree.
#pragma once

#include <cstdint>

#include "core/farm_state.h"
#include "devices/text_console.h"
#include "protocol/frame.h"

namespace dralvo {

// `NextLogRow` is the log window's, as AddLogLine keeps it. A channel or power frame too
// short for its kind has no fields and shows nothing.
void ShowFrame(TextConsole& con, std::uint8_t& NextLogRow, const Frame& frame);
// The value cells of each slot whose bit `changed_slots` has set (a channel 0-8, or
// kMeterSlot; FarmState::TakeChangedSlots) as `state` has them: stale, alarms, or as drawn.
void ShowValueLooks(TextConsole& con, const FarmState& state, std::uint32_t changed_slots);
// The listed alarm whose value cell holds (column, row); none elsewhere.
const AlarmEntry* AlarmAt(const FarmState& state, int column, int row);

}  // namespace dralvo
