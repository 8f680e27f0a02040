// Power frames: "SP", then seven big-endian signed 16-bit raw values (decoding/frame.h).
#pragma once

#include "decoding/frame.h"
#include "devices/text_console.h"

namespace dralvo {

// Blanks the six electrical value windows and writes the seven values; the flow cell is
// only written over.
void ShowPowerFrame(TextConsole& con, const PowerValues& values);

}  // namespace dralvo
