#include "broker/json_writer.h"

namespace dralvo::broker {

std::string JsonString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

JsonObject& JsonObject::Raw(std::string_view name, std::string_view raw) {
  text_ += text_.empty() ? "{" : ",";
  text_ += JsonString(name);
  text_ += ':';
  text_ += raw;
  return *this;
}

}  // namespace dralvo::broker
