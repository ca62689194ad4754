#pragma once

// Reading the output of `ss -H -ltnp` (Linux only).

#include <string>
#include <string_view>

namespace plomix::platform::linux_ss {

// The owners that `ss -H -ltnp` lists in its "users:((...))" columns, one line "name (PID n)" per
// process in the order of first appearance, each process once; the lines end with "\n".
[[nodiscard]] std::string owners_from_ss_output(std::string_view output);

}  // namespace plomix::platform::linux_ss
