#pragma once

// The plain-text support report of the diagnostics page: the program, the system, the local API,
// the printers, the print system and the journal's recent errors, one fact per line. Building the
// text is pure; gathering the facts blocks (it lists the printers and runs a system tool) and so
// runs on the runtime's blocking pool.

#include <cstddef>
#include <string>
#include <vector>

#include "local_server/local_server.hpp"
#include "platform/command_runner.hpp"
#include "util/result.hpp"

namespace plomix::support_report {

struct Facts {
  // The local server's status when the report was asked for.
  local_server::ServerStatus server;
  // The printer names or the failure text.
  Result<std::vector<std::string>> printers = std::vector<std::string>{};
  // The scheduler query's output, or why the tool could not be run.
  Result<platform::CommandOutput> scheduler = platform::CommandOutput{};
  // The diagnostics journal, oldest first.
  std::vector<std::string> recent_errors;
};

// The report's lines joined with "\n" (none at the end).
[[nodiscard]] std::string build(const Facts& facts);

// A tool's exit status as the report writes it: "exit code: 3" (a code with its highest bit set
// in hexadecimal, "exit code: 0xc0000005"), or "signal: 9" when a signal ended it.
[[nodiscard]] std::string exit_status_text(const platform::CommandOutput& output);

// How many of the journal's lines the diagnostics page shows.
inline constexpr std::size_t SHOWN_ERRORS = 15;

// The newest `count` lines of `journal` (oldest first, as the journal keeps them), newest first.
[[nodiscard]] std::vector<std::string> newest_first(const std::vector<std::string>& journal,
                                                    std::size_t count = SHOWN_ERRORS);

struct Report {
  Result<std::vector<std::string>> printers;  // the same value the report used
  std::string text;
};

// Gathers the facts, with the scheduler query run by `runner`, and builds the report. Never
// fails as a whole and records nothing. Blocking.
[[nodiscard]] Report make(local_server::ServerStatus server,
                          platform::CommandRunner& runner = platform::system_command_runner());

}  // namespace plomix::support_report
