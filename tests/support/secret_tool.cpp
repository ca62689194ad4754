/*
 * Runs secret-tool as a child process to look up, store and search Secret Service entries. run
 * starts the program by its path without a shell. A separate thread feeds the program's standard
 * input while the calling thread drains its standard output. The child is then reaped and its exit
 * code reported. The three wrappers build argument lists and treat exit status 0 as success.
 */
#include "support/secret_tool.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "util/random.hpp"

extern char** environ;

namespace plomix::testing {

namespace {

// By its full path, as the tests start their other helpers: PATH may find another one first.
constexpr const char* kSecretTool = "/usr/bin/secret-tool";

struct Run {
  int status = -1;
  std::string out;
};

// Runs `args` (no shell) with `input` on standard input and collects standard output.
Run run(std::vector<std::string> args, const std::string& input) {
  int in_pipe[2];
  int out_pipe[2];
  // O_CLOEXEC keeps these descriptors out of any child; the dup2 actions still give this child
  // copies on 0 and 1, which lack the flag.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("no pipes");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::vector<char*> argv;
  for (auto& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (spawned != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    throw std::runtime_error("cannot start " + args[0]);
  }
  // Writing on its own thread avoids a deadlock where the child blocks on a full output pipe while
  // the parent blocks writing input. Closing the descriptor afterwards ends the child's input.
  std::thread writer([fd = in_pipe[1], &input] {
    std::size_t done = 0;
    while (done < input.size()) {
      ssize_t put = ::write(fd, input.data() + done, input.size() - done);
      if (put < 0 && errno == EINTR)
        continue;
      if (put <= 0)
        break;
      done += static_cast<std::size_t>(put);
    }
    ::close(fd);
  });
  Run result;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(out_pipe[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    result.out.append(buffer, static_cast<std::size_t>(got));
  }
  writer.join();
  ::close(out_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal reports -1, the same as the initial status.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace

bool private_credential_store() {
  return std::getenv("PLOMIX_TEST_ROOT") != nullptr;
}

std::string unique_service_name(const std::string& prefix) {
  return prefix + ".test-" + util::random_alnum(8);
}

std::optional<std::string> secret_tool_lookup(const std::string& service, const std::string& user) {
  // The empty input closes standard input at once.
  auto result = run({kSecretTool, "lookup", "service", service, "username", user}, "");
  if (result.status != 0)
    return std::nullopt;
  return result.out;
}

bool secret_tool_store(const std::string& service, const std::string& user,
                       const std::string& label, const std::string& secret) {
  return run({kSecretTool, "store", "--label=" + label, "service", service, "username", user},
             secret)
             .status == 0;
}

std::string secret_tool_search(const std::string& service, const std::string& user) {
  return run({kSecretTool, "search", "--all", "service", service, "username", user}, "").out;
}

}  // namespace plomix::testing
