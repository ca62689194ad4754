#include "runtime/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/blocking_pool.hpp"
#include "runtime/wait_queue.hpp"

namespace asio = boost::asio;

namespace plomix::runtime {
namespace detail {
namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// How long shutdown lets cancelled tasks unwind on the workers. A task still suspended after it
// (its operation ignores cancellation) is destroyed with the io_context instead, without resuming.
constexpr auto kUnwindLimit = std::chrono::seconds(1);

// Which runtime, if any, the current thread works for; guards against waiting on oneself.
thread_local const RuntimeCore* tls_worker_of = nullptr;
thread_local const RuntimeCore* tls_blocking_of = nullptr;

std::exception_ptr aborted() {
  return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
}

void write_unhandled(const char* what) {
  std::fprintf(stderr, "plomix-tray: a task ended with an unhandled exception: %s\n", what);
  std::fflush(stderr);
}

// An exception that escaped a task or a posted job: nothing is left to hand it to.
void report_unhandled(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted)
      write_unhandled(e.what());
  } catch (const std::exception& e) {
    write_unhandled(e.what());
  } catch (...) {
    write_unhandled("unknown exception");
  }
}

}  // namespace

// What only the running task needs: its strand and the signal that cancels it. Nothing keeps it
// past the io_context, since the strand must not outlive that.
struct TaskControl {
  TaskControl(Strand s, std::uint64_t task_id) : strand(std::move(s)), id(task_id) {}
  Strand strand;
  asio::cancellation_signal signal;  // touched only on the strand (or with no worker running)
  const std::uint64_t id;
};

struct TaskEnd : WaitQueue {
  bool ended = false;
};

// What a TaskHandle holds; it may outlive the runtime.
struct TaskState {
  void finish() {
    Wakeups wakeups;
    std::lock_guard lock(end->mutex);
    end->ended = true;
    finished.store(true);
    end->wake_all_locked(wakeups);
  }

  std::weak_ptr<RuntimeCore> core;
  std::weak_ptr<TaskControl> control;
  std::shared_ptr<TaskEnd> end = std::make_shared<TaskEnd>();
  std::atomic<bool> finished{false};
};

struct RuntimeCore : std::enable_shared_from_this<RuntimeCore> {
  RuntimeCore(std::size_t worker_threads, std::size_t blocking_threads,
              std::function<void()> on_blocking_shrunk)
      : worker_count(worker_threads) {
    io.emplace(static_cast<int>(worker_threads));
    work.emplace(asio::make_work_guard(*io));
    blocking.emplace(
        blocking_threads, BlockingPool::DEFAULT_KEEP_ALIVE, [this] { tls_blocking_of = this; },
        std::move(on_blocking_shrunk));
  }
  RuntimeCore(const RuntimeCore&) = delete;
  RuntimeCore& operator=(const RuntimeCore&) = delete;
  ~RuntimeCore() { shutdown(); }

  void start() {
    workers.reserve(worker_count);
    for (std::size_t i = 0; i < worker_count; ++i)
      workers.emplace_back([this] { run_worker(); });
  }

  void run_worker() {
    tls_worker_of = this;
    for (;;) {
      try {
        io->run();
        return;
      } catch (...) {
        // A handler outside any task threw; the worker carries on with the others.
        report_unhandled(std::current_exception());
      }
    }
  }

  TaskHandle spawn(Task<void> task, std::shared_ptr<std::promise<void>> outcome);
  void cancel(const TaskState& state);
  bool post_blocking(BlockingJob job);
  void task_ended(std::uint64_t id);
  std::vector<std::shared_ptr<TaskControl>> running_tasks();
  void shutdown();

  const std::size_t worker_count;
  std::optional<asio::io_context> io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<BlockingPool> blocking;
  std::vector<std::thread> workers;

  // Held shared by whoever reaches the io_context or the blocking pool from outside, so that
  // shutdown can close both for good.
  std::shared_mutex gate;
  bool stopped = false;               // guarded by gate
  std::atomic<bool> stopping{false};  // read by queued blocking jobs

