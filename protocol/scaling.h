// Raw 16-bit meter values to physical units. The divisor is 32767: raw 32767 is full scale.
#pragma once

#include <cstdint>

namespace dralvo {

// Each takes the meter's raw 16-bit value; the arithmetic is wide enough for every one.
double ScaleVoltage(std::int16_t raw);  // full scale 367.7 V
double ScaleCurrent(std::int16_t raw);  // full scale 8.16 A, before CurrentScale
double ScalePower(std::int16_t raw);    // full scale 3000, before CurrentScale
double ScalePowerFactor(std::int16_t raw);
double ScaleFlow(std::int16_t raw);  // full scale 100 l/min

// What the current and the three powers are multiplied by after their scaling.
inline constexpr std::uint8_t CurrentScale = 10;

}  // namespace dralvo
