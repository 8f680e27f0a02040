#include "protocol/scaling.h"

namespace dralvo {

// The meter's full scale sits at raw 32767, so that is the divisor, not 32768. Power and
// flow multiply in integers first: 32768 * 3000 still fits in 32 bits, so that step is exact.

double ScaleVoltage(std::int16_t raw) { return static_cast<double>(raw) * 367.7 / 32767; }

double ScaleCurrent(std::int16_t raw) { return static_cast<double>(raw) * 8.16 / 32767; }

double ScalePower(std::int16_t raw) {
  return static_cast<double>(std::int32_t{raw} * 3000) / 32767;
}

double ScalePowerFactor(std::int16_t raw) { return static_cast<double>(raw) / 32767; }

double ScaleFlow(std::int16_t raw) { return static_cast<double>(std::int32_t{raw} * 100) / 32767; }

}  // namespace dralvo
