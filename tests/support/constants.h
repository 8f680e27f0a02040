// Values several tests spell alike: how the main screen's fields look, and the moment the
// recording's tests write and read back.
#pragma once

#include <cstdint>
#include <string>

#include "devices/text_console.h"

namespace dralvo::testing {

// A field's text on the main screen: bright white on blue.
inline constexpr std::uint8_t kWhiteOnBlue = MakeAttr(15, 1);
// The degree sign in code page 437, as the temperatures show it.
inline const std::string kDegree = "\xF8";

// 2026-12-22T13:03:07.123Z: a winter day, so that Berlin is one hour ahead.
inline constexpr std::int64_t kWinterMs = 1'797'944'587'123;

}  // namespace dralvo::testing
