#pragma once

// RFC 3339 date-times as the service writes them ("2024-05-01T08:30:00.123+03:00").

#include <cstdint>
#include <optional>
#include <string_view>

#include "util/result.hpp"

namespace plomix::util {

// Unix seconds of an RFC 3339 date-time: "YYYY-MM-DD", then "T", "t" or a space, "hh:mm:ss",
// optional fractional seconds (dropped), then "Z", "z" or "+hh:mm"/"-hh:mm". A second of 60 (a
// leap second) counts as 59. The failure names the problem: "input contains invalid characters",
// "premature end of input", "trailing input" or "input is out of range".
[[nodiscard]] Result<std::int64_t> parse_rfc3339_checked(std::string_view text);

// The same, with nothing for any invalid text.
[[nodiscard]] std::optional<std::int64_t> parse_rfc3339(std::string_view text);

}  // namespace plomix::util