  std::mutex tasks_mutex;
  std::condition_variable tasks_changed;
  std::unordered_map<std::uint64_t, std::weak_ptr<TaskControl>> tasks;
  std::uint64_t next_task_id = 0;

  std::mutex shutdown_mutex;  // a second caller waits until the first one is done
  std::atomic<bool> shut_down{false};
};

namespace {

// The completion handler of a spawned task. Destroyed without being called (the task's frame was
// destroyed while suspended), it still ends the task as cancelled.
class TaskCompletion {
 public:
  TaskCompletion(RuntimeCore* core, std::shared_ptr<TaskState> state,
                 std::shared_ptr<TaskControl> control, std::shared_ptr<std::promise<void>> outcome)
      : core_(core),
        state_(std::move(state)),
        control_(std::move(control)),
        outcome_(std::move(outcome)) {}
  TaskCompletion(TaskCompletion&&) noexcept = default;
  TaskCompletion& operator=(TaskCompletion&&) = delete;
  TaskCompletion(const TaskCompletion&) = delete;
  ~TaskCompletion() {
    if (state_)
      end(aborted());
  }

  void operator()(std::exception_ptr error) { end(std::move(error)); }

 private:
  void end(std::exception_ptr error) {
    auto state = std::move(state_);
    auto control = std::move(control_);
    auto outcome = std::move(outcome_);
    if (outcome) {
      if (error)
        outcome->set_exception(error);
      else
        outcome->set_value();
    } else if (error) {
      report_unhandled(error);
    }
    state->finish();
    core_->task_ended(control->id);
  }

  RuntimeCore* core_;  // outlives the io_context, and so every task
  std::shared_ptr<TaskState> state_;
  std::shared_ptr<TaskControl> control_;
  std::shared_ptr<std::promise<void>> outcome_;  // block_on's, else null
};

}  // namespace

TaskHandle RuntimeCore::spawn(Task<void> task, std::shared_ptr<std::promise<void>> outcome) {
  auto state = std::make_shared<TaskState>();
  state->core = weak_from_this();
  std::shared_lock gate_lock(gate);
  if (stopped) {
    state->finish();
    if (outcome)
      outcome->set_exception(aborted());
    return TaskHandle(state);  // the task is dropped unstarted
  }
  std::shared_ptr<TaskControl> control;
  {
    std::lock_guard lock(tasks_mutex);
    control = std::make_shared<TaskControl>(asio::make_strand(io->get_executor()), next_task_id++);
    tasks.emplace(control->id, control);
  }
  state->control = control;
  asio::cancellation_slot slot = control->signal.slot();
  const Strand strand = control->strand;
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(
                     slot, TaskCompletion(this, state, std::move(control), std::move(outcome))));
  return TaskHandle(state);
}

void RuntimeCore::cancel(const TaskState& state) {
  std::shared_lock gate_lock(gate);
  if (stopped)
    return;  // shutdown cancels every task itself
  auto control = state.control.lock();
  if (!control)
    return;
  // A cancellation signal is not thread safe: it is emitted on the task's own strand.
  asio::post(control->strand,
             [control] { control->signal.emit(asio::cancellation_type::terminal); });
}

bool RuntimeCore::post_blocking(BlockingJob job) {
  std::shared_lock gate_lock(gate);
  if (stopped)
    return false;
  return blocking->post([this, job = std::move(job)]() mutable {
    // Shutdown waits for the jobs that are running, not for those that have not started.
    if (stopping.load())
      return;
    try {
      job();
    } catch (...) {
      report_unhandled(std::current_exception());
    }
    job = BlockingJob();
  });
}

void RuntimeCore::task_ended(std::uint64_t id) {
  std::lock_guard lock(tasks_mutex);
  tasks.erase(id);
  if (tasks.empty())
    tasks_changed.notify_all();
}

