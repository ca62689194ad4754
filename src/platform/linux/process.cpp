#include "platform/process.hpp"

#include <csignal>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/descriptors.hpp"

namespace plomix::platform {
namespace {

// A stop asked for before anyone waits for it (during start-up) is kept here, so that it ends
// the run normally instead of killing the process halfway through start-up.
volatile std::sig_atomic_t early_stop_requested = 0;

extern "C" void remember_stop(int /*signal*/) {
  early_stop_requested = 1;
}

}  // namespace

void prepare_process() {
  open_standard_descriptors();
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGINT, remember_stop);
  std::signal(SIGTERM, remember_stop);
  raise_descriptor_limit();
}

runtime::Task<void> wait_for_stop_signal() {
  auto executor = co_await boost::asio::this_coro::executor;
  // From here on the signal set receives the signals; one that came before is in the flag.
  boost::asio::signal_set signals(executor, SIGINT, SIGTERM);
  if (early_stop_requested != 0)
    co_return;
  co_await signals.async_wait(boost::asio::use_awaitable);
}

}  // namespace plomix::platform
