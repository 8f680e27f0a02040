// Channel frames: "CH", the channel number, then one byte a field.
#pragma once

#include <cstdint>
#include <string_view>

#include "devices/text_console.h"

namespace dralvo {

void WriteFlagCell(TextConsole& con, std::uint8_t value, std::uint8_t column, std::uint8_t row);
void WriteOverrideCell(TextConsole& con, std::uint8_t value, std::uint8_t column, std::uint8_t row);
void WriteControlModeCell(TextConsole& con, std::uint8_t value, std::uint8_t column, std::uint8_t row);
void WriteOperationModeCell(TextConsole& con, std::uint8_t value, std::uint8_t column, std::uint8_t row);
void ShowChannelFrame(TextConsole& con, std::string_view frame);

}  // namespace dralvo
