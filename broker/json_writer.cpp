/*
 * Appends each field to one string, left without its brace until Close.
 */
#include "broker/json_writer.h"

namespace dralvo::broker {

JsonObject& JsonObject::Raw(std::string_view name, std::string_view raw) {
  // Empty text marks the first field: {"a":1 and then ,"b":2.
  text_ += text_.empty() ? "{" : ",";
  text_ += JsonString(name);
  text_ += ':';
  text_ += raw;
  return *this;
}

}  // namespace dralvo::broker
