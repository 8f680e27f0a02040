// The screen's geometry in one place: where every section, value cell, window and
// clickable field lies, in 1-based screen cells (column, row). The drawing code, the
// decoders and the control loop take their positions from here.
#pragma once

#include <cstdint>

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

// Channel columns: #0 left of the divider, rooms #1 to #8 at 7 n + 17.
inline constexpr int kExternalColumn = 8;
inline constexpr int kLastRoom = 8;
constexpr int RoomColumn(int n) { return 7 * n + 17; }
constexpr int ChannelColumn(int n) { return n == 0 ? kExternalColumn : RoomColumn(n); }

// Labels: channel #0's at column 3, the rooms' at column 19. "Status and values" holds
// table entry i on row i + 3; "Override" repeats entries 5 to 7 on rows 13 to 15.
inline constexpr int kExternalLabelColumn = 3, kRoomLabelColumn = 19;
inline constexpr int kStatusFirstRow = 3;     // row of table entry 0
inline constexpr int kOverrideFirstEntry = 5;
inline constexpr int kOverrideRowOffset = 8;  // entry i (>= 5) on row i + 8
inline constexpr int kChannelHeaderRows[] = {2, 12};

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

// The log window, and the clock's title " HH:MM:SS " with its three digit pairs.
inline constexpr Rect kLogWindow{3, 20, 78, 23};
inline constexpr int kLogRows = kLogWindow.y2 - kLogWindow.y1 + 1;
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

// The help screen's box over a shadow two columns right and one row below.
inline constexpr Rect kHelpBox{4, 3, 77, 21};
inline constexpr Rect kHelpShadow{5, 4, 79, 22};
inline constexpr Position kHelpTitle{6, 3};
inline constexpr int kHelpLabelColumn = 7, kHelpPowerColumn = 46;
inline constexpr int kHelpExternalFirstRow = 5, kHelpRoomFirstRow = 13, kHelpPowerFirstRow = 5;

}  // namespace dralvo::layout
