#pragma once

// ASCII letter case, for the texts that compare without it: header names, scheme names,
// percent-encoded dots, thumbprints, key names. Only A-Z fold to a-z; every other byte compares
// as it is.

#include <cstddef>
#include <string>
#include <string_view>

namespace plomix::util {

[[nodiscard]] constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i]))
      return false;
  }
  return true;
}

[[nodiscard]] constexpr bool starts_with_ignoring_ascii_case(std::string_view text,
                                                             std::string_view prefix) {
  return text.size() >= prefix.size() &&
         equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

[[nodiscard]] std::string ascii_lowercase(std::string_view text);

}  // namespace plomix::util