std::vector<std::shared_ptr<TaskControl>> RuntimeCore::running_tasks() {
  std::vector<std::shared_ptr<TaskControl>> out;
  std::lock_guard lock(tasks_mutex);
  out.reserve(tasks.size());
  for (auto& [id, weak] : tasks)
    if (auto control = weak.lock())
      out.push_back(std::move(control));
  return out;
}

void RuntimeCore::shutdown() {
  if (shut_down.load())
    return;
  // Waiting for oneself would never end; from ~Runtime this ends the process instead.
  if (tls_worker_of == this || tls_blocking_of == this)
    throw std::logic_error("the runtime cannot be shut down from one of its own threads");
  std::lock_guard once(shutdown_mutex);
  if (shut_down.load())
    return;
  {
    std::unique_lock gate_lock(gate);
    stopped = true;
    stopping.store(true);
  }

  if (!workers.empty()) {
    for (auto& control : running_tasks())
      asio::post(control->strand,
                 [control] { control->signal.emit(asio::cancellation_type::terminal); });
    std::unique_lock lock(tasks_mutex);
    tasks_changed.wait_for(lock, kUnwindLimit, [this] { return tasks.empty(); });
  }
  work.reset();
  io->stop();
  for (auto& worker : workers)
    worker.join();
  workers.clear();

  // No worker runs any more, so this thread may emit on the strands of the tasks that are left.
  // Their operations end and post their completions, which are destroyed with the io_context.
  for (auto& control : running_tasks())
    control->signal.emit(asio::cancellation_type::terminal);

  blocking->join();
  // Destroys the frames of the tasks that did not resume; their destructors run here.
  io.reset();
  blocking.reset();
  shut_down.store(true);
}

}  // namespace detail

namespace {

template <class Handler>
struct BlockingCall {
  explicit BlockingCall(Handler h)
      : executor(asio::get_associated_executor(h)), handler(std::move(h)) {}

  // The awaiting task's handler, once: either the job's end or the task's cancellation takes it.
  std::optional<Handler> take() {
    std::lock_guard lock(mutex);
    std::optional<Handler> out;
    if (handler) {
      out.emplace(std::move(*handler));  // handlers can be moved, not swapped
      handler.reset();
    }
    return out;
  }

