#include "platform/captured_process.hpp"

#include <fcntl.h>
#include <signal.h>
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

#include "platform/linux/spawn.hpp"
#include "platform/linux/unique_fd.hpp"

namespace plomix::platform {
namespace {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;
using namespace asio::experimental::awaitable_operators;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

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
  UniqueFd standard_output;
  UniqueFd standard_error;
  UniqueFd exited;
};

Result<StartedChild> start_child(const std::string& program,
                                 const std::vector<std::string>& arguments) {
  int error = 0;
  std::optional<Pipe> out_pipe = make_child_pipe(error);
  if (!out_pipe)
    return fail("cannot create a pipe: " + system_message(error));
  std::optional<Pipe> err_pipe = make_child_pipe(error);
  if (!err_pipe)
    return fail("cannot create a pipe: " + system_message(error));
  SpawnStreams streams{-1, out_pipe->write.get(), err_pipe->write.get()};
  pid_t pid = spawn_program(program, arguments, child_environment(), streams, false, error);
  if (pid == 0)
    return fail("cannot start " + program + ": " + system_message(error));
  auto child = std::make_unique<Child>(pid);
  UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!exited)
    return fail("cannot watch the child process: " + system_message(errno));
  return StartedChild{std::move(child), std::move(out_pipe->read), std::move(err_pipe->read),
                      std::move(exited)};
}

}  // namespace

runtime::Task<Result<CapturedProcess>> run_captured(std::string program,
                                                    std::vector<std::string> arguments) {
  auto started = start_child(std::move(program), std::move(arguments));
  if (!started)
    co_return started.failure();
  auto executor = co_await asio::this_coro::executor;
  stream_descriptor out_stream(executor, started->standard_output.release());
  stream_descriptor err_stream(executor, started->standard_error.release());
  stream_descriptor exit_stream(executor, started->exited.release());

  CapturedProcess captured;
  co_await (read_all(out_stream, captured.standard_output) &&
            read_all(err_stream, captured.standard_error) && wait_readable(exit_stream));
  captured.exit_code = started->child->reap();
  co_return captured;
}

}  // namespace plomix::platform
