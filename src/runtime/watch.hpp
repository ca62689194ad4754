#pragma once

// A watch channel: one sender publishes the current value, any number of receivers read it and
// wait for a newer one. Intermediate values a receiver did not look at are skipped.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/runtime.hpp"
#include "runtime/wait_queue.hpp"

namespace plomix::runtime {

// The state the sender and its receivers share.
template <class T>
struct WatchChannel : detail::WaitQueue {
  explicit WatchChannel(T initial) : value(std::make_shared<const T>(std::move(initial))) {}

  std::shared_ptr<const T> value;  // fields guarded by `mutex`
  std::uint64_t version = 0;
  bool closed = false;  // the sender is gone
};

// Each copy keeps its own record of the last version it has seen.
template <class T>
class WatchReceiver {
 public:
  // A receiver that has seen the channel's current value.
  explicit WatchReceiver(std::shared_ptr<WatchChannel<T>> channel) : channel_(std::move(channel)) {
    std::lock_guard lock(channel_->mutex);
    seen_ = channel_->version;
  }

  // The current value; does not count as seen.
  [[nodiscard]] std::shared_ptr<const T> borrow() const {
    std::lock_guard lock(channel_->mutex);
    return channel_->value;
  }

  // The current value, now seen.
  std::shared_ptr<const T> borrow_and_update() {
    std::lock_guard lock(channel_->mutex);
    seen_ = channel_->version;
    return channel_->value;
  }

  // True when a value newer than the last seen one has been sent.
  [[nodiscard]] bool has_changed() const {
    std::lock_guard lock(channel_->mutex);
    return channel_->version != seen_;
  }

  // Waits until a value newer than the last seen one exists and marks it seen: true. False when
  // the sender is gone and nothing newer is left. This receiver must outlive the wait; an
  // abandoned wait changes nothing.
  Task<bool> changed() {
    std::shared_ptr<WatchChannel<T>> channel = channel_;
    auto newer_or_closed = [&] { return channel->version != seen_ || channel->closed; };
    co_await detail::WaitQueue::wait(channel, newer_or_closed);
    std::lock_guard lock(channel->mutex);
    if (channel->version == seen_)
      co_return false;
    seen_ = channel->version;
    co_return true;
  }

 private:
  std::shared_ptr<WatchChannel<T>> channel_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<WatchChannel<T>> channel) : channel_(std::move(channel)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }  // receivers then see the channel closed

  // Publishes `value`; every receiver sees it as changed.
  void send(T value) {
    std::shared_ptr<const T> fresh = std::make_shared<const T>(std::move(value));
    detail::Wakeups wakeups;
    std::lock_guard lock(channel_->mutex);
    channel_->value.swap(fresh);  // the old value is released after unlocking
    ++channel_->version;
    channel_->wake_all_locked(wakeups);
  }

  [[nodiscard]] std::shared_ptr<const T> borrow() const {
    std::lock_guard lock(channel_->mutex);
    return channel_->value;
  }

  // A new receiver that has seen the current value.
  [[nodiscard]] WatchReceiver<T> subscribe() const { return WatchReceiver<T>(channel_); }

 private:
  void close() {
    if (!channel_)
      return;
    detail::Wakeups wakeups;
    std::lock_guard lock(channel_->mutex);
    channel_->closed = true;
    channel_->wake_all_locked(wakeups);
  }

  std::shared_ptr<WatchChannel<T>> channel_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto channel = std::make_shared<WatchChannel<T>>(std::move(initial));
  WatchReceiver<T> receiver(channel);
  return {WatchSender<T>(std::move(channel)), std::move(receiver)};
}

}  // namespace plomix::runtime
