/*
 * Opens the loopback TCP listener that serve later accepts on, and builds the texts shown when
 * that fails. bind stops at the first step that fails. An address-in-use failure first asks
 * port_owner for the holder's name; any other failure carries the system's message.
 */
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/this_coro.hpp>

#include "local_server/detail/listener_impl.hpp"
#include "local_server/local_server.hpp"
#include "platform/descriptors.hpp"

namespace plomix::local_server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The number of pending connections the system may queue before serve accepts them.
constexpr int kListenBacklog = 1024;

std::string open_failure_text(std::uint16_t port, const std::string& error) {
  return "Не удалось открыть порт " + std::to_string(port) + ": " + error +
         ". Укажите другой порт.";
}

}  // namespace

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

std::uint16_t Listener::port() const {
  return impl_->port;
}

std::string busy_port_text(std::uint16_t port, const std::optional<std::string>& owner) {
  // For example, port 8080 with no owner found gives the busy sentence followed directly by the
  // advice to choose another port.
  std::string text = "Порт " + std::to_string(port) + " занят.";
  if (owner)
    text += " Приложение: " + *owner + ".";
  text += " Укажите другой порт в Plomix Tray и Plomix.";
  return text;
}

runtime::Task<Result<Listener>> bind(std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  // IPv4 loopback only. Reusing the address lets a restarted program bind while connections of
  // its predecessor linger; it never lets two listeners share the port.
  acceptor.open(tcp::v4(), ec);
  if (!ec) {
    platform::set_close_on_exec(acceptor.native_handle());
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec)
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (!ec)
    acceptor.listen(kListenBacklog, ec);
  // The acceptor is closed before the owner lookup, so the port is not held during the lookup's
  // wait of up to 2 s.
  if (ec == asio::error::address_in_use) {
    acceptor.close(ec);
    std::optional<std::string> owner = co_await port_owner(port);
    co_return fail(busy_port_text(port, owner));
  }
  if (ec)
    co_return fail(open_failure_text(port, ec.message()));
  // Read back from the socket after listen rather than copied from the argument, so the port kept
  // in Impl is the one actually bound.
  std::uint16_t bound_port = acceptor.local_endpoint(ec).port();
  if (ec)
    co_return fail(open_failure_text(port, ec.message()));
  co_return Listener(
      std::make_unique<Listener::Impl>(Listener::Impl{std::move(acceptor), bound_port}));
}

}  // namespace plomix::local_server
