#pragma once

// The threads that run blocking jobs. A tray program is idle most of the day, so the pool starts
// no thread until a job comes, adds one only when every thread it has is busy, and lets a thread
// that has had nothing to do for a while end.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/blocking_job.hpp"

namespace plomix::runtime::detail {

class BlockingPool {
 public:
  // How long a thread waits for a job before it ends.
  static constexpr std::chrono::seconds DEFAULT_KEEP_ALIVE{10};

  // `on_thread_start` runs first on every new thread (the runtime marks its own threads there).
  // `on_shrunk` runs on a thread that ends after its keep-alive when no other thread is left
  // waiting for a job, so once after a burst of jobs, when the threads it needed have ended and
  // been joined: the place to give their memory back. It never runs on two threads at once (a
  // thread that runs idle meanwhile just ends), and the thread that runs it takes the jobs posted
  // meanwhile when it returns.
  BlockingPool(std::size_t max_threads, std::chrono::steady_clock::duration keep_alive,
               std::function<void()> on_thread_start = {}, std::function<void()> on_shrunk = {});
  ~BlockingPool();  // join()
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues the job; a thread takes it at once when one is idle or may still be started, else the
  // first thread that becomes free does. False once the pool is closed: the job is dropped.
  bool post(BlockingJob job);

  // Closes the pool and waits until every thread has ended. Queued jobs are still run, so a job
  // that must not run after the close checks for itself.
  void join();

  // Threads that exist now (running a job or waiting for one), and of those the ones waiting.
  [[nodiscard]] std::size_t threads() const;
  [[nodiscard]] std::size_t idle_threads() const;

 private:
  void run_thread();
  void reap_locked(std::vector<std::thread>& out);
  void end_locked();  // the calling thread ends: it waits to be joined

  const std::size_t max_threads_;
  const std::chrono::steady_clock::duration keep_alive_;
  const std::function<void()> on_thread_start_;
  const std::function<void()> on_shrunk_;

  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::deque<BlockingJob> queue_;
  std::vector<std::thread> threads_;    // started and not yet joined
  std::vector<std::thread::id> ended_;  // threads that have returned and wait to be joined
  std::size_t alive_ = 0;               // threads that have not returned
  std::size_t idle_ = 0;                // of those, waiting for a job
  bool shrinking_ = false;              // a thread is inside on_shrunk
  bool closed_ = false;
};

}  // namespace plomix::runtime::detail
