/*
 * Spawns a program with posix_spawn, with stdin on /dev/null and stdout and stderr on pipes. A
 * reader thread appends both streams to the shared State under its mutex. It notifies the
 * condition variable on each chunk, and once more when both pipes have closed. wait_for_err and
 * wait_for_out block on that condition. wait polls waitpid, joins the reader and caches a
 * ProgramResult, which later calls and the destructor reuse. The destructor kills and reaps a
 * child whose result was never taken.
 */
#include "support/program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

// The parent's environment, which child_environment copies.
extern char** environ;

namespace plomix::testing {

std::string built_program(const std::string& name) {
  return std::string(PLOMIX_BINARY_DIR) + "/" + name;
}

struct RunningProgram::State {
  pid_t pid = -1;
  std::thread reader;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::string out, err;
  bool streams_closed = false;
  std::optional<ProgramResult> result;
};

namespace {

// The map holds one entry per name, and the changes apply after the copy. With HOME=/h inherited
// and changes {HOME: nullopt, X: "1"}, the child gets X=1 and no HOME. Entries without '=' are
// dropped.
std::vector<std::string> child_environment(const EnvChanges& changes) {
  std::map<std::string, std::string> vars;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    auto eq = text.find('=');
    if (eq != std::string::npos)
      vars[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars)
    out.push_back(name + "=" + value);
  return out;
}

}  // namespace

RunningProgram::RunningProgram(const std::string& program,
                               const std::vector<std::string>& arguments, const EnvChanges& env)
    : state_(std::make_unique<State>()) {
  int out_pipe[2], err_pipe[2];
  // The originals close on exec, so the child holds only its dup2 copies on 1 and 2.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input reads from /dev/null, so the program never waits on input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argv_text)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_text = child_environment(env);
  std::vector<char*> envp;
  for (auto& e : env_text)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  int rc = posix_spawn(&state_->pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write ends must close here, or the reader would never see end-of-file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error("posix_spawn failed: " + std::string(std::strerror(rc)));
  }

  // The thread captures a raw pointer; this is sound because the destructor joins it before state_
  // is freed.
  State* s = state_.get();
  s->reader = std::thread([s, out_fd = out_pipe[0], err_fd = err_pipe[0]] {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_count = 2;
    char buffer[65536];
    while (open_count > 0) {
      // Poll waits with no timeout; an interrupt is retried.
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR)
          continue;
        break;
      }
      for (auto& fd : fds) {
        if (fd.fd < 0 || fd.revents == 0)
          continue;
        ssize_t n = read(fd.fd, buffer, sizeof buffer);
        // End-of-file or an error retires that stream; the loop ends when both are retired.
        if (n <= 0) {
          close(fd.fd);
          fd.fd = -1;
          --open_count;
          continue;
        }
        std::lock_guard lock(s->mutex);
        (fd.fd == out_fd ? s->out : s->err).append(buffer, static_cast<std::size_t>(n));
        s->changed.notify_all();
      }
    }
    std::lock_guard lock(s->mutex);
    // This lets waiters stop early once no more output can come.
    s->streams_closed = true;
    s->changed.notify_all();
  });
}

RunningProgram::~RunningProgram() {
  // A stored result means the child was already reaped.
  if (!state_->result) {
    kill(state_->pid, SIGKILL);
    wait(std::chrono::seconds(30));
  }
  if (state_->reader.joinable())
    state_->reader.join();
}

bool RunningProgram::wait_for_err(const std::string& text, std::chrono::milliseconds limit) {
  return wait_for(state_->err, text, limit);
}

bool RunningProgram::wait_for_out(const std::string& text, std::chrono::milliseconds limit) {
  return wait_for(state_->out, text, limit);
}

bool RunningProgram::wait_for(const std::string& stream, const std::string& text,
                              std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  // The predicate also holds once the streams have closed, so a finished program doesn't make the
  // caller wait the whole limit. The find after it then turns that case into false.
  return state_->changed.wait_for(lock, limit, [&] {
    return stream.find(text) != std::string::npos || state_->streams_closed;
  }) && stream.find(text) != std::string::npos;
}

std::string RunningProgram::err_so_far() const {
  std::lock_guard lock(state_->mutex);
  return state_->err;
}

std::string RunningProgram::out_so_far() const {
  std::lock_guard lock(state_->mutex);
  return state_->out;
}

int RunningProgram::pid() const {
  return state_->pid;
}

void RunningProgram::send_signal(int signal) {
  kill(state_->pid, signal);
}

std::optional<ProgramResult> RunningProgram::wait(std::chrono::milliseconds limit) {
  if (state_->result)
    return state_->result;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (true) {
    // Polls without blocking, every 10 ms, until the deadline.
    pid_t done = waitpid(state_->pid, &status, WNOHANG);
    if (done == state_->pid)
      break;
    if (std::chrono::steady_clock::now() >= deadline)
      return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The join returns once every holder of the pipes' write ends has closed them, so out and err
  // are complete.
  if (state_->reader.joinable())
    state_->reader.join();
  ProgramResult result;
  // exit_status stays -1 for a child ended by a signal.
  if (WIFEXITED(status))
    result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    result.signal = WTERMSIG(status);
  std::lock_guard lock(state_->mutex);
  result.out = state_->out;
  result.err = state_->err;
  state_->result = result;
  return result;
}

ProgramResult run_program(const std::string& program, const std::vector<std::string>& arguments,
                          const EnvChanges& env, std::chrono::milliseconds limit) {
  RunningProgram running(program, arguments, env);
  if (auto result = running.wait(limit))
    return *result;
  // After the limit the child is killed, then given 30 s to be reaped.
  running.send_signal(SIGKILL);
  auto result = running.wait(std::chrono::seconds(30));
  if (!result)
    throw std::runtime_error("child could not be reaped");
  return *result;
}

}  // namespace plomix::testing
