#pragma once

// The outbound HTTPS client that every call to the service goes through. One Client is one
// configuration with one pool of connections; copies share both, so a client is built once and
// handed around. Requests run asynchronously: the network work happens on the client's own
// thread, never on a runtime worker, and results come back to the awaiting task's executor.
//
// Every client: HTTPS only (any other scheme fails before anything is sent), HTTP/1.1, TLS 1.2 or
// 1.3 with the certificate and host name checked against the system's trusted roots
// (SSL_CERT_FILE and SSL_CERT_DIR replace them, as for OpenSSL programs), redirects never
// followed, proxies only from the environment (HTTPS_PROXY / https_proxy, ALL_PROXY, NO_PROXY),
// and a total time-out per request that covers connecting, sending and reading the whole answer.
//
// Cancelling an awaited call (asio cancellation, or dropping the task) ends the transfer and
// closes its connection; so does dropping a Response whose body was not read to its end.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace plomix::platform::http {

// The total time-out of the service client and of every client built like it.
inline constexpr std::chrono::milliseconds SERVICE_TIMEOUT{30'000};
// The document loop's client.
inline constexpr std::chrono::milliseconds DOCUMENT_TIMEOUT{45'000};
// The longest wait for the next piece of a streamed body.
inline constexpr std::chrono::milliseconds STREAM_IDLE_LIMIT{20'000};

struct Header {
  std::string name;
  std::string value;

  bool operator==(const Header&) const = default;
};

// A header name must be an HTTP token; a value must not hold CR, LF or NUL.
[[nodiscard]] Status check_header(std::string_view name, std::string_view value);

struct Request {
  std::string method = "GET";
  std::string url;  // absolute URL text
  std::vector<Header> headers;
  std::optional<std::string> body;
  // Streaming: the total time-out ends once the status and headers have arrived; after that each
  // read of the body waits at most `idle_limit` for the next piece.
  bool streaming = false;
  std::chrono::milliseconds idle_limit = STREAM_IDLE_LIMIT;
};

enum class ErrorKind {
  Timeout,   // the total time-out passed before the answer was complete
  Connect,   // the connection could not be opened: name resolution, TCP, proxy tunnel or TLS
  Transfer,  // anything else: refused before sending, or broken while sending or receiving
  Idle,      // streaming: no piece of the body came within the idle limit
};

struct Error {
  ErrorKind kind = ErrorKind::Transfer;
  std::string message;  // the transport's own words, for a journal; never shown as it is
};

// The value of a network call or the Error that ended it.
template <class T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : state_(std::in_place_index<0>, std::move(value)) {}      // NOLINT
  Outcome(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  [[nodiscard]] bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  T* operator->() { return &value(); }
  [[nodiscard]] const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

namespace detail {
struct ClientCore;
struct TransferOwner;
}  // namespace detail

// The status and headers of an answer, and its body still to be read. Owned by one task.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();  // close()

  [[nodiscard]] int status() const { return status_; }
  // The headers of the final answer, in the order received.
  [[nodiscard]] const std::vector<Header>& headers() const { return headers_; }
  // The first header with this name (compared without case).
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // The URL the request was sent to (redirects are never followed).
  [[nodiscard]] const std::string& url() const { return url_; }

  // The next piece of the body (never empty), nothing once the body has ended, or the error that
  // ended it. Bytes that arrived before an error are handed out first.
  runtime::Task<Outcome<std::optional<std::string>>> read_chunk();

  // Stops reading: the connection is closed unless the whole body had arrived.
  void close();

  Response(int status, std::vector<Header> headers, std::string url,
           std::unique_ptr<detail::TransferOwner> owner);

 private:
  int status_ = 0;
  std::vector<Header> headers_;
  std::string url_;
  std::unique_ptr<detail::TransferOwner> owner_;
};

struct ClientOptions {
  std::chrono::milliseconds timeout = SERVICE_TIMEOUT;
};

class Client {
 public:
  // Builds the client. Its connection pool and network thread, and the transport library
  // itself, start with its first request; a request that cannot start them fails with the
  // library's own text.
  [[nodiscard]] static Result<Client> create(ClientOptions options = {});

  // Sends the request and waits for the status and headers of the answer.
  runtime::Task<Outcome<Response>> execute(Request request) const;

  [[nodiscard]] const ClientOptions& options() const;

  explicit Client(std::shared_ptr<detail::ClientCore> core) : core_(std::move(core)) {}

 private:
  std::shared_ptr<detail::ClientCore> core_;
};

}  // namespace plomix::platform::http
