#pragma once

// What a test needs to know of a sanitized build (scripts/test-sanitized).

#include <chrono>

namespace plomix::testing {

// True in a sanitized build: the built programs then allocate through the sanitizer, whose
// quarantine and shadow memory make a resident size say nothing about our own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool SANITIZED_BUILD = true;
#else
inline constexpr bool SANITIZED_BUILD = false;
#endif

// A time-out bound for this build: the sanitizer's instrumented code runs several times slower
// (ThreadSanitizer most), so a bound that is generous in the normal build is raised likewise.
[[nodiscard]] constexpr std::chrono::milliseconds sanitizer_scaled(
    std::chrono::milliseconds limit) {
  return SANITIZED_BUILD ? limit * 10 : limit;
}

}  // namespace plomix::testing
