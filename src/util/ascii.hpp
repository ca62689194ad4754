#pragma once

// ASCII letter case, for the protocol texts that compare without it: header names, scheme names,
// percent-encoded dots, key names. Bytes outside A-Z and a-z are compared as they are.

#include <string>
#include <string_view>

namespace plomix::util {

[[nodiscard]] constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] std::string ascii_lowercase(std::string_view text);

[[nodiscard]] bool equals_ignoring_case(std::string_view a, std::string_view b);

[[nodiscard]] bool starts_with_ignoring_case(std::string_view text, std::string_view prefix);

}  // namespace plomix::util
