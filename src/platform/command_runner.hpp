#pragma once

// Running a system tool to its end with both of its outputs collected, behind an interface so
// that the code deciding which tool to run with which arguments can be exercised with a
// stand-in. Blocking: callers run on the runtime's blocking pool.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace plomix::platform {

struct Command {
  // The tool: an absolute path on Linux; on Windows the name of a tool of the system folder
  // ("reg.exe"), which the Windows runner looks up there and nowhere else.
  std::string program;
  std::vector<std::string> arguments;
  // Set on top of this process's environment.
  std::vector<std::pair<std::string, std::string>> extra_environment;
};

struct CommandOutput {
  // Nothing when a signal ended the tool (`signal` names it).
  std::optional<int> exit_code;
  int signal = 0;
  std::string standard_output;
  std::string standard_error;

  // True when the tool exited with status 0.
  [[nodiscard]] bool success() const { return exit_code == 0; }
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs the command and waits for it to end. Fails, with the system's error text, only when
  // the tool could not be run to its end (it could not be started, or did not end in time).
  [[nodiscard]] virtual Result<CommandOutput> run(const Command& command) = 0;
};

// The runner that starts real child processes: standard input empty, both outputs collected,
// stopped after 30 s. A program that is not an absolute path is refused and never looked up.
[[nodiscard]] CommandRunner& system_command_runner();

}  // namespace plomix::platform
