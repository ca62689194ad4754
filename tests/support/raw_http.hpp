#pragma once

// A minimal HTTP/1.1 client over loopback that sends exactly the bytes it is given, for requests a
// client library would correct (a foreign Host, bytes outside ASCII, a huge body), and reads one
// answer.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plomix::testing {

struct RawResponse {
  int status = 0;
  // Names in lower case; every value of a name in arrival order.
  std::multimap<std::string, std::string> headers;
  std::string body;

  [[nodiscard]] std::optional<std::string> header(const std::string& lower_name) const;
  [[nodiscard]] bool has_cors() const;
};

// A request in the usual form: "{method} {target} HTTP/1.1", then the headers as given, then
// "content-length" when a body is given, then the body.
[[nodiscard]] std::string make_request(
    std::string_view method, std::string_view target,
    const std::vector<std::pair<std::string, std::string>>& headers,
    std::optional<std::string_view> body = std::nullopt);

// One connection to 127.0.0.1:port.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends the bytes; a failure (the server closed) is ignored, the answer may still be read.
  void send(std::string_view bytes);
  // Sends the bytes from a thread of its own, so that the answer can be read while they go out.
  void send_in_background(std::string bytes);
  // Reads one answer (status line, headers, a body of content-length bytes); nothing when the
  // connection ended first or `limit` passed.
  [[nodiscard]] std::optional<RawResponse> read_response(
      std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Reads up to and including the next empty line (an answer's head), raw.
  [[nodiscard]] std::optional<std::string> read_head(
      std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Everything the server sends until it ends the connection, what was read already but not
  // taken included; nothing when `limit` passes first.
  [[nodiscard]] std::optional<std::string> read_to_end(
      std::chrono::milliseconds limit = std::chrono::seconds(30));
  // True when the server has closed the connection (reads end) within `limit`.
  [[nodiscard]] bool closed_by_server(std::chrono::milliseconds limit = std::chrono::seconds(5));
  void close();
  // Ends the sending side only (a half-close); answers can still be read.
  void shutdown_send();

 private:
  bool read_more(std::chrono::steady_clock::time_point deadline);

  struct State;
  std::unique_ptr<State> state_;
};

// Sends one request on a new connection and reads its answer.
[[nodiscard]] std::optional<RawResponse> round_trip(std::uint16_t port, std::string_view request);

// True when a connection to 127.0.0.1:port is refused.
[[nodiscard]] bool connection_refused(std::uint16_t port);

// A port for a program under test to listen on: free when it was checked, below the system's
// range of ephemeral ports (so no connection or bind to port 0 anywhere on the machine is given
// it meanwhile), and reserved for this process until it ends (so no other test process that runs
// at the same time is handed it as well).
[[nodiscard]] std::uint16_t free_port();

}  // namespace plomix::testing
