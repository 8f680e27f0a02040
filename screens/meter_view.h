// A power frame's seven values in "Consumption" (the values as protocol/frame.h decodes them).
#pragma once

#include "devices/text_console.h"
#include "protocol/frame.h"

namespace dralvo {

// The decimals "Consumption" shows: the power factor with 4, every other value with 2. The
// broker's JSON writes each value with the same decimals, rounded the same way.
inline constexpr int kMeterDecimals = 2;
inline constexpr int kPowerFactorDecimals = 4;

// Blanks the six electrical value windows and writes the seven values; the flow cell is
// only written over.
void ShowPowerFrame(TextConsole& con, const PowerValues& values);

}  // namespace dralvo
