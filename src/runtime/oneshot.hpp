#pragma once

// A one-shot channel: one value, sent once from one sender to one receiver.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/runtime.hpp"
#include "runtime/wait_queue.hpp"

namespace plomix::runtime {

namespace detail {
template <class T>
struct OneShotChannel : WaitQueue {
  std::optional<T> value;  // fields guarded by `mutex`
  bool sent = false;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotChannel<T>> channel)
      : channel_(std::move(channel)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      close();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { close(); }

  // False (and `value` is dropped) when the receiver is gone or a value was sent already.
  bool send(T value) {
    if (!channel_)
      return false;
    detail::Wakeups wakeups;
    std::lock_guard lock(channel_->mutex);
    if (channel_->receiver_gone || channel_->sent)
      return false;
    channel_->value.emplace(std::move(value));
    channel_->sent = true;
    channel_->wake_all_locked(wakeups);
    return true;
  }

  // True once the receiver is gone.
  [[nodiscard]] bool is_closed() const {
    if (!channel_)
      return true;
    std::lock_guard lock(channel_->mutex);
    return channel_->receiver_gone;
  }

 private:
  void close() {
    if (!channel_)
      return;
    detail::Wakeups wakeups;
    std::lock_guard lock(channel_->mutex);
    channel_->sender_gone = true;
    channel_->wake_all_locked(wakeups);
  }

  std::shared_ptr<detail::OneShotChannel<T>> channel_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotChannel<T>> channel)
      : channel_(std::move(channel)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { close(); }

  // The value, once it was sent; nothing when the sender was dropped without sending (or the
  // value was received already). An abandoned wait leaves the value for the next call.
  Task<std::optional<T>> receive() { return receive_from(channel_); }

 private:
  static Task<std::optional<T>> receive_from(std::shared_ptr<detail::OneShotChannel<T>> channel) {
    if (!channel)
      co_return std::nullopt;
    auto sent_or_gone = [&] { return channel->sent || channel->sender_gone; };
    co_await detail::WaitQueue::wait(channel, sent_or_gone);
    std::optional<T> out;
    std::lock_guard lock(channel->mutex);
    out.swap(channel->value);
    co_return out;
  }

  void close() {
    if (!channel_)
      return;
    std::optional<T> dropped;  // destroyed after unlocking
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_gone = true;
    dropped.swap(channel_->value);
  }

  std::shared_ptr<detail::OneShotChannel<T>> channel_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot_channel() {
  auto channel = std::make_shared<detail::OneShotChannel<T>>();
  return {OneShotSender<T>(channel), OneShotReceiver<T>(channel)};
}

}  // namespace plomix::runtime
