// A channel frame's values in its channel's column: temperature, humidity, modes, flags and
// the outputs' overrides (the fields as protocol/frame.h decodes them).
#pragma once

#include <cstdint>

#include "devices/text_console.h"
#include "protocol/frame.h"

namespace dralvo {

void WriteFlagCell(TextConsole& con, std::uint8_t value, std::uint8_t column, std::uint8_t row);
void WriteOverrideCell(TextConsole& con, std::uint8_t value, std::uint8_t column, std::uint8_t row);
void WriteControlModeCell(TextConsole& con, std::uint8_t value, std::uint8_t column,
                          std::uint8_t row);
void WriteOperationModeCell(TextConsole& con, std::uint8_t value, std::uint8_t column,
                            std::uint8_t row);
// Writes the fields the frame holds into its channel's column; a cell whose field is missing,
// or a flag above 3, keeps what it showed. A channel above 8 has no column and shows nothing.
void ShowChannelFrame(TextConsole& con, const ChannelFields& fields);

}  // namespace dralvo
