#include "platform/captured_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

extern char** environ;

namespace plomix::platform {
namespace {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;
using namespace asio::experimental::awaitable_operators;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A file descriptor as the "pointer" of a unique_ptr, so that its owner closes it.
struct Fd {
  int value = -1;
  Fd() = default;
  Fd(std::nullptr_t) {}  // NOLINT: the empty handle
  explicit Fd(int fd) : value(fd) {}
  explicit operator bool() const { return value >= 0; }
  friend bool operator==(Fd a, Fd b) { return a.value == b.value; }
};
struct FdCloser {
  using pointer = Fd;
  void operator()(Fd fd) const { ::close(fd.value); }
};
using OwnedFd = std::unique_ptr<Fd, FdCloser>;
OwnedFd own(int fd) {
  return OwnedFd(Fd(fd));
}

struct SpawnActionsDeleter {
  void operator()(posix_spawn_file_actions_t* actions) const {
    posix_spawn_file_actions_destroy(actions);
    delete actions;
  }
};
struct SpawnAttrDeleter {
  void operator()(posix_spawnattr_t* attr) const {
    posix_spawnattr_destroy(attr);
    delete attr;
  }
};

std::string system_message(int error) {
  return std::strerror(error);
}

// A started child that is killed and reaped when it is dropped before it was seen to exit, so an
// abandoned lookup leaves neither a running program nor a zombie.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (reaped_)
      return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != 0)
      return;
    // Not gone yet: reap it off the runtime's threads.
    try {
      std::thread([pid = pid_] {
        int ignored = 0;
        ::waitpid(pid, &ignored, 0);
      }).detach();
    } catch (...) {
      ::waitpid(pid_, &status, 0);
    }
  }

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Collects the exit status of a child that has exited.
  std::optional<int> reap() {
    int status = 0;
    pid_t got = 0;
    do {
      got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    reaped_ = true;
    if (got == pid_ && WIFEXITED(status))
      return WEXITSTATUS(status);
    return std::nullopt;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

runtime::Task<void> read_all(stream_descriptor& pipe, std::string& out) {
  std::array<char, 8192> chunk{};
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk), use_tuple);
    std::size_t room = out.size() < MAX_CAPTURED_BYTES ? MAX_CAPTURED_BYTES - out.size() : 0;
    out.append(chunk.data(), std::min(n, room));
    if (ec == asio::error::operation_aborted)
      throw boost::system::system_error(ec);
    if (ec)
      co_return;  // end of the stream, or the pipe broke: what was read is all there is
  }
}

runtime::Task<void> wait_readable(stream_descriptor& descriptor) {
  auto [ec] = co_await descriptor.async_wait(stream_descriptor::wait_read, use_tuple);
  if (ec == asio::error::operation_aborted)
    throw boost::system::system_error(ec);
}

// A started child with the reading ends of its two output pipes and a descriptor that becomes
// readable when it exits.
struct StartedChild {
  std::unique_ptr<Child> child;
  OwnedFd standard_output;
  OwnedFd standard_error;
  OwnedFd exited;
};

Result<StartedChild> start_child(std::string program, std::vector<std::string> arguments) {
  std::array<int, 2> out_pipe{-1, -1};
  std::array<int, 2> err_pipe{-1, -1};
  if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0)
    return fail("cannot create a pipe: " + system_message(errno));
  OwnedFd out_read = own(out_pipe[0]);
  OwnedFd out_write = own(out_pipe[1]);
  if (::pipe2(err_pipe.data(), O_CLOEXEC) != 0)
    return fail("cannot create a pipe: " + system_message(errno));
  OwnedFd err_read = own(err_pipe[0]);
  OwnedFd err_write = own(err_pipe[1]);

  std::unique_ptr<posix_spawn_file_actions_t, SpawnActionsDeleter> actions(
      new posix_spawn_file_actions_t);
  if (posix_spawn_file_actions_init(actions.get()) != 0) {
    delete actions.release();
    return fail("cannot prepare the child process");
  }
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out_write.get().value, 1);
  posix_spawn_file_actions_adddup2(actions.get(), err_write.get().value, 2);
  // Nothing else of this process reaches the child, whatever its descriptors' flags are.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

  std::unique_ptr<posix_spawnattr_t, SpawnAttrDeleter> attr(new posix_spawnattr_t);
  if (posix_spawnattr_init(attr.get()) != 0) {
    delete attr.release();
    return fail("cannot prepare the child process");
  }
  // The child starts with no signal blocked and the default action for the signals this process
  // ignores or handles.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &defaults);
  posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(program.data());
  for (std::string& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int spawned =
      ::posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), environ);
  if (spawned != 0)
    return fail("cannot start " + program + ": " + system_message(spawned));
  auto child = std::make_unique<Child>(pid);
  OwnedFd exited = own(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!exited)
    return fail("cannot watch the child process: " + system_message(errno));
  return StartedChild{std::move(child), std::move(out_read), std::move(err_read),
                      std::move(exited)};
}

}  // namespace

runtime::Task<Result<CapturedProcess>> run_captured(std::string program,
                                                    std::vector<std::string> arguments) {
  auto started = start_child(std::move(program), std::move(arguments));
  if (!started)
    co_return started.failure();
  auto executor = co_await asio::this_coro::executor;
  stream_descriptor out_stream(executor, started->standard_output.release().value);
  stream_descriptor err_stream(executor, started->standard_error.release().value);
  stream_descriptor exit_stream(executor, started->exited.release().value);

  CapturedProcess captured;
  co_await (read_all(out_stream, captured.standard_output) &&
            read_all(err_stream, captured.standard_error) && wait_readable(exit_stream));
  captured.exit_code = started->child->reap();
  co_return captured;
}

}  // namespace plomix::platform
