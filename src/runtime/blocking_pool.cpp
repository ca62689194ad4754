#include "runtime/blocking_pool.hpp"

#include <algorithm>
#include <utility>

namespace plomix::runtime::detail {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::steady_clock::duration keep_alive,
                           std::function<void()> on_thread_start, std::function<void()> on_shrunk)
    : max_threads_(std::max<std::size_t>(1, max_threads)),
      keep_alive_(keep_alive),
      on_thread_start_(std::move(on_thread_start)),
      on_shrunk_(std::move(on_shrunk)) {}

BlockingPool::~BlockingPool() {
  join();
}

bool BlockingPool::post(BlockingJob job) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mutex_);
    if (closed_)
      return false;
    queue_.push_back(std::move(job));
    reap_locked(finished);
    // Every idle thread already woken for an earlier job counts as taken: start a thread when
    // the jobs waiting outnumber the threads that are free to take them.
    if (queue_.size() > idle_ && alive_ < max_threads_) {
      threads_.emplace_back([this] { run_thread(); });
      ++alive_;
    } else {
      work_.notify_one();
    }
  }
  for (auto& thread : finished)
    thread.join();
  return true;
}

void BlockingPool::join() {
  std::vector<std::thread> all;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    all.swap(threads_);
    ended_.clear();
    work_.notify_all();
  }
  for (auto& thread : all)
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
      thread.join();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

std::size_t BlockingPool::idle_threads() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

void BlockingPool::run_thread() {
  if (on_thread_start_)
    on_thread_start_();
  std::unique_lock lock(mutex_);
  std::vector<std::thread> finished;
  for (;;) {
    if (queue_.empty()) {
      if (closed_)
        break;
      ++idle_;
      const bool woken =
          work_.wait_for(lock, keep_alive_, [this] { return !queue_.empty() || closed_; });
      --idle_;
      if (!woken) {
        // Nothing to do for the whole keep-alive: the thread ends, and joins the ones that
        // ended before it so that their stacks go back without waiting for the next job. Each
        // of them has joined those before it, so the last one to end has all of them joined
        // when it calls on_shrunk.
        reap_locked(finished);
        if (idle_ != 0 || !on_shrunk_ || shrinking_)
          break;
        shrinking_ = true;
        lock.unlock();
        for (auto& thread : finished)
          thread.join();
        finished.clear();
        on_shrunk_();
        lock.lock();
        shrinking_ = false;
        // Counted until here, so that a post meanwhile never joins this thread inside
        // on_shrunk; such a post may have found the pool full and started no thread, so this
        // thread takes what was queued.
        if (queue_.empty())
          break;
      }
      continue;
    }
    BlockingJob job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = BlockingJob();  // what the job owns is released before the next one starts
    lock.lock();
  }
  end_locked();
  lock.unlock();
  for (auto& thread : finished)
    thread.join();
}

void BlockingPool::end_locked() {
  --alive_;
  if (!closed_)
    ended_.push_back(std::this_thread::get_id());
}

void BlockingPool::reap_locked(std::vector<std::thread>& out) {
  for (const auto id : ended_) {
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [id](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      out.push_back(std::move(*it));
      threads_.erase(it);
    }
  }
  ended_.clear();
}

}  // namespace plomix::runtime::detail
