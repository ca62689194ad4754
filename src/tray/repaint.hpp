#pragma once

// The toolkit's thread-safe request to paint the window at once, as jobs make it after their
// send. The window loop connects it to its wake-up and disconnects it before the toolkit goes
// away, so a job that finishes after "Выход" asks a loop that no longer paints and nothing happens.

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace plomix::tray {

class RepaintHandle {
 public:
  RepaintHandle() : target_(std::make_shared<Target>()) {}

  // From any thread.
  void request() const {
    std::lock_guard lock(target_->mutex);
    if (target_->wake)
      target_->wake();
  }

  // `wake` runs under the handle's lock, so disconnect() waits for a request that is running.
  void connect(std::function<void()> wake) const {
    std::lock_guard lock(target_->mutex);
    target_->wake = std::move(wake);
  }
  void disconnect() const { connect({}); }

 private:
  struct Target {
    std::mutex mutex;
    std::function<void()> wake;  // guarded by `mutex`
  };
  std::shared_ptr<Target> target_;
};

}  // namespace plomix::tray
