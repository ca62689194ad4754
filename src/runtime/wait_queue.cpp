#include "runtime/wait_queue.hpp"

#include <exception>
#include <optional>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;

namespace plomix::runtime::detail {

// One suspended wait. Its fields are guarded by the queue's lock.
struct WaitNode {
  enum class Stage {
    waiting,  // in the queue
    picked,   // a wake (or the ready check) chose it; its resumption is on the way
    done,     // resumed or abandoned
  };

  WaitNode() = default;
  WaitNode(const WaitNode&) = delete;
  WaitNode& operator=(const WaitNode&) = delete;
  virtual ~WaitNode() = default;

  // Posts the resumption of a picked wait to its task's own executor.
  virtual void post_resume(const std::shared_ptr<WaitQueue>& queue,
                           const std::shared_ptr<WaitNode>& self) = 0;

  Stage stage = Stage::waiting;
  bool queued = false;
  std::list<std::shared_ptr<WaitNode>>::iterator position;
};

namespace {

std::exception_ptr aborted() {
  return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
}

// Handlers can be moved, not swapped or assigned.
template <class Handler>
void move_handler(std::optional<Handler>& from, std::optional<Handler>& to) {
  if (from) {
    to.emplace(std::move(*from));
    from.reset();
  }
}

template <class Executor, class Handler>
void complete_later(const Executor& executor, Handler handler, std::exception_ptr error) {
  asio::post(executor,
             [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
}

}  // namespace

struct WaitQueue::Impl {
  template <class Handler>
  struct Node final : WaitNode {
    explicit Node(Handler h) : executor(asio::get_associated_executor(h)), handler(std::move(h)) {}

    void post_resume(const std::shared_ptr<WaitQueue>& queue,
                     const std::shared_ptr<WaitNode>& self) override {
      try {
        asio::post(executor, Resume<Handler>(queue, std::static_pointer_cast<Node>(self)));
      } catch (...) {
        give_back(*queue, *this);
      }
    }

    asio::associated_executor_t<Handler> executor;
    std::optional<Handler> handler;
  };

  // Resumes a picked wait on its task's executor. Destroyed without having run (the runtime
  // shut down first), it passes on what the wait had been given.
  template <class Handler>
  struct Resume {
    Resume(std::shared_ptr<WaitQueue> q, std::shared_ptr<Node<Handler>> n)
        : queue(std::move(q)), node(std::move(n)) {}
    Resume(Resume&&) noexcept = default;
    Resume& operator=(Resume&&) = delete;
    Resume(const Resume&) = delete;
    ~Resume() {
      if (node)
        give_back(*queue, *node);
    }

    void operator()() {
      auto q = std::move(queue);
      auto n = std::move(node);
      std::optional<Handler> h;
      {
        std::lock_guard lock(q->mutex);
        if (n->stage != WaitNode::Stage::picked)
          return;  // abandoned meanwhile
        n->stage = WaitNode::Stage::done;
        move_handler(n->handler, h);
      }
      std::move (*h)(std::exception_ptr());
    }

    std::shared_ptr<WaitQueue> queue;
    std::shared_ptr<Node<Handler>> node;
  };

  // Installed in the waiting task's cancellation slot. It holds the queue and the wait weakly:
  // the slot belongs to the task, and the task must not keep the queue alive through it.
  template <class Handler>
  struct Cancel {
    Cancel(std::weak_ptr<WaitQueue> q, std::weak_ptr<Node<Handler>> n)
        : queue(std::move(q)), node(std::move(n)) {}

    void operator()(asio::cancellation_type_t /*type*/) {
      auto q = queue.lock();
      auto n = node.lock();
      if (!q || !n)
        return;
      std::optional<Handler> h;
      {
        Wakeups wakeups;
        std::lock_guard lock(q->mutex);
        switch (n->stage) {
          case WaitNode::Stage::waiting:
            if (n->queued) {
              q->waiters_.erase(n->position);
              n->queued = false;
            }
            break;
          case WaitNode::Stage::picked:
            q->abandoned_locked(wakeups);
            break;
          case WaitNode::Stage::done:
            return;
        }
        n->stage = WaitNode::Stage::done;
        move_handler(n->handler, h);
      }
      // Posted, never called here: resuming inside the slot's handler would let the task replace
      // that very handler while it runs.
      complete_later(n->executor, std::move(*h), aborted());
    }

    std::weak_ptr<WaitQueue> queue;
    std::weak_ptr<Node<Handler>> node;
  };

  static void give_back(WaitQueue& queue, WaitNode& node) {
    Wakeups wakeups;
    std::lock_guard lock(queue.mutex);
    if (node.stage != WaitNode::Stage::picked)
      return;
    node.stage = WaitNode::Stage::done;
    queue.abandoned_locked(wakeups);
  }

  template <class Handler>
  static void start(const std::shared_ptr<WaitQueue>& queue, ReadyCheck ready, Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto node = std::make_shared<Node<Handler>>(std::move(handler));
    // The slot is armed before the wait becomes visible to wakes from other threads.
    if (slot.is_connected())
      slot.template emplace<Cancel<Handler>>(queue, node);
    {
      std::lock_guard lock(queue->mutex);
      if (node->stage == WaitNode::Stage::done)
        return;
      if (!ready()) {
        node->position = queue->waiters_.insert(queue->waiters_.end(), node);
        node->queued = true;
        return;
      }
      // Ready after all: resume like a picked wait, so that a cancellation arriving before the
      // resumption still gives back what `ready` took.
      node->stage = WaitNode::Stage::picked;
    }
    node->post_resume(queue, node);
  }
};

Wakeups::~Wakeups() {
  for (auto& [queue, node] : picked_)
    node->post_resume(queue, node);
}

WaitQueue::~WaitQueue() = default;

void WaitQueue::abandoned_locked(Wakeups& /*wakeups*/) {}

bool WaitQueue::wake_one_locked(Wakeups& wakeups) {
  if (waiters_.empty())
    return false;
  std::shared_ptr<WaitNode> node = std::move(waiters_.front());
  waiters_.pop_front();
  node->queued = false;
  node->stage = WaitNode::Stage::picked;
  wakeups.picked_.emplace_back(shared_from_this(), std::move(node));
  return true;
}

void WaitQueue::wake_all_locked(Wakeups& wakeups) {
  while (wake_one_locked(wakeups)) {
  }
}

Task<void> WaitQueue::wait(std::shared_ptr<WaitQueue> queue, ReadyCheck ready) {
  // A task that is already cancelled must not take a permit or a notification it cannot use.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  {
    std::lock_guard lock(queue->mutex);
    if (ready())
      co_return;
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [&queue, ready](auto handler) { Impl::start(queue, ready, std::move(handler)); },
      asio::use_awaitable);
}

}  // namespace plomix::runtime::detail
