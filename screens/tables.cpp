#include "screens/tables.h"

namespace dralvo {

// Index = row of "Status and values" minus 3. Entry 1 is empty: channel #0 has no field
// on row 4, so it gets no label, no help line and an empty hint.
const std::array<std::string_view, 8> ExternalLabels = {
    "T", "", "BE", "LP", "HP", "T1", "T2", "T3"};
const std::array<std::string_view, 8> ExternalDescriptions = {
    "external temperature in \xF8" "C",
    "",
    "overcurrent breaker error",
    "low water pressure error",
    "high water pressure error",
    "status of the 1st water tube",
    "status of the 2nd water tube",
    "status of the 3rd water tube"};

const std::array<std::string_view, 8> RoomLabels = {
    "T", "RH", "OM", "CM", "BE", "LA", "VE", "HE"};
const std::array<std::string_view, 8> RoomDescriptions = {
    "internal temperature in \xF8" "C",
    "internal relative humidity in %",
    "operation mode (hyphae/mushroom)",
    "control mode (auto/manual)",
    "overcurrent breaker error",
    "status of the lamp output",
    "status of the ventilator output",
    "status of the heater output"};

const std::array<std::string_view, 7> PowerLabels = {
    "Urms", "Irms", "cosFi", "P", "Q", "S", "qv"};
const std::array<std::string_view, 7> PowerDescriptions = {
    "effective voltage in V",
    "effective current in A",
    "power factor",
    "active power in W",
    "reactive power in VAr",
    "apparent power in VA",
    "water flow rate in l/min"};

// 0: the help screen's legend, 1: the main screen's.
const std::array<std::string_view, 2> StatusBarTexts = {
    " &ESC Exit",
    " &F1 Help  &ESC Exit"};

}  // namespace dralvo
