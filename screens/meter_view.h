// A power frame's seven values in "Consumption" (the values as protocol/frame.h decodes them,
// with the decimals of protocol/catalogue.h).
#pragma once

#include "devices/text_console.h"
#include "protocol/catalogue.h"
#include "protocol/frame.h"

namespace dralvo {

// Blanks the six electrical value windows and writes the seven values; the flow cell is
// only written over.
void ShowPowerFrame(TextConsole& con, const PowerValues& values);

}  // namespace dralvo
