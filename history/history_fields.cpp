#include "history/history_fields.h"

#include <algorithm>

#include "protocol/catalogue.h"

namespace dralvo::history {
namespace {

// A minute's min, mean and max make sense of a number; a state or a word has none.
bool Numeric(const Field& field) {
  return field.kind == FieldKind::kNumber || field.kind == FieldKind::kReal;
}

std::optional<double> NumberOf(const Frame& frame, const Field& field) {
  // The catalogue's FieldValue, not this namespace's struct of that name.
  if (field.kind == FieldKind::kReal) return ::dralvo::FieldValue(frame, field);
  if (const std::optional<std::uint8_t> byte = FieldByte(frame, field))
    return static_cast<double>(*byte);
  return std::nullopt;
}

}  // namespace

std::vector<FieldValue> NumericValues(const Frame& frame) {
  std::vector<FieldValue> values;
  const std::optional<int> slot = ValueSlot(frame);
  if (!slot) return values;
  for (const Field& field : FieldsOf(GroupOfSlot(*slot))) {
    if (!Numeric(field)) continue;
    if (const std::optional<double> value = NumberOf(frame, field)) {
      values.push_back({field.key, *value});
    }
  }
  return values;
}

const std::vector<std::string_view>& HistoryKeys() {
  // The catalogue's order; a key two groups share (the temperature) is listed once.
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> all;
    for (const Field& field : Catalogue()) {
      if (Numeric(field) && std::find(all.begin(), all.end(), field.key) == all.end()) {
        all.push_back(field.key);
      }
    }
    return all;
  }();
  return keys;
}

int FieldDecimals(std::string_view key) {
  for (const Field& field : Catalogue()) {
    if (Numeric(field) && field.key == key) return field.decimals;
  }
  return 0;
}

std::vector<std::string_view> KeysOfSlot(std::optional<int> slot) {
  if (!slot) return HistoryKeys();
  std::vector<std::string_view> keys;
  for (const std::string_view key : HistoryKeys()) {
    for (const Field& field : FieldsOf(GroupOfSlot(*slot))) {
      if (Numeric(field) && field.key == key) {
        keys.push_back(key);
        break;
      }
    }
  }
  return keys;
}

}  // namespace dralvo::history
