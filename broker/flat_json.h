// A strict reader for the small JSON the broker brings us from others: one object of plain
// values (a request), or an array of such objects (a bridge's list of alarms). Outside
// input: anything else is refused whole (nesting, a key given twice, bytes after the end, a
// control character in a string, a bad escape or number, more than the caller's bound).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dralvo::broker {

struct FlatValue {
  enum class Type : std::uint8_t { kString, kNumber, kBool, kNull };
  Type type = Type::kNull;
  std::string text;   // kString, unescaped (UTF-8)
  double number = 0;  // kNumber
  bool flag = false;  // kBool
};

struct FlatObject {
  // The value of `key`; none when the object has no such key.
  const FlatValue* Find(std::string_view key) const;
  // The string, or the whole number (within [low, high]), of `key`; none when it is missing
  // or not one.
  std::optional<std::string> String(std::string_view key) const;
  std::optional<long long> Whole(std::string_view key, long long low, long long high) const;
  std::vector<std::pair<std::string, FlatValue>> members;  // in their order
};

// `json` (at most `max_bytes`) as one object; none for anything else.
std::optional<FlatObject> ParseFlatObject(std::string_view json, std::size_t max_bytes);
// `json` (at most `max_bytes`) as an array of at most `max_items` objects; none otherwise.
std::optional<std::vector<FlatObject>> ParseFlatArray(std::string_view json, std::size_t max_bytes,
                                                      std::size_t max_items);

}  // namespace dralvo::broker
