#pragma once

#include <cstddef>
#include <string>

namespace plomix::util {

// `count` random ASCII letters and digits from the operating system's random source, for names of
// temporary files that must not be guessed or collide.
[[nodiscard]] std::string random_alnum(std::size_t count);

}  // namespace plomix::util
