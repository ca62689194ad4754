#pragma once

// How the support report describes the print system: its name, what prints a PDF, and the
// system tool that tells whether the print scheduler runs.

#include <string_view>

#include "platform/command_runner.hpp"

namespace plomix::platform {

// The print system, as the report's scheduler line names it.
inline constexpr std::string_view PRINT_SYSTEM_NAME = "CUPS";
// What turns a PDF into the printer's data.
inline constexpr std::string_view PDF_PRINTING = "CUPS";
// The tool that `scheduler_query` runs, as the report's scheduler line names it.
inline constexpr std::string_view SCHEDULER_TOOL = "lpstat";

// The command that asks whether the scheduler runs: "/usr/bin/lpstat -r", with its messages in
// English so that its answer can be read.
[[nodiscard]] Command scheduler_query();

// The scheduler's state in that command's output: "RUNNING" when it says the scheduler is
// running, "STOPPED" when it says it is not, "UNKNOWN" for anything else.
[[nodiscard]] std::string_view scheduler_state(std::string_view output);

}  // namespace plomix::platform
