// A JSON object written field by field, for the bridge's payloads: the decoded frames and
// the discovery configurations. Strings are escaped, so any valid UTF-8 (a topic prefix)
// can stand in them.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "protocol/text.h"

namespace dralvo::broker {

class JsonObject {
 public:
  // `raw` is JSON already: a number, true, false, null, an object or an array.
  JsonObject& Raw(std::string_view name, std::string_view raw);
  JsonObject& Text(std::string_view name, std::string_view text) {
    return Raw(name, JsonString(text));
  }
  JsonObject& Int(std::string_view name, long long value) {
    return Raw(name, std::to_string(value));
  }
  JsonObject& Bool(std::string_view name, bool value) {
    return Raw(name, value ? "true" : "false");
  }
  std::string Close() const { return text_.empty() ? "{}" : text_ + "}"; }

 private:
  std::string text_;
};

// ["a","b"]: `words` as a JSON array of strings.
std::string JsonArray(std::span<const std::string_view> words);

}  // namespace dralvo::broker
