#pragma once

// Runs the built plomix-tray as a user would: a real child process with its own environment,
// standard output and error captured.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plomix::testing {

// The path of a program built beside the tests (e.g. "plomix-tray").
std::string built_program(const std::string& name);

struct ProgramResult {
  int exit_status = -1;  // -1 when it was ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// Environment changes for the child: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

class RunningProgram {
 public:
  RunningProgram(const std::string& program, const std::vector<std::string>& arguments,
                 const EnvChanges& env = {});
  ~RunningProgram();  // kills and reaps a child that is still running
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // Waits until standard error holds `text` (true) or the time passed (false).
  bool wait_for_err(const std::string& text, std::chrono::milliseconds limit);
  [[nodiscard]] std::string err_so_far() const;
  // The same for standard output.
  bool wait_for_out(const std::string& text, std::chrono::milliseconds limit);
  [[nodiscard]] std::string out_so_far() const;
  [[nodiscard]] int pid() const;
  void send_signal(int signal);
  // Waits for the child to end; nothing when it is still running after `limit`.
  std::optional<ProgramResult> wait(std::chrono::milliseconds limit);

 private:
  struct State;
  bool wait_for(const std::string& stream, const std::string& text,
                std::chrono::milliseconds limit);
  std::unique_ptr<State> state_;
};

// Runs the program to its end (killed after `limit`).
ProgramResult run_program(const std::string& program, const std::vector<std::string>& arguments,
                          const EnvChanges& env = {},
                          std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace plomix::testing
