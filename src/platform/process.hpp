#pragma once

// Process-wide settings and signals.

#include "runtime/runtime.hpp"

namespace plomix::platform {

// Settings every run needs before any thread starts: closed standard descriptors are opened on
// the null device; a write to a closed pipe or socket is an error to handle, never a signal that
// ends the process; the descriptor limit is raised to the most allowed. Called first thing in
// main, before anything opens a file.
void prepare_process();

// Completes when the process is asked to stop (SIGINT or SIGTERM), also when that happened
// before the wait began.
runtime::Task<void> wait_for_stop_signal();

}  // namespace plomix::platform
