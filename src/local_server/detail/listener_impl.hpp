#pragma once

// The inside of a `Listener`, shared by binding and serving.

#include <cstdint>

#include <boost/asio/ip/tcp.hpp>

#include "local_server/local_server.hpp"

namespace plomix::local_server {

struct Listener::Impl {
  boost::asio::ip::tcp::acceptor acceptor;
  std::uint16_t port;
};

}  // namespace plomix::local_server
