#pragma once

// The one asynchronous runtime of the process: worker threads that run tasks (Boost.Asio
// coroutines), and a separate pool for blocking work.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/blocking_job.hpp"
#include "util/result.hpp"

namespace plomix::runtime {

// A task's executor (`co_await this_coro::executor`) is a strand of the runtime: keep no copy of
// it past the runtime's shutdown, which destroys what the strand refers to.
template <class T = void>
using Task = boost::asio::awaitable<T>;

namespace detail {
struct TaskState;
struct RuntimeCore;
}  // namespace detail

// Owns a spawned task: cancelling or dropping it cancels the task at its next suspension point.
class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(TaskHandle&&) noexcept;
  TaskHandle& operator=(TaskHandle&&) noexcept;  // cancels the task it held before
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;
  ~TaskHandle();  // cancels unless detached

  void cancel();
  // Lets the task run on by itself; the handle no longer owns it.
  void detach();
  // True once the task has returned (normally, with an error, or cancelled), and for an empty
  // handle.
  [[nodiscard]] bool finished() const;
  // Waits (asynchronously) until the task has finished; at once for an empty or detached handle.
  Task<void> join() const;

  explicit TaskHandle(std::shared_ptr<detail::TaskState> state);

 private:
  std::shared_ptr<detail::TaskState> state_;
};

// A cheap, copyable reference to the runtime through which tasks and blocking jobs start. After
// the runtime has shut down, what is started through it is dropped unstarted.
class Handle {
 public:
  Handle() = default;
  explicit Handle(std::shared_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {}

  // Starts the task on the worker threads; it runs on a strand of its own. An exception that
  // escapes the task ends it (a cancelled task ends quietly; any other is written to standard
  // error). Every task of the program is started here, so that shutdown can cancel it.
  TaskHandle spawn(Task<void> task) const;

  // Runs `job` on the blocking pool and resumes on the awaiting task's own executor with its
  // result (or its exception). The job owns what it captures: when the awaiting task is
  // cancelled, the await ends at once with operation_aborted while the job runs on; its result is
  // then dropped. A task that is cancelled already does not start the job.
  // Name the job in a statement of its own before awaiting it (the GCC 12 note in
  // CMakeLists.txt).
  template <class F>
  Task<std::invoke_result_t<F&>> spawn_blocking(F job) const;

  // Queues `job` on the blocking pool without waiting for it; an exception it throws is written
  // to standard error.
  void post_blocking(BlockingJob job) const;

  // Runs the task on the worker threads and blocks the calling thread, which must not be a
  // worker, until it ends; its value (or exception) is handed back. When the runtime shuts down
  // first, it throws boost::system::system_error with operation_aborted.
  template <class T>
  T block_on(Task<T> task) const;

  // The runtime's executor for I/O objects; empty once the runtime has shut down. Objects made
  // on it must be gone before the runtime is.
  [[nodiscard]] boost::asio::any_io_executor executor() const;
  [[nodiscard]] bool valid() const { return core_ != nullptr; }

 private:
  template <class R, class F>
  static Task<R> blocking_call(std::shared_ptr<detail::RuntimeCore> core, F job);
  static Task<void> run_blocking(std::shared_ptr<detail::RuntimeCore> core, BlockingJob job);
  void block_on_void(Task<void> task) const;

  std::shared_ptr<detail::RuntimeCore> core_;
};

class Runtime {
 public:
  // The most threads of the blocking pool when `blocking_threads` is 0: blocking jobs (prints,
  // signing scripts, credential-store calls) may wait long on the outside world, so many may run
  // at once. The pool starts its threads only when jobs need them and ends idle ones.
  static constexpr std::size_t DEFAULT_BLOCKING_THREADS = 64;
  // Worker threads when `worker_threads` is 0: the program's tasks mostly wait on the network,
  // a page or a timer, and the heavy work runs on the blocking pool, so two are enough; each
  // further worker costs memory and hand-offs between threads.
  static constexpr std::size_t DEFAULT_WORKER_THREADS = 2;

  // The error is the cause only; the caller words it. `on_blocking_shrunk` runs on the blocking
  // pool's last spare thread as it ends, once the threads a burst of jobs needed have ended.
  [[nodiscard]] static Result<std::unique_ptr<Runtime>> create(
      std::size_t worker_threads = 0, std::size_t blocking_threads = 0,
      std::function<void()> on_blocking_shrunk = {});
  ~Runtime();  // shutdown()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] Handle handle() const;

  // Cancels every task at its next suspension point (a task gets a moment to unwind on the
  // workers; one whose operation ignores cancellation is destroyed without resuming), waits
  // without a limit for the blocking jobs that are running (jobs still queued are dropped
  // unstarted), and then destroys the io_context. Idempotent; a second caller waits for the first.
  // Must not be called from a worker thread or a blocking job (std::logic_error).
  void shutdown();

  explicit Runtime(std::shared_ptr<detail::RuntimeCore> core);

 private:
  std::shared_ptr<detail::RuntimeCore> core_;
};

// Suspends the current task for `duration`; cancellable.
Task<void> sleep_for(std::chrono::steady_clock::duration duration);

// Runs `task` with a time limit: its value, or nothing when the limit passed first; the task is
// then cancelled and has ended when this returns. An exception of the task is rethrown at once.
template <class T>
Task<std::optional<T>> timeout(std::chrono::steady_clock::duration limit, Task<T> task);
Task<bool> timeout(std::chrono::steady_clock::duration limit, Task<void> task);

// --- templates -------------------------------------------------------------------------------

template <class F>
Task<std::invoke_result_t<F&>> Handle::spawn_blocking(F job) const {
  // Not a coroutine itself: the coroutine must not keep a pointer to this handle.
  return blocking_call<std::invoke_result_t<F&>>(core_, std::move(job));
}

template <class R, class F>
Task<R> Handle::blocking_call(std::shared_ptr<detail::RuntimeCore> core, F job) {
  // The job is named before the co_await: see spawn_blocking.
  if constexpr (std::is_void_v<R>) {
    BlockingJob wrapped(std::move(job));
    co_await run_blocking(std::move(core), std::move(wrapped));
  } else {
    // Shared with the job, which may outlive this await when the task is cancelled.
    auto out = std::make_shared<std::optional<R>>();
    BlockingJob wrapped([out, job = std::move(job)]() mutable { out->emplace(job()); });
    co_await run_blocking(std::move(core), std::move(wrapped));
    co_return std::move(**out);
  }
}

namespace detail {
template <class T>
Task<void> store_into(Task<T> task, std::optional<T>& slot) {
  slot.emplace(co_await std::move(task));
}
}  // namespace detail

template <class T>
T Handle::block_on(Task<T> task) const {
  if constexpr (std::is_void_v<T>) {
    block_on_void(std::move(task));
  } else {
    std::optional<T> out;
    block_on_void(detail::store_into(std::move(task), out));
    return std::move(*out);
  }
}

template <class T>
Task<std::optional<T>> timeout(std::chrono::steady_clock::duration limit, Task<T> task) {
  std::optional<T> out;
  if (!co_await timeout(limit, detail::store_into(std::move(task), out)))
    co_return std::nullopt;
  co_return std::move(out);
}

}  // namespace plomix::runtime
