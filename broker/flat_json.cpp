/*
 * Reads plain JSON objects in one pass with a cursor that moves left to right. The two free
 * functions check the byte bound, drive the cursor through one object or an array of them, then
 * demand that nothing but white space is left. A failure at any depth comes back as an empty
 * optional, so the caller gets the whole input or none of it. A failed read can leave the cursor
 * midway, so the reader is dropped after one. Lookups in the result scan the members and check the
 * value's type before giving it out.
 */
#include "broker/flat_json.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace dralvo::broker {

namespace {

// Holds a view, so the text must outlive the reader; strings in the results are copies and may
// outlive both. The cursor at_ never passes text_.size(), which keeps every substr call here from
// throwing.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool AtEnd() {
    Space();
    return at_ == text_.size();
  }
  // A miss consumes nothing but white space, so callers can probe for an optional ',' or a closing
  // bracket and then try something else.
  bool Take(char c) {
    Space();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  std::optional<FlatObject> Object() {
    if (!Take('{')) return std::nullopt;
    FlatObject object;
    // The loop below insists on a key, so the empty object is settled here. For the same reason
    // {"a":1,} is refused: after the comma, String finds no quote.
    if (Take('}')) return object;
    do {
      std::optional<std::string> key = String();
      if (!key || !Take(':')) return std::nullopt;
      if (object.Find(*key)) return std::nullopt;  // given twice: which one counts?
      std::optional<FlatValue> value = Value();
      if (!value) return std::nullopt;
      object.members.emplace_back(std::move(*key), std::move(*value));
    } while (Take(','));
    if (!Take('}')) return std::nullopt;
    return object;
  }

 private:
  void Space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }

  // Skips no white space, which the surrogate pair in String relies on. What follows the word is
  // not looked at: "truex" leaves the x, which the caller refuses as neither a comma nor a closing
  // brace.
  bool Word(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // There is no case for '{' or '[': they fall through to Number, which refuses them. That keeps
  // objects flat and the parser free of recursion.
  std::optional<FlatValue> Value() {
    Space();
    if (at_ >= text_.size()) return std::nullopt;
    FlatValue value;
    const char c = text_[at_];
    if (c == '"') {
      std::optional<std::string> text = String();
      if (!text) return std::nullopt;
      value.type = FlatValue::Type::kString;
      value.text = std::move(*text);
    } else if (Word("true") || Word("false")) {
      value.type = FlatValue::Type::kBool;
      // Word has moved the cursor by now, but c still holds the word's first byte.
      value.flag = c == 't';
    } else if (Word("null")) {
      value.type = FlatValue::Type::kNull;
    } else {
      std::optional<double> number = Number();
      if (!number) return std::nullopt;
      value.type = FlatValue::Type::kNumber;
      value.number = *number;
    }
    return value;
  }

  std::size_t Digits() {
    const std::size_t from = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ - from;
  }

  // JSON's grammar exactly: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  std::optional<double> Number() {
    const std::size_t from = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    // A leading zero stands alone: in "012" the number ends after the 0, and the caller then
    // refuses the 1.
    if (at_ < text_.size() && text_[at_] == '0') {
      ++at_;
    } else if (Digits() == 0) {
      return std::nullopt;
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (Digits() == 0) return std::nullopt;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (Digits() == 0) return std::nullopt;
    }
    // strtod needs a terminating NUL, which a view does not promise. Copying just the matched span
    // also keeps out forms that strtod takes and JSON does not, such as hex.
    const std::string copy(text_.substr(from, at_ - from));
    const double value = std::strtod(copy.c_str(), nullptr);
    // A number too large for a double, such as 1e999, becomes infinity and is refused.
    if (!std::isfinite(value)) return std::nullopt;
    return value;
  }

  std::optional<unsigned> Hex4() {
    // Checked once for all four digits, so the loop can read without testing the end.
    if (at_ + 4 > text_.size()) return std::nullopt;
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    return value;
  }

  // Expects a code that is no surrogate and at most 0x10FFFF, as String ensures. For example 0xE9
  // becomes C3 A9.
  static void Utf8(unsigned code, std::string& out) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  std::optional<std::string> String() {
    if (!Take('"')) return std::nullopt;
    std::string out;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return out;
      // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and be
      // refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) return std::nullopt;
      const char e = text_[at_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::optional<unsigned> code = Hex4();
          if (!code) return std::nullopt;
          if (*code >= 0xDC00 && *code <= 0xDFFF) return std::nullopt;  // a lone low half
          if (*code >= 0xD800 && *code <= 0xDBFF) {
            if (!Word("\\u")) return std::nullopt;
            const std::optional<unsigned> low = Hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
            *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
          }
          Utf8(*code, out);
          break;
        }
        default: return std::nullopt;
      }
    }
    // The text ended before the closing quote.
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

// The pointer goes into members, so it is valid only until they change or the object goes.
const FlatValue* FlatObject::Find(std::string_view key) const {
  for (const auto& [name, value] : members)
    if (name == key) return &value;
  return nullptr;
}

std::optional<std::string> FlatObject::String(std::string_view key) const {
  const FlatValue* value = Find(key);
  if (!value || value->type != FlatValue::Type::kString) return std::nullopt;
  return value->text;
}

std::optional<long long> FlatObject::Whole(std::string_view key, long long low,
                                           long long high) const {
  const FlatValue* value = Find(key);
  if (!value || value->type != FlatValue::Type::kNumber) return std::nullopt;
  const double n = value->number;
  // Judged by value, not spelling: 3.0 and 1e2 pass as 3 and 100, while 2.5 differs from its
  // floor. Both bounds are inclusive.
  if (n != std::floor(n) || n < static_cast<double>(low) || n > static_cast<double>(high))
    return std::nullopt;
  return static_cast<long long>(n);
}

std::optional<FlatObject> ParseFlatObject(std::string_view json, std::size_t max_bytes) {
  if (json.size() > max_bytes) return std::nullopt;
  Reader reader(json);
  std::optional<FlatObject> object = reader.Object();
  if (!object || !reader.AtEnd()) return std::nullopt;
  return object;
}

std::optional<std::vector<FlatObject>> ParseFlatArray(std::string_view json, std::size_t max_bytes,
                                                      std::size_t max_items) {
  if (json.size() > max_bytes) return std::nullopt;
  Reader reader(json);
  if (!reader.Take('[')) return std::nullopt;
  std::vector<FlatObject> items;
  if (!reader.Take(']')) {
    do {
      // Tested before the next object is read, so one item too many refuses the whole array
      // instead of cutting it short. With max_items 0, only an empty array passes.
      if (items.size() >= max_items) return std::nullopt;
      std::optional<FlatObject> object = reader.Object();
      if (!object) return std::nullopt;
      items.push_back(std::move(*object));
    } while (reader.Take(','));
    if (!reader.Take(']')) return std::nullopt;
  }
  if (!reader.AtEnd()) return std::nullopt;
  return items;
}

}  // namespace dralvo::broker
