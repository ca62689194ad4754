#pragma once

// Unsigned addition that stops at the largest value instead of wrapping: expiry times made from a
// clock and a lifetime that the service chose must never come out in the past.

#include <cstdint>
#include <limits>

namespace plomix::util {

[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return b > max - a ? max : a + b;
}

}  // namespace plomix::util
