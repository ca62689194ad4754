/*
 * Runs a command as a child process through run_child, with a 30-second limit checked every 20 ms,
 * and turns the outcome into either one line of failure text or a CommandOutput holding the exit
 * code, the signal and both captured streams. One static runner object serves the whole process.
 */
#include "platform/command_runner.hpp"

#include <chrono>
#include <string>
#include <variant>

#include "platform/child_process.hpp"

namespace plomix::platform {
namespace {

// The time-out sentence in failure_text states this limit, so both must change together.
constexpr std::chrono::seconds kTimeLimit{30};
constexpr std::chrono::milliseconds kPollInterval{20};

std::string failure_text(const ChildFailure& failure) {
  if (failure.kind == ChildFailureKind::TimedOut)
    return "the program did not end within 30 s and was stopped";
  // Any other failure reads as the system's text when it carries some, else as the general
  // sentence.
  return failure.system_message.empty() ? "the program could not be run" : failure.system_message;
}

class ChildCommandRunner final : public CommandRunner {
 public:
  Result<CommandOutput> run(const Command& command) override {
    ChildCommand child;
    child.program = command.program;
    child.arguments = command.arguments;
    child.extra_environment = command.extra_environment;
    child.poll_interval = kPollInterval;
    child.time_limit = kTimeLimit;
    ChildOutcome outcome = run_child(child);
    if (auto* failure = std::get_if<ChildFailure>(&outcome))
      return fail(failure_text(*failure));
    auto& exit = std::get<ChildExit>(outcome);
    return CommandOutput{exit.exit_code, exit.signal, std::move(exit.output.bytes),
                         std::move(exit.error_output.bytes)};
  }
};

}  // namespace

CommandRunner& system_command_runner() {
  static ChildCommandRunner runner;
  return runner;
}

}  // namespace plomix::platform
