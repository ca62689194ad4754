#pragma once

// Which programs listen on a TCP port, for the text that says who holds a busy port.

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/runtime.hpp"

namespace plomix::platform {

// The listening programs of TCP `port`, one line each, "name (PID n)", as the lookup prints them;
// nothing when the lookup cannot be run or fails. Cancelling the task stops the lookup.
[[nodiscard]] runtime::Task<std::optional<std::string>> port_owner_lookup(std::uint16_t port);

}  // namespace plomix::platform
