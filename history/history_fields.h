// Which values of a frame the history keeps, by the JSON key the bridge gives each
// (dralvo-bridge(1)): the numbers a minute's min, mean and max make sense of. States and
// words are the journal's (alarms) or not kept. Made from the catalogue of fields
// (protocol/catalogue.h): its numbers and meter values, with their decimals, so a row added
// there is kept here with no other edit.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "protocol/frame.h"

namespace dralvo::history {

struct FieldValue {
  std::string_view key;  // "temperature_c", "voltage_v", ...
  double value = 0;
};

// The numeric values of a decoded channel or power frame, in the catalogue's order;
// none for any other frame.
std::vector<FieldValue> NumericValues(const Frame& frame);

// Every key NumericValues gives, in the order the exports list them.
const std::vector<std::string_view>& HistoryKeys();

// The decimals a value of `key` is written with, as the screen and the JSON write it
// (0 for whole numbers); a mean gets kMeanExtraDecimals more.
int FieldDecimals(std::string_view key);
inline constexpr int kMeanExtraDecimals = 3;

// The keys a slot's frames give (every key for none), in the order of HistoryKeys().
std::vector<std::string_view> KeysOfSlot(std::optional<int> slot);

}  // namespace dralvo::history