  std::mutex mutex;
  asio::associated_executor_t<Handler> executor;
  std::optional<Handler> handler;
};

template <class Executor, class Handler>
void complete_later(const Executor& executor, Handler handler, std::exception_ptr error) {
  asio::post(executor,
             [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
}

template <class Handler>
void start_blocking(detail::RuntimeCore& core, BlockingJob job, Handler handler) {
  auto call = std::make_shared<BlockingCall<Handler>>(std::move(handler));
  auto slot = asio::get_associated_cancellation_slot(*call->handler);
  if (slot.is_connected()) {
    // Weak: the job, not the awaiting task, owns the call.
    slot.assign([weak = std::weak_ptr(call)](asio::cancellation_type_t /*type*/) {
      if (auto c = weak.lock())
        if (auto h = c->take())
          complete_later(c->executor, std::move(*h), detail::aborted());
    });
  }
  const bool queued = core.post_blocking([call, job = std::move(job)]() mutable {
    std::exception_ptr error;
    try {
      job();
    } catch (...) {
      error = std::current_exception();
    }
    // What the job captured, a result nobody awaits any more included, is released here.
    job = BlockingJob();
    auto executor = call->executor;
    asio::post(executor, [call = std::move(call), error]() mutable {
      if (auto h = call->take())
        std::move (*h)(error);
    });
  });
  if (!queued)
    if (auto h = call->take())
      complete_later(call->executor, std::move(*h), detail::aborted());
}

Task<void> join_task(std::shared_ptr<detail::TaskState> state) {
  if (!state)
    co_return;
  std::shared_ptr<detail::TaskEnd> end = state->end;
  auto ready = [&] { return end->ended; };
  co_await detail::WaitQueue::wait(end, ready);
}

}  // namespace

// --- TaskHandle ------------------------------------------------------------------------------

TaskHandle::TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
TaskHandle::TaskHandle(TaskHandle&&) noexcept = default;

TaskHandle& TaskHandle::operator=(TaskHandle&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

TaskHandle::~TaskHandle() {
  cancel();
}

void TaskHandle::cancel() {
  if (!state_ || state_->finished.load())
    return;
  auto core = state_->core.lock();
  if (!core)
    return;
  try {
    core->cancel(*state_);
  } catch (...) {
    detail::report_unhandled(std::current_exception());
  }
}

void TaskHandle::detach() {
  state_.reset();
}

bool TaskHandle::finished() const {
  return !state_ || state_->finished.load();
}

Task<void> TaskHandle::join() const {
  return join_task(state_);
}

// --- Handle ----------------------------------------------------------------------------------

TaskHandle Handle::spawn(Task<void> task) const {
  if (!core_)
    return TaskHandle();
  return core_->spawn(std::move(task), nullptr);
}

void Handle::post_blocking(BlockingJob job) const {
  if (core_)
    (void)core_->post_blocking(std::move(job));
}

Task<void> Handle::run_blocking(std::shared_ptr<detail::RuntimeCore> core, BlockingJob job) {
  if (!core)
    throw boost::system::system_error(asio::error::operation_aborted);
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [&core](auto handler, BlockingJob j) {
        start_blocking(*core, std::move(j), std::move(handler));
      },
      asio::use_awaitable, std::move(job));
}

void Handle::block_on_void(Task<void> task) const {
  if (!core_)
    throw std::logic_error("block_on needs a runtime");
  if (detail::tls_worker_of == core_.get())
    throw std::logic_error("block_on cannot wait on a worker thread of the same runtime");
  auto outcome = std::make_shared<std::promise<void>>();
  std::future<void> done = outcome->get_future();
  core_->spawn(std::move(task), std::move(outcome)).detach();
  done.get();
}

asio::any_io_executor Handle::executor() const {
  if (!core_)
    return {};
  std::shared_lock gate_lock(core_->gate);
  if (core_->stopped)
    return {};
  return core_->io->get_executor();
}

// --- Runtime ---------------------------------------------------------------------------------

Result<std::unique_ptr<Runtime>> Runtime::create(std::size_t worker_threads,
                                                 std::size_t blocking_threads,
                                                 std::function<void()> on_blocking_shrunk) {
  if (worker_threads == 0)
    worker_threads = DEFAULT_WORKER_THREADS;
  if (blocking_threads == 0)
    blocking_threads = DEFAULT_BLOCKING_THREADS;
  std::shared_ptr<detail::RuntimeCore> core;
  try {
    core = std::make_shared<detail::RuntimeCore>(worker_threads, blocking_threads,
                                                 std::move(on_blocking_shrunk));
    core->start();
    return std::make_unique<Runtime>(core);
  } catch (const std::exception& e) {
    if (core)
      core->shutdown();
    return fail(e.what());
  }
}

Runtime::Runtime(std::shared_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {}

Runtime::~Runtime() {
  shutdown();
}

Handle Runtime::handle() const {
  return Handle(core_);
}

void Runtime::shutdown() {
  core_->shutdown();
}

// --- time ------------------------------------------------------------------------------------

Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<bool> timeout(std::chrono::steady_clock::duration limit, Task<void> task) {
  // Not the awaitable `||`: it waits for the first *success*, so a task that fails would be
  // reported as timed out only when the limit has passed, and its exception lost.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto [order, task_error, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(task), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (order[0] == 0) {
    if (task_error)
      std::rethrow_exception(task_error);
    co_return true;
  }
  if (timer_error)  // the awaiting task itself was cancelled
    throw boost::system::system_error(timer_error);
  co_return false;  // the task has been cancelled and has ended
}

}  // namespace plomix::runtime
