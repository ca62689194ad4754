#pragma once

// Start-up of the process: command line, configuration, the runtime and the mode of the run.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/utf.hpp"

namespace plomix::startup {

inline constexpr std::string_view USAGE = "usage: plomix-tray [--headless|config-path]";

enum class Mode { Window, Headless, ConfigPath };

// The mode named by the arguments after the program name, or the usage text.
[[nodiscard]] Result<Mode> parse_arguments(std::span<const std::string_view> arguments);

// An error as the start-up error line shows it: between double quotes, with the quote, the
// backslash and control characters escaped; other characters unchanged.
using util::debug_quote;

// Runs `body`; an exception that escapes it becomes its error (the exception's text, or
// "unknown error"), so that the process still ends with the error line and status 1.
[[nodiscard]] Status run_guarded(const std::function<Status()>& body);

// The whole life of the process; returns its exit status.
int main(int argc, char** argv);

}  // namespace plomix::startup
