#pragma once

// A mutex that breaks for good when a holder fails while holding it: when a guard is destroyed
// during stack unwinding, or when `mark_broken()` is called. A broken mutex hands out no guard.

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace plomix::runtime {

template <class T>
class BrokenMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_)
        owner_->mark_broken();
    }

    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class BrokenMutex;
    Guard(BrokenMutex& owner, std::unique_lock<std::mutex> lock)
        : owner_(&owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

    BrokenMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  BrokenMutex() = default;
  explicit BrokenMutex(T value) : value_(std::move(value)) {}
  BrokenMutex(const BrokenMutex&) = delete;
  BrokenMutex& operator=(const BrokenMutex&) = delete;

  // Waits for the mutex; nothing when it is broken.
  [[nodiscard]] std::optional<Guard> lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (broken_.load())
      return std::nullopt;
    return Guard(*this, std::move(lock));
  }

  void mark_broken() { broken_.store(true); }
  [[nodiscard]] bool is_broken() const { return broken_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
  T value_{};
};

}  // namespace plomix::runtime
