#pragma once

// Unsigned arithmetic that stops at the largest value instead of wrapping: expiry times and
// waits made from a clock and a lifetime or interval that the service or the user chose must
// never come out in the past.

#include <cstdint>
#include <limits>

namespace plomix::util {

[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return b > max - a ? max : a + b;
}

[[nodiscard]] constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return a != 0 && b > max / a ? max : a * b;
}

}  // namespace plomix::util
