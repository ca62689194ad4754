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

#include "util/result.hpp"

namespace plomix::runtime {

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
  // True once the task has returned (normally, with an error, or cancelled).
  [[nodiscard]] bool finished() const;
  // Waits (asynchronously) until the task has finished.
  Task<void> join();

  explicit TaskHandle(std::shared_ptr<detail::TaskState> state);

 private:
  std::shared_ptr<detail::TaskState> state_;
};

// A cheap, copyable reference to the runtime through which tasks and blocking jobs start.
class Handle {
 public:
  Handle() = default;
  explicit Handle(std::shared_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {}

  // Starts the task on the worker threads; it runs on a strand of its own.
  TaskHandle spawn(Task<void> task) const;

  // Runs `job` on the blocking pool and resumes with its result. The job owns what it captures:
  // abandoning the await (the task is cancelled) neither stops the job nor waits for it.
  template <class F>
  Task<std::invoke_result_t<F&>> spawn_blocking(F job) const;

  // Queues `job` on the blocking pool without waiting for it.
  void post_blocking(std::function<void()> job) const;

  // Runs the task on the worker threads and blocks the calling thread, which must not be a
  // worker, until it ends; its value (or exception) is handed back.
  template <class T>
  T block_on(Task<T> task) const;

  [[nodiscard]] boost::asio::any_io_executor executor() const;
  [[nodiscard]] bool valid() const { return core_ != nullptr; }

 private:
  Task<void> run_blocking(std::function<void()> job) const;
  void block_on_void(Task<void> task) const;

  std::shared_ptr<detail::RuntimeCore> core_;
};

class Runtime {
 public:
  // `worker_threads` 0 means one per processor.
  [[nodiscard]] static Result<std::unique_ptr<Runtime>> create(std::size_t worker_threads = 0);
  ~Runtime();  // shutdown()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] Handle handle() const;

  // Cancels every task and waits, without a limit, for the blocking jobs that are running.
  void shutdown();

  explicit Runtime(std::shared_ptr<detail::RuntimeCore> core);

 private:
  std::shared_ptr<detail::RuntimeCore> core_;
};

// Suspends the current task for `duration`; cancellable.
Task<void> sleep_for(std::chrono::steady_clock::duration duration);

// Runs `task` with a time limit: its value, or nothing when the limit passed first (the task is
// then cancelled).
template <class T>
Task<std::optional<T>> timeout(std::chrono::steady_clock::duration limit, Task<T> task);
Task<bool> timeout(std::chrono::steady_clock::duration limit, Task<void> task);

// --- templates -------------------------------------------------------------------------------

template <class F>
Task<std::invoke_result_t<F&>> Handle::spawn_blocking(F job) const {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await run_blocking(std::move(job));
  } else {
    auto out = std::make_shared<std::optional<R>>();
    co_await run_blocking([out, job = std::move(job)]() mutable { out->emplace(job()); });
    co_return std::move(**out);
  }
}

template <class T>
T Handle::block_on(Task<T> task) const {
  if constexpr (std::is_void_v<T>) {
    block_on_void(std::move(task));
  } else {
    std::optional<T> out;
    block_on_void([](Task<T> inner, std::optional<T>& slot) -> Task<void> {
      slot.emplace(co_await std::move(inner));
    }(std::move(task), out));
    return std::move(*out);
  }
}

}  // namespace plomix::runtime
