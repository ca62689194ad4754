#pragma once

// The inside of a `Listener`, shared by binding and serving.

#include <cstdint>

// GCC 12 sees a null dereference inside Asio's reactor and executors, where the pointers are
// never null; the warning is about library code only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/ip/tcp.hpp>
#pragma GCC diagnostic pop

#include "local_server/local_server.hpp"

namespace plomix::local_server {

struct Listener::Impl {
  boost::asio::ip::tcp::acceptor acceptor;
  std::uint16_t port;
};

}  // namespace plomix::local_server
