// The screen's geometry in one place: where every section, value cell, window and
// clickable field lies, in 1-based screen cells (column, row). The drawing code, the
// decoders and the control loop take their positions from here.
#pragma once

#include <cstdint>

#include "protocol/frame.h"

namespace dralvo::layout {

// Code page 437 single-line box characters, and the degree sign.
inline constexpr std::uint8_t kTopLeft = 218, kTopRight = 191;
inline constexpr std::uint8_t kBottomLeft = 192, kBottomRight = 217;
inline constexpr std::uint8_t kHorizontal = 196, kVertical = 179;
inline constexpr char kDegreeSign[] = "\xF8";

struct Rect {
  int x1, y1, x2, y2;  // inclusive
};

// The main screen's frame: the outer box, the horizontal lines under the section titles,
// and the vertical line between channel #0 and the rooms.
inline constexpr Rect kMainBox{1, 1, 80, 24};
inline constexpr int kSectionLineRows[] = {1, 11, 16, 19, 24};
inline constexpr int kDividerColumn = 17;
inline constexpr Rect kDividerStatus{17, 2, 17, 10};    // beside "Status and values"
inline constexpr Rect kDividerOverride{17, 12, 17, 15};  // beside "Override"

// Section titles, each at column 3 of its line.
inline constexpr int kTitleColumn = 3;
inline constexpr int kStatusTitleRow = 1, kOverrideTitleRow = 11;
inline constexpr int kConsumptionTitleRow = 16, kLogTitleRow = 19;

// Channel columns: #0 left of the divider, rooms #1 to #8 (kLastRoom) at 7 n + 17.
inline constexpr int kExternalColumn = 8;
constexpr int RoomColumn(int n) { return 7 * n + 17; }
constexpr int ChannelColumn(int n) { return n == 0 ? kExternalColumn : RoomColumn(n); }

// Labels: channel #0's at column 3, the rooms' at column 19. "Status and values" holds
// table entry i on row i + 3; "Override" repeats entries 5 to 7 on rows 13 to 15.
inline constexpr int kExternalLabelColumn = 3, kRoomLabelColumn = 19;
inline constexpr int kStatusFirstRow = 3;     // row of table entry 0
inline constexpr int kOverrideFirstEntry = 5;
inline constexpr int kOverrideRowOffset = 8;  // entry i (>= 5) on row i + 8
inline constexpr int kChannelHeaderRows[] = {2, 12};
constexpr int StatusRow(int entry) { return kStatusFirstRow + entry; }
constexpr int OverrideRow(int entry) { return entry + kOverrideRowOffset; }

// The rows of a channel's values in its column, as its labels stand: the temperature (T),
// the rooms' humidity (RH); #0's breaker and water pressures (BE, LP, HP); a room's
// operation and control modes and breaker (OM, CM, BE); the three outputs (#0's water tubes
// T1-T3, a room's LA, VE, HE) and, in "Override", their overrides.
inline constexpr int kTemperatureRow = StatusRow(0);
inline constexpr int kHumidityRow = StatusRow(1);
inline constexpr int kExternalFlagRows[] = {StatusRow(2), StatusRow(3), StatusRow(4)};
inline constexpr int kOperationModeRow = StatusRow(2);
inline constexpr int kControlModeRow = StatusRow(3);
inline constexpr int kRoomBreakerRow = StatusRow(4);
inline constexpr int kOutputRows[] = {StatusRow(5), StatusRow(6), StatusRow(7)};
inline constexpr int kOverrideRows[] = {OverrideRow(5), OverrideRow(6), OverrideRow(7)};

// How far a channel's value cells reach right of its column: its longest text, "255 °C "
// on #0 and "255 °C" in a room (one blank column is left before the next room).
inline constexpr int kExternalValueWidth = 7, kRoomValueWidth = 6;
constexpr int ValueWidth(int n) { return n == 0 ? kExternalValueWidth : kRoomValueWidth; }
// The rows that hold a channel's values: "Status and values" (#0 has none on row 4), and
// the three overrides.
inline constexpr int kValueRows[] = {StatusRow(0),   StatusRow(1),   StatusRow(2),  StatusRow(3),
                                     StatusRow(4),   StatusRow(5),   StatusRow(6),  StatusRow(7),
                                     OverrideRow(5), OverrideRow(6), OverrideRow(7)};
constexpr bool HasValueRow(int n, int row) { return n != 0 || row != kHumidityRow; }

// "Consumption": three label columns on rows 17 and 18, the flow alone at column 63.
inline constexpr int kMeterRows[] = {17, 18};
inline constexpr int kMeterLabelColumns[] = {3, 23, 43};
inline constexpr int kFlowLabelColumn = 63;

// The meter's value cells and the windows blanked before a new power frame is written.
struct Position {
  int column, row;
};
inline constexpr Position kVoltageCell{9, 17}, kCurrentCell{9, 18};
inline constexpr Position kPowerFactorCell{30, 17}, kActiveCell{30, 18};
inline constexpr Position kReactiveCell{46, 17}, kApparentCell{46, 18};
inline constexpr Position kFlowCell{67, 17};  // written over, never blanked
inline constexpr Rect kMeterValueWindows[] = {{9, 17, 21, 18}, {30, 17, 41, 18}, {46, 17, 61, 18}};
// Where the flow's text can reach: from its cell to the section's last column.
inline constexpr Rect kFlowValueCells{67, 17, 79, 17};

// The log window, and the clock's title " HH:MM:SS " with its three digit pairs. A log
// line starts in the window's second column.
inline constexpr Rect kLogWindow{3, 20, 78, 23};
inline constexpr int kLogRows = kLogWindow.y2 - kLogWindow.y1 + 1;
inline constexpr int kLogTextColumn = 2;
// The characters a log line holds before it wraps (75).
inline constexpr int kLogTextWidth = kLogWindow.x2 - kLogWindow.x1 + 2 - kLogTextColumn;
inline constexpr Position kClockTitle{70, 1};
inline constexpr int kClockRow = 1;
inline constexpr int kClockColumns[] = {71, 74, 77};  // hours, minutes, seconds

// The status bar on row 25: its clickable legends, and the hint right-aligned to column 79
// in the part from column 30.
inline constexpr int kStatusBarRow = 25;
inline constexpr Rect kHelpField{2, 25, 8, 25};      // "F1 Help" on the main screen
inline constexpr Rect kExitField{11, 25, 18, 25};    // "ESC Exit" on the main screen
inline constexpr Rect kHelpExitField{2, 25, 9, 25};  // "ESC Exit" on the help screen
inline constexpr int kHintFirstColumn = 30;
inline constexpr int kHintLastColumn = 79;

// Where the pointer gets a label's description: rectangles over the labels and their colons
// (inclusive), tested in order, none overlapping. #0's rectangle also takes row 4, which
// has no label (its hint is empty); the one over "cosFi" and "P" is wider than "P:".
enum class HintTable { kExternal, kRoom, kPower };
struct HintRegion {
  Rect cells;
  HintTable table;
  int first_entry;  // the table entry of the region's top row; one entry a row below it
};
inline constexpr HintRegion kHintRegions[] = {
    {{3, 3, 5, 10}, HintTable::kExternal, 0},  {{19, 3, 21, 10}, HintTable::kRoom, 0},
    {{3, 13, 5, 15}, HintTable::kExternal, 5}, {{19, 13, 21, 15}, HintTable::kRoom, 5},
    {{3, 17, 7, 18}, HintTable::kPower, 0},    {{23, 17, 28, 18}, HintTable::kPower, 2},
    {{43, 17, 44, 18}, HintTable::kPower, 4},  {{63, 17, 65, 17}, HintTable::kPower, 6},
};

// Where the pointer gets a value's description and the time its frame came: over each
// channel's value cells (kValueRows, ValueWidth) the table of its label's region, and over
// the meter's value windows the power table, one entry a row as for the labels.
struct ValueHintRegion {
  Rect cells;
  HintTable table;
  int first_entry;
  int slot;  // the channel, or kMeterSlot
};
inline constexpr ValueHintRegion kMeterValueHintRegions[] = {
    {kMeterValueWindows[0], HintTable::kPower, 0, kMeterSlot},
    {kMeterValueWindows[1], HintTable::kPower, 2, kMeterSlot},
    {kMeterValueWindows[2], HintTable::kPower, 4, kMeterSlot},
    {kFlowValueCells, HintTable::kPower, 6, kMeterSlot},
};
// A channel's value cells in "Status and values" (first) and in "Override" (second).
constexpr ValueHintRegion ChannelValueHintRegion(int n, bool override_rows) {
  const HintTable table = n == 0 ? HintTable::kExternal : HintTable::kRoom;
  const int x1 = ChannelColumn(n), x2 = ChannelColumn(n) + ValueWidth(n) - 1;
  if (override_rows)
    return {{x1, kOverrideRows[0], x2, kOverrideRows[2]}, table, kOverrideFirstEntry, n};
  return {{x1, kStatusFirstRow, x2, kOutputRows[2]}, table, 0, n};
}

// The help screen's box over a shadow two columns right and one row below.
inline constexpr Rect kHelpBox{4, 3, 77, 21};
inline constexpr Rect kHelpShadow{5, 4, 79, 22};
inline constexpr Position kHelpTitle{6, 3};
inline constexpr int kHelpLabelColumn = 7, kHelpPowerColumn = 46;
inline constexpr int kHelpExternalFirstRow = 5, kHelpRoomFirstRow = 13, kHelpPowerFirstRow = 5;

// The trend screen: a slot's last 24 hours, one column 20 minutes (four five-minute steps),
// an hour three columns. A title row; a panel for each of the slot's two numbers (the
// temperature, the humidity), a header row over its plot rows, the plot's scale in the
// columns left of its vertical axis; rows marking the alarms and the silences under the
// plots; the hour axis and its labels; a legend; and the bar with "ESC Close".
inline constexpr std::uint8_t kTrendFull = 219, kTrendLowerHalf = 220, kTrendUpperHalf = 223;
inline constexpr std::uint8_t kTrendShade = 176;  // light shade: the min-to-max band, silences
inline constexpr std::uint8_t kTrendTick = 193;   // the hour axis's tick
inline constexpr int kTrendStepsPerColumn = 4;
inline constexpr int kTrendPlotColumns = 72;
inline constexpr int kTrendColumnsPerHour = 3;
inline constexpr int kTrendAxisColumn = 6;
inline constexpr int kTrendPlotFirstColumn = 7;
inline constexpr int kTrendPlotLastColumn = kTrendPlotFirstColumn + kTrendPlotColumns - 1;
inline constexpr int kTrendScaleColumn = 1;  // the scale's numbers, right-aligned to column 4
inline constexpr int kTrendScaleWidth = 4;
inline constexpr int kTrendTextColumn = 2;
inline constexpr int kTrendTitleRow = 1;
struct TrendPanel {
  int header_row, first_row, last_row;
};
inline constexpr TrendPanel kTrendPanels[] = {{2, 3, 10}, {11, 12, 19}};
inline constexpr int kTrendAlarmRow = 20, kTrendStaleRow = 21;
inline constexpr int kTrendAxisRow = 22, kTrendHourRow = 23, kTrendLegendRow = 24;
inline constexpr int kTrendHourLabelEvery = 3;          // hours between two labels
inline constexpr Position kTrendAbsentText{3, 12};      // where "no history here" stands
inline constexpr Rect kTrendCloseField{2, 25, 10, 25};  // "ESC Close"
// Where a click opens a channel's trend: its number ("#3") in either CH row.
constexpr Rect ChannelNumberField(int n, int header_row) {
  return {ChannelColumn(n), header_row, ChannelColumn(n) + 1, header_row};
}

}  // namespace dralvo::layout
