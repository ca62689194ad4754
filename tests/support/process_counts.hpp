#pragma once

// What a running process holds, read from /proc: for tests that compare a long-running program
// after many cycles with itself after a warm-up.

#include <cstdint>
#include <optional>

namespace plomix::testing {

struct ProcessCounts {
  std::int64_t resident_bytes = 0;  // VmRSS
  int descriptors = 0;              // entries of /proc/PID/fd
  int threads = 0;                  // entries of /proc/PID/task
};

// Nothing when the process is gone or /proc cannot be read.
[[nodiscard]] std::optional<ProcessCounts> process_counts(int pid);

}  // namespace plomix::testing
