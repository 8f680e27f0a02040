// The time of day in the title " HH:MM:SS " on row 1, redrawn when the second changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "devices/clock.h"
#include "devices/text_console.h"

namespace dralvo {

std::string TwoDigits(std::uint16_t n);
// "14:02:11": a time of day as the notes give it.
std::string HoursMinutesSeconds(const TimeOfDay& t);
void UpdateClock(TextConsole& con, Clock& clock, std::optional<TimeOfDay>& LastShownTime);

}  // namespace dralvo
