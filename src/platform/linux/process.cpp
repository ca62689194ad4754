#include "platform/process.hpp"

#include <csignal>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace plomix::platform {

void prepare_process() {
  std::signal(SIGPIPE, SIG_IGN);
}

runtime::Task<void> wait_for_stop_signal() {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::signal_set signals(executor, SIGINT, SIGTERM);
  co_await signals.async_wait(boost::asio::use_awaitable);
}

}  // namespace plomix::platform
