#pragma once

// The window's result channel: unbounded, many senders, one receiver. A send never waits; a send
// whose receiver is gone (the window loop has ended) fails, and every sender ignores that.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace plomix::tray {

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::deque<T> queue;  // guarded by `mutex`
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {}

  // Each job gets a clone of its own.
  [[nodiscard]] ChannelSender clone() const { return ChannelSender(state_); }

  // Queues `value`; false (and `value` dropped) when the receiver is gone.
  bool send(T value) const {
    std::unique_lock lock(state_->mutex);
    if (state_->receiver_gone) {
      lock.unlock();  // what the value owns (a listener) is released outside the lock
      return false;
    }
    state_->queue.push_back(std::move(value));
    return true;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&&) noexcept = default;
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { close(); }

  // The oldest queued value, without waiting.
  [[nodiscard]] std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty())
      return std::nullopt;
    std::optional<T> value(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return value;
  }

 private:
  void close() {
    if (!state_)
      return;
    std::deque<T> dropped;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    dropped.swap(state_->queue);
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {ChannelSender<T>(state), ChannelReceiver<T>(std::move(state))};
}

}  // namespace plomix::tray
