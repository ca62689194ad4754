#pragma once

// A job for the blocking pool: any callable that is called once, including one whose captures can
// only be moved (a promise, a unique_ptr, a socket). std::function would demand copyable captures.

#include <memory>
#include <type_traits>
#include <utility>

namespace plomix::runtime {

class BlockingJob {
 public:
  BlockingJob() = default;

  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, BlockingJob> && std::is_invocable_v<std::decay_t<F>&>)
      BlockingJob(
          F&& job)  // NOLINT(google-explicit-constructor): a lambda converts like std::function
      : impl_(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(job))) {}

  BlockingJob(BlockingJob&&) noexcept = default;
  BlockingJob& operator=(BlockingJob&&) noexcept = default;
  BlockingJob(const BlockingJob&) = delete;
  BlockingJob& operator=(const BlockingJob&) = delete;
  ~BlockingJob() = default;

  void operator()() { impl_->run(); }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Model final : Concept {
    template <class G>
    explicit Model(G&& job) : f(std::forward<G>(job)) {}
    void run() override { f(); }
    F f;
  };

  std::unique_ptr<Concept> impl_;
};

}  // namespace plomix::runtime
