// Names for the cases of parameterized tests: ctest lists them, so they stay short and say
// what the case is, instead of GoogleTest's index or a dump of the parameter's bytes.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace dralvo::testing {

// A description's words run together, each capitalised, everything but letters and digits
// dropped: "room frame of 11 characters" -> "RoomFrameOf11Characters".
inline std::string CaseName(std::string_view description) {
  std::string name;
  bool word_start = true;
  for (char ch : description) {
    const auto c = static_cast<unsigned char>(ch);
    if (!std::isalnum(c)) {
      word_start = true;
      continue;
    }
    name += word_start ? static_cast<char>(std::toupper(c)) : ch;
    word_start = false;
  }
  return name.empty() ? "Empty" : name;
}

// The name generator for parameters with a `name` that describes them.
struct NameOfCase {
  template <class Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    return CaseName(info.param.name);
  }
};

}  // namespace dralvo::testing
