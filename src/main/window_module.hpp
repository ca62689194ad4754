#pragma once

// Opens the window mode's module (tray/tray.hpp) beside the executable and runs the window
// mode in it.

#include "tray/tray.hpp"
#include "util/result.hpp"

namespace plomix::startup {

// The window loop's error, or why the module could not be opened.
[[nodiscard]] Status run_window_module(tray::RunArguments arguments);

}  // namespace plomix::startup
