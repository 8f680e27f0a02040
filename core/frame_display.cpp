/*
 * Draws frames on a text console, along with the stale and alarm marks the farm state gives their
 * values. ShowFrame finds the frame's kind in a table and calls the function listed there, while
 * ShowValueLooks rebuilds the look of each slot flagged as changed. AlarmAt goes the other way,
 * from a screen cell to a listed alarm. Both directions take the row from AlarmRow, so marking and
 * lookup agree.
 */
#include "core/frame_display.h"

#include "screens/channel_view.h"
#include "screens/layout.h"
#include "screens/log_window.h"
#include "screens/meter_view.h"
#include "screens/value_forms.h"

namespace dralvo {

namespace {

// Each frame kind and what shows it; a new kind is one more row here and in ClassifyFrame.
struct FrameHandler {
  FrameKind kind;
  void (*show)(TextConsole& con, std::uint8_t& NextLogRow, const Frame& frame);
};
constexpr FrameHandler kFrameHandlers[] = {
    {FrameKind::ChannelFrame,
     [](TextConsole& con, std::uint8_t&, const Frame& f) {
       if (f.channel) ShowChannelFrame(con, *f.channel);
     }},
    {FrameKind::PowerFrame,
     [](TextConsole& con, std::uint8_t&, const Frame& f) {
       if (f.power) ShowPowerFrame(con, *f.power);
     }},
    {FrameKind::LogFrame, [](TextConsole& con, std::uint8_t& NextLogRow,
                             const Frame& f) { AddLogLine(con, NextLogRow, f.bytes); }},
};

// The row of an alarm's cell in its channel's column.
int AlarmRow(const Alarm& a) {
  // Channel 0 has its breaker on a flag row, the other channels on the room row. The humidity
  // kinds leave the switch for the return below.
  switch (a.kind) {
    case AlarmKind::kBreaker:
      return a.channel == 0 ? layout::kExternalFlagRows[0] : layout::kRoomBreakerRow;
    case AlarmKind::kLowPressure: return layout::kExternalFlagRows[1];
    case AlarmKind::kHighPressure: return layout::kExternalFlagRows[2];
    case AlarmKind::kTemperatureHigh:
    case AlarmKind::kTemperatureLow: return layout::kTemperatureRow;
    case AlarmKind::kHumidityHigh:
    case AlarmKind::kHumidityLow: break;
  }
  return layout::kHumidityRow;
}

void ShowValueLook(TextConsole& con, const FarmState& state, int slot) {
  if (slot == kMeterSlot) {
    ShowMeterLook(con, state.Stale(slot));
    return;
  }
  ValueLook look;
  look.stale = state.Stale(slot);
  // Bit n of a mask stands for screen row n, so rows must stay below 32: alarms on rows 5 and 7
  // give 0xA0. A high and a low sharing a row share its bit.
  for (const Alarm& a : state.Alarms())
    if (a.channel == slot) look.alarm_rows |= 1u << AlarmRow(a);
  for (const AlarmEntry& entry : state.AlarmList()) {
    if (entry.alarm.channel == slot && entry.state == AlarmState::kUnacknowledged)
      look.unacknowledged_rows |= 1u << AlarmRow(entry.alarm);
  }
  ShowChannelLook(con, slot, look);
}

}  // namespace

const AlarmEntry* AlarmAt(const FarmState& state, int column, int row) {
  const AlarmEntry* found = nullptr;
  for (const AlarmEntry& entry : state.AlarmList()) {
    const int n = entry.alarm.channel;
    // x2 is the last column inside the cell: a start of 10 and a width of 4 cover 10 to 13.
    const int x1 = layout::ChannelColumn(n), x2 = x1 + layout::ValueWidth(n) - 1;
    if (row != AlarmRow(entry.alarm) || column < x1 || column > x2) continue;
    // Of a room's high and low on one row, the one that calls first.
    if (!found ||
        (entry.state == AlarmState::kUnacknowledged && found->state != AlarmState::kUnacknowledged))
      found = &entry;
  }
  return found;
}

void ShowValueLooks(TextConsole& con, const FarmState& state, std::uint32_t changed_slots) {
  for (int slot = 0; slot < kSlots; ++slot)
    if (changed_slots >> slot & 1u) ShowValueLook(con, state, slot);
}

void ShowFrame(TextConsole& con, std::uint8_t& NextLogRow, const Frame& frame) {
  for (const FrameHandler& handler : kFrameHandlers) {
    // A kind without a row in the table draws nothing.
    if (handler.kind == frame.kind) handler.show(con, NextLogRow, frame);
  }
}

}  // namespace dralvo
