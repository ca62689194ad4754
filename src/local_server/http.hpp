#pragma once

// The requests and answers of the local API as its layers and handlers see them, without the HTTP
// library: the server turns each request it reads into a `Request` and writes back the `Response`.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime.hpp"

namespace plomix::local_server {

struct Header {
  std::string name;  // as sent; names compare case-insensitively
  std::string value;
};

// Why reading a request body did not give the whole body.
struct BodyFailure {
  bool too_large = false;  // the body is longer than the limit
  std::string cause;       // the reader's own words
};

struct BodyRead {
  std::string body;
  std::optional<BodyFailure> failure;
};

// Completes when the client of a request has gone away; see `Request::client_left`.
using ClientLeft = std::function<runtime::Task<void>()>;

struct Request {
  std::string method;           // as sent ("GET")
  std::string target;           // the request target ("/v1/print?x=1")
  std::vector<Header> headers;  // in the order they arrived
  std::string body;             // the whole body once receive_body succeeded
  // The body's length as the head declares it (Content-Length), known before a byte of the body
  // is read; nothing for a chunked body. Set by the server.
  std::optional<std::uint64_t> declared_length;

  // Reads the body from the connection, at most `limit` bytes, taking its share of the memory
  // that bodies share first: nothing of the body is read or counted before this is called. Set
  // by the server; a request made without one (a test) has its whole body in `body` already.
  std::function<runtime::Task<BodyRead>(std::size_t limit)> read_body;

  // Completes when the client closes or resets its connection while the request is handled. The
  // connection is watched only while this is awaited (a read on it), so a handler that waits
  // long on something else (the user's approval) races its wait against it, and nothing else
  // pays for the watch. Await it only while the body is not being read. With the body still
  // unread, the watch reads ahead what of it fits in the connection's buffer (64 KiB), kept for
  // the body's reading; the client's end is seen when it comes within that. Without one (a
  // test's request) it never completes.
  ClientLeft client_left;

  // Whether the body is longer than `limit` by what is known before reading it: its declared
  // length, or the body a test's request holds. A chunked body shows its length only as it is
  // read (receive_body).
  [[nodiscard]] bool known_longer_than(std::size_t limit) const;

  // Reads the body into `body`; nothing, or why it could not be read whole.
  runtime::Task<std::optional<BodyFailure>> receive_body(std::size_t limit);

  // The first value of the header `name`, or nothing.
  [[nodiscard]] const std::string* header(std::string_view name) const;
  // The path of the target: the part before any "?".
  [[nodiscard]] std::string_view path() const;
};

struct Response {
  std::uint16_t status = 200;
  std::vector<Header> headers;
  std::string body;

  [[nodiscard]] const std::string* header(std::string_view name) const;
  // Sets the header, replacing every value it had.
  void set_header(std::string_view name, std::string value);

  [[nodiscard]] static Response json(std::uint16_t status, std::string body);
  [[nodiscard]] static Response text(std::uint16_t status, std::string body);
  [[nodiscard]] static Response empty(std::uint16_t status);
};

// A request handler; a router is a handler too. A handler object outlives each call of it: the
// server keeps its router while any connection runs.
using Handler = std::function<runtime::Task<Response>(Request)>;
// A layer wraps a handler into one that runs before and after it.
using Layer = std::function<Handler(Handler)>;

// Completes when `client_left` does; never (until cancelled) when it is empty.
[[nodiscard]] runtime::Task<void> until_client_left(ClientLeft client_left);

// The first value of the header `name` among `headers`, or nothing.
[[nodiscard]] const std::string* find_header(const std::vector<Header>& headers,
                                             std::string_view name);

// The text of a header value when every byte of it is visible ASCII (0x20 to 0x7E) or a tab;
// else (or without a value) the empty text.
[[nodiscard]] std::string_view visible_ascii_or_empty(const std::string* value);

}  // namespace plomix::local_server
