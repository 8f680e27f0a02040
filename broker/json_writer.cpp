/*
 * Builds JSON by appending: an object's opening brace comes with its first field, so one without
 * fields stays empty and Close supplies both braces.
 */
#include "broker/json_writer.h"

namespace dralvo::broker {

JsonObject& JsonObject::Raw(std::string_view name, std::string_view raw) {
  text_ += text_.empty() ? "{" : ",";
  text_ += JsonString(name);
  text_ += ':';
  text_ += raw;
  return *this;
}

std::string JsonArray(std::span<const std::string_view> words) {
  std::string array = "[";
  for (const std::string_view w : words) {
    if (array.size() > 1) array += ',';
    array += JsonString(w);
  }
  return array + "]";
}

}  // namespace dralvo::broker
