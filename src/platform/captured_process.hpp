#pragma once

// Running a helper program and capturing what it prints, without blocking a thread while it runs.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace plomix::platform {

struct CapturedProcess {
  std::optional<int> exit_code;  // nothing when a signal ended it
  std::string standard_output;
  std::string standard_error;
};

// Each stream keeps at most this much; the rest is read and dropped so the child never stalls.
inline constexpr std::size_t MAX_CAPTURED_BYTES = 1024 * 1024;

// Starts `program` (an absolute path, never looked up) with `arguments`, standard input empty,
// and completes once it has exited and closed both output streams. The child inherits the
// environment. Cancelling the task kills the child. Fails when the child cannot be started.
[[nodiscard]] runtime::Task<Result<CapturedProcess>> run_captured(
    std::string program, std::vector<std::string> arguments);

}  // namespace plomix::platform
