#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/linux/spawn.hpp"
#include "platform/linux/unique_fd.hpp"

namespace plomix::platform {
namespace {

constexpr std::size_t kReadChunk = std::size_t{64} * 1024;

std::string system_message(int error) {
  return std::system_category().message(error);
}

// A write to a pipe whose reader has gone must come back as EPIPE, not end the process. The
// start-up does the same; repeating it here keeps the runner safe on its own.
void ignore_broken_pipe_signal() {
  static const bool ignored = [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGPIPE, &action, nullptr) == 0;
  }();
  (void)ignored;
}

// Reads `fd` to its end. Runs on a thread of its own; never throws.
void drain(UniqueFd fd, CapturedStream& into) noexcept {
  try {
    std::string chunk(kReadChunk, '\0');
    for (;;) {
      ssize_t count = ::read(fd.get(), chunk.data(), chunk.size());
      if (count > 0) {
        into.bytes.append(chunk.data(), static_cast<std::size_t>(count));
      } else if (count == 0) {
        return;
      } else if (errno != EINTR) {
        into.end = StreamEnd::ReadFailed;
        into.system_message = system_message(errno);
        return;
      }
    }
  } catch (...) {
    into.end = StreamEnd::ReaderAborted;
    into.bytes.clear();
  }
}

// One started child with its reading threads. Whatever path the call leaves by, the destructor
// ends the child's process group, reaps the child and then joins the readers, in that order, so
// that no reader waits on a pipe that a live process still holds.
class RunningChild {
 public:
  explicit RunningChild(pid_t pid) : pid_(pid) {}
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;
  ~RunningChild() {
    if (!reaped_) {
      kill_group();
      (void)reap();
    }
    join_readers();
  }

  void start_reader(UniqueFd fd, CapturedStream& into) {
    readers_.emplace_back([fd = std::move(fd), &into]() mutable { drain(std::move(fd), into); });
  }

  // Whether the child has ended, without waiting and without reaping it (so that its process
  // group cannot be reused before the group is ended). Nothing when the query failed (`error`).
  std::optional<bool> has_ended(int& error) const {
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
        return info.si_pid == pid_;
      if (errno != EINTR) {
        error = errno;
        return std::nullopt;
      }
    }
  }

  // Ends every process of the child's group; 0 or the system's error.
  int kill_group() const {
    if (::killpg(pid_, SIGKILL) == 0)
      return 0;
    int error = errno;
    // The group may be gone while the child itself is still there to be ended.
    return ::kill(pid_, SIGKILL) == 0 ? 0 : error;
  }

  // Waits, without a limit, for the child to end and reaps it; its wait status.
  int reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }

  void join_readers() {
    for (auto& reader : readers_) {
      if (reader.joinable())
        reader.join();
    }
    readers_.clear();
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
  std::vector<std::thread> readers_;
};

ChildFailure failure(ChildFailureKind kind, std::string message = {}) {
  return ChildFailure{kind, std::move(message)};
}

// Writes all of `bytes`; nothing on success, else the failure's text.
std::optional<std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t count = ::write(fd, bytes.data(), bytes.size());
    if (count > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(count));
    } else if (count == 0) {
      return "failed to write whole buffer";
    } else if (errno != EINTR) {
      return system_message(errno);
    }
  }
  return std::nullopt;
}

ChildOutcome run(const ChildCommand& command) {
  ignore_broken_pipe_signal();
  if (command.program.empty() || command.program.front() != '/')
    return failure(ChildFailureKind::Start, system_message(ENOENT));

  int error = 0;
  std::optional<Pipe> input;
  if (command.input) {
    input = make_child_pipe(error);
    if (!input)
      return failure(ChildFailureKind::Start, system_message(error));
  }
  std::optional<Pipe> output = make_child_pipe(error);
  if (!output)
    return failure(ChildFailureKind::Start, system_message(error));
  std::optional<Pipe> error_output;
  if (command.capture_error_output) {
    error_output = make_child_pipe(error);
    if (!error_output)
      return failure(ChildFailureKind::Start, system_message(error));
  }

  SpawnStreams streams{input ? input->read.get() : -1, output->write.get(),
                       error_output ? error_output->write.get() : -1};
  int spawned = 0;
  // The child leads a process group of its own, so that it is stopped together with anything it
  // started.
  pid_t pid = spawn_program(command.program, command.arguments,
                            child_environment(command.extra_environment), streams, true, spawned);
  if (spawned != 0)
    return failure(ChildFailureKind::Start, system_message(spawned));

  // From here on the child is ended and reaped on every path, by `child`'s destructor at the
  // latest; `result` is declared first so that it outlives the readers that fill it. The child's
  // ends of the pipes are closed at once so that the readers see the end.
  ChildExit result;
  RunningChild child(pid);
  if (input)
    input->read.reset();
  output->write.reset();
  if (error_output)
    error_output->write.reset();

  // The readers start before the input is written, so that a child that writes before it has
  // read all of its input can never block the call.
  try {
    child.start_reader(std::move(output->read), result.output);
    if (error_output)
      child.start_reader(std::move(error_output->read), result.error_output);
  } catch (const std::exception& fault) {
    return failure(ChildFailureKind::Internal, fault.what());
  }

  if (input) {
    if (auto write_error = write_all(input->write.get(), *command.input))
      return failure(ChildFailureKind::WriteInput, std::move(*write_error));
    input->write.reset();
  }

  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    std::optional<bool> ended = child.has_ended(error);
    if (!ended)
      return failure(ChildFailureKind::Poll, system_message(error));
    if (*ended)
      break;
    if (std::chrono::steady_clock::now() - started > command.time_limit) {
      if (int kill_error = child.kill_group(); kill_error != 0)
        return failure(ChildFailureKind::Stop, system_message(kill_error));
      (void)child.reap();
      child.join_readers();
      return failure(ChildFailureKind::TimedOut);
    }
    std::this_thread::sleep_for(command.poll_interval);
  }

  // Anything the child left running in its group would hold the pipes open; it goes with it.
  (void)child.kill_group();
  int status = child.reap();
  child.join_readers();
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace

ChildOutcome run_child(const ChildCommand& command) {
  try {
    return run(command);
  } catch (const std::exception& fault) {
    return failure(ChildFailureKind::Internal, fault.what());
  }
}

}  // namespace plomix::platform
