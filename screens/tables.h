// The fixed texts of the screens: labels and their descriptions (same index, same row) and
// the status-bar legends. (The power values' CurrentScale is the wire format's:
// protocol/scaling.h.)
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace dralvo {

// "\xF8" is the code page 437 degree sign.
extern const std::array<std::string_view, 8> ExternalLabels;
extern const std::array<std::string_view, 8> ExternalDescriptions;
extern const std::array<std::string_view, 8> RoomLabels;
extern const std::array<std::string_view, 8> RoomDescriptions;
extern const std::array<std::string_view, 7> PowerLabels;
extern const std::array<std::string_view, 7> PowerDescriptions;
// "&" marks the start of a key name drawn red; it takes no cell.
extern const std::array<std::string_view, 2> StatusBarTexts;

}  // namespace dralvo
