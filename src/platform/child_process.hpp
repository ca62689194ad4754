#pragma once

// Runs a helper program to its end under a time limit, the way the signing and the certificate
// listing need it: extra environment variables, standard input written whole and then closed,
// standard output and error drained by threads of their own while the calling thread polls the
// child, and the child stopped when it runs for longer than its limit. Blocking: callers run it on
// the runtime's blocking pool.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace plomix::platform {

struct ChildCommand {
  // Absolute path of the program; it is never looked up through a search path.
  std::string program;
  // Arguments after the program's own name.
  std::vector<std::string> arguments;
  // Set on top of this process's environment (a name given here replaces the inherited value).
  std::vector<std::pair<std::string, std::string>> extra_environment;
  // Written whole to a pipe on standard input, which is then closed; nothing leaves standard
  // input inherited.
  std::optional<std::string> input;
  // False sends standard error to the null device.
  bool capture_error_output = true;
  // How often the child is asked, without waiting, whether it has ended.
  std::chrono::milliseconds poll_interval{200};
  // The child is stopped once strictly more than this has passed since it was started and its
  // input was written.
  std::chrono::steady_clock::duration time_limit = std::chrono::seconds(120);
};

// How the draining of one output stream ended.
enum class StreamEnd {
  Complete,       // read to its end
  ReadFailed,     // a read failed; `system_message` says why
  ReaderAborted,  // the reading thread ended abnormally (for example, out of memory)
};

struct CapturedStream {
  StreamEnd end = StreamEnd::Complete;
  std::string bytes;
  std::string system_message;
};

struct ChildExit {
  // Nothing when the child was ended by a signal (`signal` names it).
  std::optional<int> exit_code;
  int signal = 0;
  CapturedStream output;
  CapturedStream error_output;  // empty when standard error was not captured
};

enum class ChildFailureKind {
  Start,              // the program could not be started
  WriteInput,         // writing standard input failed
  OutputPipeMissing,  // the platform gave no standard output pipe
  ErrorPipeMissing,   // the platform gave no standard error pipe
  Poll,               // asking whether the child has ended failed
  Stop,               // stopping the child after its time limit failed
  TimedOut,           // the child ran longer than its limit and was stopped
  Internal,           // an internal fault, such as a reader thread that could not be created
};

struct ChildFailure {
  ChildFailureKind kind;
  // The operating system's message where it gave one ("failed to write whole buffer" for a write
  // that accepted nothing).
  std::string system_message;
};

using ChildOutcome = std::variant<ChildExit, ChildFailure>;

// Starts the child and waits for it. Whatever the outcome, the child (with every process left in
// its process group) has ended and been reaped, and every pipe and reading thread of the call is
// closed and finished when this returns. Output of a stopped child is dropped.
[[nodiscard]] ChildOutcome run_child(const ChildCommand& command);

}  // namespace plomix::platform
