// Which values of a frame the history keeps, by the JSON key the bridge gives each
// (dralvo-bridge(1)): the numbers a minute's min, mean and max make sense of. States and
// words are the journal's (alarms) or not kept. The one place that knows the fields, so
// the store follows wherever the keys are defined.
#pragma once

#include <string_view>
#include <vector>

#include "protocol/frame.h"

namespace dralvo::history {

struct FieldValue {
  std::string_view key;  // "temperature_c", "voltage_v", ...
  double value = 0;
};

// The numeric values of a decoded channel or power frame, in the order of HistoryKeys();
// none for any other frame.
std::vector<FieldValue> NumericValues(const Frame& frame);

// Every key NumericValues gives, in the order the exports list them.
const std::vector<std::string_view>& HistoryKeys();

// The decimals a value of `key` is written with, as the screen and the JSON write it
// (0 for whole numbers); a mean gets kMeanExtraDecimals more.
int FieldDecimals(std::string_view key);
inline constexpr int kMeanExtraDecimals = 3;

// "channel 3", "meter": how an export and the journal name a slot; "source" for the whole
// source (kSourceSlot).
inline constexpr int kSourceSlot = -1;
std::string_view SlotWord(int slot);

}  // namespace dralvo::history
