/*
 * Exercises the runtime end to end from the test thread. It covers spawning and ending tasks
 * through their handles, joining and detaching, exceptions escaping tasks, blocking jobs run off
 * the task's strand and awaited from a task, shutdown, block_on and timeout. Probes, flags and
 * Tracked values observe from outside what became of each task, job and captured object. Each test
 * builds its runtime after the objects it observes, so those outlive it. Waits are bounded by
 * kBound, except where a wait is expected to run out.
 */
#include "runtime/runtime.hpp"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/notify.hpp"
#include "runtime/runtime_support.hpp"

namespace plomix::runtime {
namespace {

using namespace std::chrono_literals;
using runtime_test::Flag;
using runtime_test::kBound;
using runtime_test::make_runtime;
using runtime_test::Probe;
using runtime_test::run_probe;
using runtime_test::settle;

// Sets its flag when destroyed: shows when a job's captures or a task's frame are released.
struct Tracked {
  explicit Tracked(std::shared_ptr<Flag> flag) : gone(std::move(flag)) {}
  // Moving leaves the source's pointer empty, so only the last owner sets the flag when it is
  // destroyed.
  Tracked(Tracked&&) noexcept = default;
  Tracked& operator=(Tracked&&) = delete;
  ~Tracked() {
    if (gone)
      gone->set();
  }
  std::shared_ptr<Flag> gone;
};

// Sleeps for an hour, so within a test only cancellation or shutdown ends it.
Task<void> sleep_long() {
  co_await sleep_for(1h);
}

Task<int> answer() {
  co_return 42;
}

Task<int> failing() {
  // The co_return makes this a coroutine, so the throw is reported through the task instead of
  // escaping from the call that creates it.
  throw std::runtime_error("task failed");
  co_return 0;
}

// Holds the Tracked in the coroutine frame, so its flag is set when that frame is destroyed.
Task<void> keep(Tracked tracked) {
  (void)tracked;
  co_return;
}

// True only when the executor is a strand over the io_context's executor and the current thread is
// running inside it; any other executor type gives a null target and false.
bool on_own_strand(const boost::asio::any_io_executor& executor) {
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  const auto* strand = executor.target<Strand>();
  return strand != nullptr && strand->running_in_this_thread();
}

TEST(RuntimeTask, CancellingDroppingOrReplacingTheHandleCancelsTheTaskAtItsTimer) {
  struct Case {
    const char* name;
    void (*end)(TaskHandle&);
  };
  const Case cases[] = {
      {"cancel", [](TaskHandle& task) { task.cancel(); }},
      {"destroy", [](TaskHandle& task) { TaskHandle gone = std::move(task); }},
      {"assign over", [](TaskHandle& task) { task = TaskHandle(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe probe;
    auto rt = make_runtime();
    TaskHandle task = rt->handle().spawn(run_probe(probe, sleep_long()));
    // The task must already be suspended in its sleep, so that ending the handle hits the timer
    // rather than the spawn.
    settle(probe);
    c.end(task);
    ASSERT_TRUE(probe.ended.wait());
    EXPECT_TRUE(probe.cancelled);
    EXPECT_FALSE(probe.completed);
  }
}

TEST(RuntimeTask, JoinWaitsForTheEndAndADetachedTaskRunsOn) {
  Probe worker;
  Probe joiner;
  Probe detached;
  Notify finish;
  auto rt = make_runtime();
  Handle handle = rt->handle();

  // The worker waits on the notification; if notify_one comes first it stays pending as a permit,
  // so the worker needs no settle.
  TaskHandle task = handle.spawn(run_probe(worker, finish.notified()));
  TaskHandle join = handle.spawn(run_probe(joiner, task.join()));
  settle(joiner);
  EXPECT_FALSE(task.finished());
  EXPECT_FALSE(joiner.ended.is_set());
  finish.notify_one();
  ASSERT_TRUE(joiner.ended.wait());
  EXPECT_TRUE(joiner.completed);
  EXPECT_TRUE(task.finished());
  EXPECT_TRUE(worker.completed);

  // Dropping a detached handle must not cancel the task: it finishes its sleep.
  handle.spawn(run_probe(detached, sleep_for(1ms))).detach();
  ASSERT_TRUE(detached.ended.wait());
  EXPECT_TRUE(detached.completed);
}

TEST(RuntimeTask, AnExceptionEscapingATaskEndsOnlyThatTask) {
  auto rt = make_runtime();
  Handle handle = rt->handle();
  ::testing::internal::CaptureStderr();
  TaskHandle task = handle.spawn([]() -> Task<void> {
    throw std::runtime_error("boom in task");
    co_return;
  }());
  // Joining returns normally although the task threw; the exception is only expected on stderr.
  handle.block_on(task.join());
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(task.finished());
  EXPECT_NE(written.find("boom in task"), std::string::npos) << written;
  // The runtime still runs other tasks afterwards.
  EXPECT_EQ(handle.block_on(answer()), 42);
}

TEST(RuntimeBlocking, HandsBackTheValueOrTheExceptionOnTheTasksOwnStrand) {
  auto rt = make_runtime();
  Handle handle = rt->handle();

  struct Seen {
    int value = 0;
    bool job_off_strand = false;
    bool resumed_on_strand = false;
  };
  auto body = [](Handle h) -> Task<Seen> {
    Seen seen;
    const boost::asio::any_io_executor own = co_await boost::asio::this_coro::executor;
    // A move-only capture: jobs need not be copyable.
    auto job = [&seen, &own, owned = std::make_unique<int>(41)] {
      seen.job_off_strand = !on_own_strand(own);
      return *owned + 1;
    };
    // The job is expected to run off the task's strand, and the task to resume on its own strand
    // with the job's result.
    seen.value = co_await h.spawn_blocking(std::move(job));
    seen.resumed_on_strand = on_own_strand(own);
    co_return seen;
  };
  const Seen seen = handle.block_on(body(handle));
  EXPECT_EQ(seen.value, 42);
  EXPECT_TRUE(seen.job_off_strand);
  EXPECT_TRUE(seen.resumed_on_strand);

  auto throwing = [](Handle h) -> Task<void> {
    // The job's exception is rethrown at the co_await and, unhandled there, out of block_on.
    co_await h.spawn_blocking([] { throw std::runtime_error("job failed"); });
  };
  try {
    handle.block_on(throwing(handle));
    ADD_FAILURE() << "the job's exception was lost";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "job failed");
  }
}

TEST(RuntimeBlocking, TheJobRunsOnWithItsCapturesAfterTheAwaitingTaskIsCancelled) {
  Probe waiter;
  Flag job_started;
  Flag release;
  Flag job_done;
  std::string job_saw;
  auto result_dropped = std::make_shared<Flag>();
  auto rt = make_runtime();
  Handle handle = rt->handle();

  auto body = [](Handle h, Flag& started, Flag& go_on, Flag& done, std::string& saw,
                 std::shared_ptr<Flag> dropped) -> Task<void> {
    auto job = [&started, &go_on, &done, &saw, text = std::string("owned by the job"), dropped] {
      started.set();
      (void)go_on.wait();
      saw = text;
      done.set();
      // Returning a Tracked shows whether the result is released once nobody takes it.
      return Tracked(dropped);
    };
    Tracked result = co_await h.spawn_blocking(std::move(job));
    ADD_FAILURE() << "the cancelled await went on";
  };
  TaskHandle task = handle.spawn(
      run_probe(waiter, body(handle, job_started, release, job_done, job_saw, result_dropped)));
  // Cancelling only after the job is running makes the cancellation hit the await of a job that is
  // still blocked.
  ASSERT_TRUE(job_started.wait());
  task.cancel();
  ASSERT_TRUE(waiter.ended.wait());  // at once, while the job is still blocked
  EXPECT_TRUE(waiter.cancelled);
  // The job is still blocked on release, so cancelling the task did not wait for it.
  EXPECT_FALSE(job_done.is_set());

  release.set();
  ASSERT_TRUE(job_done.wait());
  // The captured string was still alive when the job read it after the cancellation.
  EXPECT_EQ(job_saw, "owned by the job");
  EXPECT_TRUE(result_dropped->wait());  // nobody takes the result; it is released with the job
}

TEST(RuntimeShutdown, CancelsTheTasksThenWaitsForTheRunningJob) {
  Probe waiter;
  Flag job_started;
  Flag release;
  Flag shutdown_returned;
  std::atomic<bool> job_finished{false};
  std::atomic<bool> finished_when_returned{false};
  auto rt = make_runtime();
  Handle handle = rt->handle();

  // The task awaits the blocking job directly and is detached, so only shutdown ends it.
  handle
      .spawn(run_probe(waiter, handle.spawn_blocking([&] {
        job_started.set();
        (void)release.wait();
        job_finished = true;
      })))
      .detach();
  ASSERT_TRUE(job_started.wait());

  // Shutdown runs on its own thread because it is expected to block until the running job returns.
  std::thread closer([&] {
    rt->shutdown();
    // Records whether the job had finished by the time shutdown returned.
    finished_when_returned = job_finished.load();
    shutdown_returned.set();
  });
  ASSERT_TRUE(waiter.ended.wait());  // the task is cancelled first, while the job runs
  EXPECT_TRUE(waiter.cancelled);
  // While the job is held, shutdown must not return.
  EXPECT_FALSE(shutdown_returned.wait(200ms));
  release.set();
  closer.join();
  EXPECT_TRUE(finished_when_returned);
}

TEST(RuntimeShutdown, DropsJobsNotYetStartedAndEverythingStartedLater) {
  Probe sleeper;
  Flag first_started;
  Flag release;
  std::atomic<bool> queued_ran{false};
  auto queued_gone = std::make_shared<Flag>();
  auto rt = make_runtime(2, 1);  // one blocking thread: the second job queues behind the first
  Handle handle = rt->handle();

  handle.spawn(run_probe(sleeper, sleep_long())).detach();
  handle.post_blocking([&] {
    first_started.set();
    (void)release.wait();
  });
  ASSERT_TRUE(first_started.wait());
  // Queued behind the first job on the single blocking thread, so shutdown finds it not yet
  // started.
  handle.post_blocking([&queued_ran, tracked = Tracked(queued_gone)] { queued_ran = true; });

  std::thread closer([&] { rt->shutdown(); });
  ASSERT_TRUE(sleeper.ended.wait());  // shutdown has begun
  release.set();
  closer.join();
  // The queued job never ran, yet its captures were destroyed.
  EXPECT_FALSE(queued_ran);
  EXPECT_TRUE(queued_gone->is_set());

  std::atomic<bool> late_ran{false};
  auto late_job_gone = std::make_shared<Flag>();
  // After shutdown the job is dropped at once: the checks below run without any wait.
  handle.post_blocking([&late_ran, tracked = Tracked(late_job_gone)] { late_ran = true; });
  EXPECT_FALSE(late_ran);
  EXPECT_TRUE(late_job_gone->is_set());

  auto late_task_gone = std::make_shared<Flag>();
  // A task spawned after shutdown comes back finished, with its frame already destroyed.
  TaskHandle late = handle.spawn(keep(Tracked(late_task_gone)));
  EXPECT_TRUE(late.finished());
  EXPECT_TRUE(late_task_gone->is_set());
  // block_on after shutdown throws a system_error, and the handle's executor is empty.
  EXPECT_THROW(handle.block_on(answer()), boost::system::system_error);
  EXPECT_FALSE(handle.executor());
}

TEST(RuntimeShutdown, IsIdempotentAlsoFromTwoThreadsAtOnce) {
  Probe sleeper;
  auto rt = make_runtime();
  rt->handle().spawn(run_probe(sleeper, sleep_long())).detach();
  settle(sleeper);
  // Two shutdowns race here and a third follows; all must return, and destroying the runtime
  // afterwards must still work.
  std::thread other([&] { rt->shutdown(); });
  rt->shutdown();
  other.join();
  rt->shutdown();
  EXPECT_TRUE(sleeper.cancelled);
  rt.reset();
}

TEST(RuntimeBlockOn, ReturnsTheValueRethrowsAndRefusesAWorkerThread) {
  auto created = Runtime::create();  // the default number of workers
  ASSERT_TRUE(created.ok()) << created.error();
  Handle handle = (*created)->handle();

  EXPECT_EQ(handle.block_on(answer()), 42);
  try {
    handle.block_on(failing());
    ADD_FAILURE() << "the task's exception was lost";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task failed");
  }

  // Calling block_on from inside a task, on a worker thread, is expected to throw logic_error
  // instead of blocking that worker.
  auto inside = [](Handle h) -> Task<bool> {
    try {
      (void)h.block_on(answer());
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  };
  EXPECT_TRUE(handle.block_on(inside(handle)));
}

TEST(RuntimeTimeout, GivesTheValueInTimeOrNothingAndCancelsTheLateTask) {
  Probe late;
  auto rt = make_runtime();
  Handle handle = rt->handle();

  // A value in time comes back wrapped in an optional, a void task in time gives a result that
  // tests true, and an exception passes through.
  EXPECT_EQ(handle.block_on(timeout(kBound, answer())), std::optional<int>(42));
  EXPECT_TRUE(handle.block_on(timeout(kBound, sleep_for(1ms))));
  EXPECT_THROW(handle.block_on(timeout(kBound, failing())), std::runtime_error);

  // Wrapping run_probe inside the timed task lets the probe report that the timeout cancelled it.
  auto late_answer = [](Probe& probe) -> Task<int> {
    co_await run_probe(probe, sleep_long());
    co_return 1;
  };
  EXPECT_EQ(handle.block_on(timeout(20ms, late_answer(late))), std::nullopt);
  // The timed-out task has been cancelled, and has ended, by the time timeout returns.
  EXPECT_TRUE(late.ended.is_set());
  EXPECT_TRUE(late.cancelled);
  // A void task that runs out gives a result that tests false.
  EXPECT_FALSE(handle.block_on(timeout(20ms, sleep_long())));
}

}  // namespace
}  // namespace plomix::runtime
