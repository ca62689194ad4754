#pragma once

#include <string>

#include "util/result.hpp"

namespace plomix::platform {

// The full path of the running executable, as the operating system names it (its bytes, which
// need not be valid UTF-8), or the system's error text.
[[nodiscard]] Result<std::string> executable_path();

}  // namespace plomix::platform
