#pragma once

// The listening side of the local HTTP API: a TCP listener on 127.0.0.1 only, the texts for a port
// that cannot be opened, the server that serves the router on a listener as a task that another
// port can replace, and the Host check that refuses every request not addressed to this server.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "local_server/http.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace plomix::local_server {

// Body size limit of every request of the local API (32 MiB).
inline constexpr std::size_t MAX_BODY_BYTES = std::size_t{1} << 25;
// The memory that request bodies may hold at once, all connections together.
inline constexpr std::size_t BODY_BUDGET_BYTES = 4 * MAX_BODY_BYTES;
// Open connections at most (fewer when the descriptor limit leaves less room).
inline constexpr std::size_t MAX_CONNECTIONS = 1024;

// How long a client may take over what it sends, and how much of the server it may hold. While
// a handler runs (a site waiting for the user's approval, a print in progress) none of the times
// applies.
struct ServeLimits {
  // A request head must be whole within this time of the moment the server begins to read it
  // (the accept, or the first byte of a kept-alive connection's next request).
  std::chrono::milliseconds header_time{10'000};
  // A kept-alive connection is closed when its next request does not begin within this time.
  std::chrono::milliseconds idle_time{30'000};
  // A body must be whole within this time of its first read.
  std::chrono::milliseconds body_time{60'000};
  // An answer must be written within this time.
  std::chrono::milliseconds write_time{30'000};
  // Open connections at most; 0: as many as the descriptor limit leaves room for, at most
  // MAX_CONNECTIONS. At the cap the connection that has waited longest for a request is closed
  // to make room.
  std::size_t max_connections = 0;
  std::size_t body_budget = BODY_BUDGET_BYTES;
};
// How long the busy-port text waits for the name of the port's holder.
inline constexpr std::chrono::seconds PORT_OWNER_WAIT{2};
// The owner text keeps at most this many characters.
inline constexpr std::size_t MAX_OWNER_CHARS = 256;

// A bound TCP listener, not yet served.
class Listener {
 public:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  // The port it is bound to.
  [[nodiscard]] std::uint16_t port() const;

 private:
  friend runtime::Task<Status> serve(runtime::Handle runtime, Listener listener, Handler router,
                                     ServeLimits limits);
  std::unique_ptr<Impl> impl_;
};

// Binds a listener on 127.0.0.1:port (1 to 65535). A port in use gives "Порт {port} занят. ..."
// naming its holder when the owner lookup answers within 2 s; any other failure gives
// "Не удалось открыть порт {port}: {error}. Укажите другой порт.".
[[nodiscard]] runtime::Task<Result<Listener>> bind(std::uint16_t port);

// The program that holds `port`, as the owner lookup names it; nothing when it does not answer
// within 2 s, fails, or prints nothing. Never fails.
[[nodiscard]] runtime::Task<std::optional<std::string>> port_owner(std::uint16_t port);

// The owner text made of the lookup's output: decoded as UTF-8 (invalid sequences replaced),
// trimmed, at most 256 characters; nothing when that leaves it empty.
[[nodiscard]] std::optional<std::string> owner_text(std::string_view output);

// "Порт {port} занят.{ Приложение: {owner}.} Укажите другой порт в Plomix Tray и Plomix."
[[nodiscard]] std::string busy_port_text(std::uint16_t port,
                                         const std::optional<std::string>& owner);

// The router wrapped in the Host check for `port`: only "127.0.0.1:{port}" and
// "localhost:{port}" pass; any other Host gets 403 "invalid local host", recorded, without CORS
// headers and without reading the body.
[[nodiscard]] Handler router_for_port(Handler router, std::uint16_t port);

// Serves HTTP/1.1 connections from the listener with the router until it fails (its error
// text) or is cancelled. Each connection runs as a task of its own on `runtime` and lives on
// until its client leaves or a limit ends it.
[[nodiscard]] runtime::Task<Status> serve(runtime::Handle runtime, Listener listener,
                                          Handler router, ServeLimits limits = {});

// "Сервер на порту {port} остановлен: {error}"
[[nodiscard]] std::string serve_failure_text(std::uint16_t port, std::string_view error);

// The server's state as the window shows it.
struct ServerStatus {
  std::optional<std::string> error;   // the last bind or serve failure
  std::optional<std::uint16_t> port;  // while a serve task for it is meant to run

  bool operator==(const ServerStatus&) const = default;
};

// The status shared by the handle and its serve task.
struct SharedStatus {
  std::mutex mutex;
  ServerStatus status;

  // A serve task for `port` ended with `error`: records the failure text and, when the status
  // still shows that port, keeps it as the error and clears the port.
  void serve_failed(std::uint16_t port, std::string_view error);
};

// Owns the running local API server. Dropping it cancels the serve task, which closes the
// listener.
class LocalServer {
 public:
  // `router` is the application router with its state attached; status: no error, no port.
  LocalServer(runtime::Handle runtime, Handler router, ServeLimits limits = {});
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Serves the router on `listener` as a new task, replacing the one that runs.
  void start(Listener listener);
  [[nodiscard]] ServerStatus status() const;
  // Records `text` under "Локальный API" and keeps it as the status error; the port stays.
  void set_error(std::string text);

 private:
  runtime::Handle runtime_;
  Handler router_;
  ServeLimits limits_;
  std::shared_ptr<SharedStatus> shared_status_;
  runtime::TaskHandle task_;
};

}  // namespace plomix::local_server
