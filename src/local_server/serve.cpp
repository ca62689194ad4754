// The HTTP/1.1 side of the local API on Boost.Beast: the accept loop and one task per connection
// that reads each request, hands it to the router and writes the answer.
//
// What one client can hold is bounded here: the time it may take over a request head, a body and
// the wait for its next request; the number of open connections (the one idle longest makes room
// for a new one); and the memory of request bodies, which all connections share. While a handler
// runs (a site that waits for the user's approval, a print in progress) no time limit applies.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iterator>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "local_server/detail/body_budget.hpp"
#include "local_server/detail/listener_impl.hpp"
#include "local_server/local_server.hpp"
#include "platform/descriptors.hpp"
#include "runtime/notify.hpp"
#include "util/ascii.hpp"

namespace plomix::local_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A request head (request line and headers) may hold this much.
constexpr std::size_t kMaxHeaderBytes = std::size_t{64} * 1024;
// After an answer that ends the connection, what the client still sends is read and dropped
// until it pauses this long (for at most the drain time, and up to this much), so that the answer
// reaches it instead of a reset. A client still sending the rest of a refused body keeps being
// read however slowly a busy machine lets it send; closing on it would reset the connection.
constexpr std::chrono::seconds kDrainPause{2};
constexpr std::chrono::seconds kDrainTime{30};
constexpr std::size_t kMaxDrainBytes = std::size_t{64} * 1024 * 1024;
// While a handler waits for the client leaving, bytes that arrive meanwhile (a next request, or
// a body not read yet) are kept up to this much.
constexpr std::size_t kMaxEarlyBytes = std::size_t{64} * 1024;
// A body of known length is read straight into its own storage, this much at a time.
constexpr std::size_t kBodyStepBytes = std::size_t{256} * 1024;
// A request head is read at most this much at a time, as the HTTP reader reads it.
constexpr std::size_t kHeadReadBytes = std::size_t{64} * 1024;
// The room a request body is read into, and the first read of a kept-alive connection.
constexpr std::size_t kBodyReadBytes = std::size_t{64} * 1024;
constexpr std::size_t kIdleReadBytes = std::size_t{4} * 1024;
// The connection's read buffer holds what is not body bytes: a request head, early bytes, and the
// chunked framing (a chunk's size line, the trailer). Beast bounds none of the framing itself, so
// without this a line that never ends would grow the buffer without limit.
constexpr std::size_t kMaxBufferBytes = std::size_t{1024} * 1024;
// An accept that failed for lack of descriptors or memory is tried again after this pause.
constexpr std::chrono::seconds kAcceptRetryPause{1};
// Descriptors left to the rest of the program (printing, the service client, child programs,
// the state files) when the connection cap is derived from the descriptor limit.
constexpr std::size_t kDescriptorReserve = 128;

enum class BodyState { Complete, Pending, Abandoned };

using Clock = std::chrono::steady_clock;

class Connections;

struct Connection : std::enable_shared_from_this<Connection> {
  tcp::socket socket;
  beast::flat_buffer buffer;
  // The time limit of what the connection waits for now (a head, a body, an answer's write, the
  // next request), as a moment: each step only sets it. One timer watches it; when it fires
  // and the moment has passed the socket is closed, which ends whatever read or write is under
  // way, else it waits on for the moment. It is re-armed only when a limit ends before the
  // moment it is set for, so the requests of a kept-alive connection set no timer.
  Clock::time_point deadline = Clock::time_point::max();
  asio::steady_timer timer;
  Clock::time_point timer_at = Clock::time_point::max();  // max: no wait under way
  std::uint64_t timer_wait = 0;                           // the wait whose firing counts
  bool timed_out = false;
  BodyState body = BodyState::Complete;
  // The client closed or reset the connection while a handler waited for that.
  bool client_gone = false;
  // The share of the body budget that the current request's body holds.
  detail::BodyReservation body_memory;

  // Guarded by the mutex of the server's Connections.
  bool idle = false;     // waiting for a request (its head not yet whole)
  bool evicted = false;  // closed to make room for a new connection
  std::list<Connection*>::iterator idle_place;
  // When it began to wait, as a place in the order of the server's slots and waits: for a new
  // connection, the moment it was accepted (its task may start later than the next one's).
  std::uint64_t waiting_since = 0;

  Connection(tcp::socket accepted, std::uint64_t accepted_as)
      : socket(std::move(accepted)),
        buffer(kMaxBufferBytes),
        timer(socket.get_executor()),
        waiting_since(accepted_as) {}

  void expires_after(Clock::duration limit) {
    deadline = Clock::now() + limit;
    if (deadline < timer_at)
      wait_for(deadline);
  }
  void expires_never() { deadline = Clock::time_point::max(); }

  // Ends the timer's wait, which holds the connection, once the connection is done with.
  void stop_timer() {
    expires_never();
    ++timer_wait;
    timer_at = Clock::time_point::max();
    timer.cancel();
  }

  // An error of an operation that the deadline ended, as the operation reports it otherwise.
  [[nodiscard]] error_code outcome(error_code ec) const {
    return timed_out && ec ? error_code(beast::error::timeout) : ec;
  }

 private:
  void wait_for(Clock::time_point moment) {
    timer_at = moment;
    const std::uint64_t wait = ++timer_wait;
    timer.expires_at(moment);  // a wait under way ends as cancelled and counts no more
    timer.async_wait([self = shared_from_this(), wait](const error_code& ec) {
      if (!ec && wait == self->timer_wait)
        self->timer_fired();
    });
  }

  void timer_fired() {
    timer_at = Clock::time_point::max();
    if (deadline == Clock::time_point::max())
      return;  // no limit now: the next one arms the timer again
    if (Clock::now() < deadline) {
      wait_for(deadline);
      return;
    }
    timed_out = true;
    error_code ignored;
    socket.close(ignored);
  }
};

// The open connections of one server: their number against the cap, and the ones that wait for
// a request, oldest first, one of which makes room when the cap is reached.
class Connections {
 public:
  Connections(std::size_t cap, std::size_t body_budget) : cap_(cap), budget_(body_budget) {}

  [[nodiscard]] detail::BodyBudget& body_budget() { return budget_; }

  // Takes a slot for a connection just accepted: a free one, or that of the connection idle
  // longest, which is closed. Gives the connection's place in the order of waits, or nothing when
  // every connection is busy with a request.
  std::optional<std::uint64_t> take_slot() {
    std::shared_ptr<Connection> evicted;
    std::uint64_t place = 0;
    {
      std::lock_guard lock(mutex_);
      place = ++waits_;
      if (open_ < cap_) {
        ++open_;
        return place;
      }
      if (idle_.empty())
        return std::nullopt;
      Connection* oldest = idle_.front();
      idle_.pop_front();
      oldest->idle = false;
      oldest->evicted = true;
      evicted = oldest->shared_from_this();
    }
    // Its slot passes to the new connection; its socket is closed on its own executor. Closed, not
    // cancelled: a cancel finds nothing to stop while a finished read waits to be handed back, and
    // the read after it would then keep the connection open.
    if (evicted) {
      auto executor = evicted->socket.get_executor();
      asio::post(executor, [evicted] {
        error_code ignored;
        evicted->socket.close(ignored);
      });
    }
    return place;
  }

  void give_back_unused_slot() {
    {
      std::lock_guard lock(mutex_);
      --open_;
    }
    slot_freed_.notify_one();
  }

  // The connection has ended; its slot is free again unless an eviction passed it on already.
  void remove(Connection& connection) {
    bool freed = false;
    {
      std::lock_guard lock(mutex_);
      if (connection.idle)
        idle_.erase(connection.idle_place);
      connection.idle = false;
      freed = !connection.evicted;
      if (freed)
        --open_;
    }
    if (freed)
      slot_freed_.notify_one();
  }

  // The connection waits for its next request (and may be closed to make room). False when it
  // was closed for that already. The waits stay in the order they began; an accept that waits
  // for a slot tries again, as this connection can make room now.
  bool mark_idle(Connection& connection) {
    bool at_cap = false;
    {
      std::lock_guard lock(mutex_);
      if (connection.evicted)
        return false;
      if (!connection.idle) {
        if (connection.waiting_since == 0)
          connection.waiting_since = ++waits_;
        auto place = idle_.end();
        while (place != idle_.begin() &&
               (*std::prev(place))->waiting_since > connection.waiting_since)
          --place;
        connection.idle_place = idle_.insert(place, &connection);
        connection.idle = true;
        at_cap = open_ >= cap_;
      }
    }
    if (at_cap)
      slot_freed_.notify_one();
    return true;
  }

  // A request has begun on the connection. False when it was closed to make room meanwhile.
  bool mark_busy(Connection& connection) {
    std::lock_guard lock(mutex_);
    if (connection.evicted)
      return false;
    if (connection.idle)
      idle_.erase(connection.idle_place);
    connection.idle = false;
    connection.waiting_since = 0;  // its next wait begins after this request
    return true;
  }

  runtime::Task<void> slot_freed() { return slot_freed_.notified(); }

 private:
  std::mutex mutex_;
  std::size_t cap_;
  std::size_t open_ = 0;
  std::uint64_t waits_ = 0;  // the places handed out in the order of slots and waits
  std::list<Connection*> idle_;
  runtime::Notify slot_freed_;
  detail::BodyBudget budget_;
};

std::size_t connection_cap(const ServeLimits& limits) {
  if (limits.max_connections != 0)
    return limits.max_connections;
  std::size_t descriptors = platform::descriptor_limit();
  std::size_t room =
      descriptors > 2 * kDescriptorReserve ? descriptors - kDescriptorReserve : descriptors / 2;
  return std::max<std::size_t>(1, std::min(room, MAX_CONNECTIONS));
}

// What a connection task needs of its server.
struct ServerContext {
  ServerContext(Handler handler, const ServeLimits& serve_limits)
      : router(std::move(handler)),
        limits(serve_limits),
        connections(connection_cap(serve_limits), serve_limits.body_budget) {}

  Handler router;
  ServeLimits limits;
  Connections connections;
};

bool cancelled(asio::cancellation_state state) {
  return state.cancelled() != asio::cancellation_type::none;
}

[[noreturn]] void throw_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

bool expects_continue(const http::request_parser<http::string_body>& parser) {
  const auto& message = parser.get();
  auto expect = message.find(http::field::expect);
  return message.version() >= 11 && expect != message.end() &&
         util::equals_ignoring_ascii_case(expect->value(), "100-continue");
}

// A Transfer-Encoding that does not end in "chunked" leaves the body's end unknown: reading it
// as no body would serve its bytes as a next request.
bool has_unframed_transfer_encoding(const http::request_parser<http::string_body>& parser) {
  const auto& message = parser.get();
  return message.find(http::field::transfer_encoding) != message.end() && !parser.chunked();
}

// Reads a body of `length` bytes into `body`: what the head left in the buffer is moved over,
// the rest the socket writes into the body's own storage, taken whole at once, so that each
// byte is copied once. A std::string cannot grow without writing its new bytes, so each step is
// filled just before the socket overwrites it, while those bytes are in the cache.
runtime::Task<error_code> read_sized_body(Connection& connection, std::size_t length,
                                          std::string& body) {
  body.reserve(length);
  std::size_t early = std::min(connection.buffer.size(), length);
  body.append(static_cast<const char*>(connection.buffer.data().data()), early);
  connection.buffer.consume(early);
  while (body.size() < length) {
    std::size_t filled = body.size();
    std::size_t step = std::min(length - filled, kBodyStepBytes);
    body.resize(filled + step);
    auto [ec, n] = co_await connection.socket.async_read_some(
        asio::buffer(body.data() + filled, step), use_tuple);
    body.resize(filled + n);
    if (ec == asio::error::eof)
      co_return http::error::partial_message;  // as the HTTP reader names a body cut short
    if (ec)
      co_return ec;
  }
  co_return error_code{};
}

runtime::Task<BodyRead> read_request_body(Connection& connection, ServerContext& server,
                                          http::request_parser<http::string_body>& parser,
                                          std::size_t limit) {
  BodyRead read;
  if (connection.body != BodyState::Pending) {
    read.body = parser.get().body();
    co_return read;
  }
  auto finish = [&](BodyState state) {
    connection.expires_never();
    connection.body = state;
  };
  if (parser.content_length() && *parser.content_length() > limit) {
    finish(BodyState::Abandoned);
    read.failure = BodyFailure{true, "length limit exceeded"};
    co_return read;
  }
  // The body's memory is taken from the budget before a byte of it is read; a chunked body may
  // grow up to the limit.
  std::size_t expected =
      parser.content_length() ? static_cast<std::size_t>(*parser.content_length()) : limit;
  connection.body_memory = co_await server.connections.body_budget().reserve(expected);

  connection.expires_after(server.limits.body_time);
  parser.body_limit(limit);
  if (expects_continue(parser)) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] =
        co_await asio::async_write(connection.socket, asio::buffer(kContinue), use_tuple);
    if (ec) {
      finish(BodyState::Abandoned);
      read.failure = BodyFailure{false, connection.outcome(ec).message()};
      co_return read;
    }
  }
  error_code ec;
  if (parser.content_length()) {
    ec = co_await read_sized_body(connection, static_cast<std::size_t>(*parser.content_length()),
                                  parser.get().body());
  } else {
    // Chunked. Beast reads only as much as the buffer has room for (at most 64 KiB at a time):
    // with the room left by the head, a large body would arrive in thousands of small reads.
    connection.buffer.reserve(kBodyReadBytes);
    auto [read_ec, n] =
        co_await http::async_read(connection.socket, connection.buffer, parser, use_tuple);
    ec = read_ec;
  }
  ec = connection.outcome(ec);
  if (ec) {
    finish(BodyState::Abandoned);
    read.failure = BodyFailure{
        ec == http::error::body_limit,
        ec == http::error::body_limit ? std::string("length limit exceeded") : ec.message()};
    co_return read;
  }
  finish(BodyState::Complete);
  read.body = std::move(parser.get().body());
  co_return read;
}

// Completes when the client has gone away while its request is handled: `Request::client_left`
// of the server's requests. The connection is read only while a handler awaits this (the
// approval wait); a request that never waits costs no watch. What arrives meanwhile stays in the
// connection's buffer, up to the early bytes: a next request, or the start of a body not yet
// read, which its reading takes from there. A body longer than that stays in the connection,
// and the end of the client's stream behind it cannot be seen. The end of the client's stream
// counts as its leaving: a browser whose page went away and a client that only shut down its
// sending side look the same from here.
runtime::Task<void> client_left(Connection& connection) {
  auto state = co_await asio::this_coro::cancellation_state;
  if (connection.client_gone)
    co_return;
  while (connection.buffer.size() < kMaxEarlyBytes) {
    auto [ec, n] = co_await connection.socket.async_read_some(
        connection.buffer.prepare(kMaxEarlyBytes - connection.buffer.size()), use_tuple);
    connection.buffer.commit(n);
    if (cancelled(state) || ec == asio::error::operation_aborted)
      throw_aborted();
    if (ec) {
      connection.client_gone = true;
      co_return;
    }
  }
  // Nothing more to learn from the connection: wait for the handler.
  asio::steady_timer forever(connection.socket.get_executor(),
                             asio::steady_timer::time_point::max());
  co_await forever.async_wait(use_tuple);
  throw_aborted();
}

// What reading a request's body needs; lives while the request is handled.
struct BodySource {
  Connection& connection;
  ServerContext& server;
  http::request_parser<http::string_body>& parser;
};

// The handler's answer, or 500 when it fails.
runtime::Task<Response> answer_or_500(const Handler& router, Request request,
                                      Connection& connection) {
  try {
    co_return co_await router(std::move(request));
  } catch (const std::exception&) {
    if (connection.body == BodyState::Pending)
      connection.body = BodyState::Abandoned;
    co_return Response::empty(500);
  }
}

// A header that frames the answer on the connection: the server sets these itself.
bool is_framing_header(std::string_view name) {
  return util::equals_ignoring_ascii_case(name, "content-length") ||
         util::equals_ignoring_ascii_case(name, "connection") ||
         util::equals_ignoring_ascii_case(name, "transfer-encoding");
}

// An answer as it goes out: its head (status line, the handler's headers in their order, then
// the framing), and its body.
struct Answer {
  std::string head;
  std::string body;
};

Answer to_wire(Response response, unsigned version, bool keep_alive) {
  const unsigned status = response.status;
  // An answer that never has a body (1xx, 204, 304) carries no Content-Length either.
  const bool bodiless = status < 200 || status == 204 || status == 304;
  Answer answer;
  if (!bodiless)
    answer.body = std::move(response.body);
  std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  std::size_t size = 64 + reason.size();
  for (const Header& header : response.headers)
    size += header.name.size() + header.value.size() + 4;
  std::string& head = answer.head;
  head.reserve(size);
  head += "HTTP/";
  head += static_cast<char>('0' + version / 10 % 10);
  head += '.';
  head += static_cast<char>('0' + version % 10);
  head += ' ';
  head += std::to_string(status);
  head += ' ';
  head += reason;
  head += "\r\n";
  for (const Header& header : response.headers) {
    if (is_framing_header(header.name))
      continue;
    head += header.name;
    head += ": ";
    head += header.value;
    head += "\r\n";
  }
  // HTTP/1.1 keeps a connection unless told to close it, HTTP/1.0 only when told to keep it.
  if (version >= 11 && !keep_alive)
    head += "Connection: close\r\n";
  else if (version < 11 && keep_alive)
    head += "Connection: keep-alive\r\n";
  if (!bodiless) {
    head += "Content-Length: ";
    head += std::to_string(answer.body.size());
    head += "\r\n";
  }
  head += "\r\n";
  return answer;
}

// Writes the answer, head and body in one gathered write, within the write time.
runtime::Task<error_code> write_answer(Connection& connection, const ServeLimits& limits,
                                       const Answer& answer) {
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(answer.head),
                                                  asio::buffer(answer.body)};
  connection.expires_after(limits.write_time);
  auto [ec, written] = co_await asio::async_write(connection.socket, buffers, use_tuple);
  connection.expires_never();
  co_return connection.outcome(ec);
}

// Ends the connection so that the last answer is delivered: no more sending, then what the
// client still sends is read and dropped until it pauses.
runtime::Task<void> close_gracefully(Connection& connection) {
  error_code ec;
  connection.socket.shutdown(tcp::socket::shutdown_send, ec);
  const Clock::time_point give_up = Clock::now() + kDrainTime;
  std::size_t drained = connection.buffer.size();
  std::array<char, 65536> scratch{};
  while (!ec && drained < kMaxDrainBytes && Clock::now() < give_up) {
    connection.expires_after(std::min<Clock::duration>(kDrainPause, give_up - Clock::now()));
    auto [read_ec, n] =
        co_await connection.socket.async_read_some(asio::buffer(scratch), use_tuple);
    ec = read_ec;
    drained += n;
  }
  connection.socket.close(ec);
}

runtime::Task<void> write_simple(Connection& connection, const ServeLimits& limits,
                                 std::uint16_t status) {
  co_await write_answer(connection, limits, to_wire(Response::empty(status), 11, false));
}

// Reads a request head into `parser` as the HTTP reader's own head reading does (the same reads,
// the same errors), except that a head the buffer holds already is parsed at once: the reader
// would hand its result back through the executor first.
runtime::Task<error_code> read_head(Connection& connection,
                                    http::request_parser<http::string_body>& parser) {
  beast::flat_buffer& buffer = connection.buffer;
  for (;;) {
    if (buffer.size() > 0) {
      error_code ec;
      buffer.consume(parser.put(buffer.data(), ec));
      if (ec && ec != http::error::need_more)
        co_return ec;
      if (parser.is_header_done())
        co_return error_code{};
    }
    const std::size_t room = beast::read_size(buffer, kHeadReadBytes);
    if (room == 0)
      co_return http::error::buffer_overflow;
    asio::mutable_buffer space;
    try {
      space = buffer.prepare(room);
    } catch (const std::length_error&) {
      co_return http::error::buffer_overflow;
    }
    auto [ec, n] = co_await connection.socket.async_read_some(space, use_tuple);
    buffer.commit(n);
    if (ec == asio::error::eof) {
      if (!parser.got_some())
        co_return http::error::end_of_stream;
      error_code eof_ec;
      parser.put_eof(eof_ec);
      co_return eof_ec;
    }
    if (ec)
      co_return connection.outcome(ec);
  }
}

// Waits for the first byte of a kept-alive connection's next request, for at most the idle time.
// False when none came (the client closed, or the time ran out).
runtime::Task<bool> next_request_begins(Connection& connection, const ServeLimits& limits) {
  if (connection.buffer.size() > 0)
    co_return true;
  connection.expires_after(limits.idle_time);
  auto [ec, n] = co_await connection.socket.async_read_some(
      connection.buffer.prepare(kIdleReadBytes), use_tuple);
  connection.buffer.commit(n);
  co_return !ec && n > 0;
}

// Serves the requests of one connection in turn; returns when the connection is to be closed,
// telling whether it should be closed gracefully.
runtime::Task<bool> serve_requests(Connection& connection, ServerContext& server) {
  const ServeLimits& limits = server.limits;
  for (bool first = true;; first = false) {
    if (!server.connections.mark_idle(connection))
      co_return false;
    if (!first && !co_await next_request_begins(connection, limits))
      co_return false;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(boost::none);  // the limit applies to the body only, once it is asked for
    connection.expires_after(limits.header_time);
    const error_code ec = co_await read_head(connection, parser);
    connection.expires_never();
    if (!server.connections.mark_busy(connection))
      co_return false;
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
        ec == beast::error::timeout)
      co_return false;
    if (ec) {
      co_await write_simple(connection, limits, ec == http::error::header_limit ? 431 : 400);
      co_return true;
    }
    if (has_unframed_transfer_encoding(parser)) {
      co_await write_simple(connection, limits, 400);
      co_return true;
    }

    const auto& head = parser.get();
    Request request;
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    request.headers.reserve(static_cast<std::size_t>(std::distance(head.begin(), head.end())));
    for (const auto& field : head)
      request.headers.push_back(
          Header{std::string(field.name_string()), std::string(field.value())});
    connection.body = parser.is_done() ? BodyState::Complete : BodyState::Pending;
    if (parser.content_length())
      request.declared_length = *parser.content_length();
    // One pointer, so that the function needs no memory of its own.
    BodySource body_source{connection, server, parser};
    request.read_body = [source = &body_source](std::size_t limit) {
      return read_request_body(source->connection, source->server, source->parser, limit);
    };
    request.client_left = [&connection] { return client_left(connection); };
    unsigned version = head.version();
    bool keep_alive = head.keep_alive();

    Response response = co_await answer_or_500(server.router, std::move(request), connection);
    if (connection.client_gone)
      co_return false;  // nobody to answer

    // A body the handler did not read stays unread: the connection cannot carry another request.
    if (connection.body != BodyState::Complete)
      keep_alive = false;
    const Answer answer = to_wire(std::move(response), version, keep_alive);
    error_code write_ec = co_await write_answer(connection, limits, answer);
    connection.body_memory = {};
    if (write_ec)
      co_return false;
    if (!keep_alive)
      co_return true;
  }
}

runtime::Task<void> run_connection(tcp::socket accepted, std::uint64_t accepted_as,
                                   std::shared_ptr<ServerContext> server) {
  // The connection's I/O belongs to this task's executor, on which its coroutine runs.
  auto executor = co_await asio::this_coro::executor;
  error_code ec;
  auto native = accepted.release(ec);
  if (ec) {
    server->connections.give_back_unused_slot();
    co_return;
  }
  auto connection =
      std::make_shared<Connection>(tcp::socket(executor, tcp::v4(), native), accepted_as);
  bool graceful = false;
  try {
    graceful = co_await serve_requests(*connection, *server);
  } catch (const std::exception&) {
    graceful = false;
  }
  if (graceful) {
    try {
      co_await close_gracefully(*connection);
    } catch (const std::exception&) {
    }
  }
  connection->stop_timer();
  connection->socket.close(ec);
  server->connections.remove(*connection);
}

bool is_transient_accept_error(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::no_permission ||
         ec == asio::error::network_down || ec == asio::error::interrupted ||
         ec == asio::error::try_again;
}

bool needs_pause(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory;
}

}  // namespace

runtime::Task<Status> serve(runtime::Handle runtime, Listener listener, Handler router,
                            ServeLimits limits) {
  auto server = std::make_shared<ServerContext>(std::move(router), limits);
  tcp::acceptor& acceptor = listener.impl_->acceptor;
  auto state = co_await asio::this_coro::cancellation_state;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (cancelled(state) || ec == asio::error::operation_aborted)
      co_return Status{};
    if (ec && needs_pause(ec)) {
      co_await runtime::sleep_for(kAcceptRetryPause);
      continue;
    }
    if (ec && is_transient_accept_error(ec))
      continue;
    if (ec)
      co_return fail(ec.message());
    platform::set_close_on_exec(socket.native_handle());
    // At the cap, the connection idle longest makes room; with every connection busy with a
    // request, this one waits for a slot (and those behind it in the backlog).
    std::optional<std::uint64_t> place;
    while (!(place = server->connections.take_slot())) {
      try {
        co_await server->connections.slot_freed();
      } catch (const boost::system::system_error&) {
        if (cancelled(state))
          co_return Status{};
        throw;
      }
    }
    runtime.spawn(run_connection(std::move(socket), *place, server)).detach();
  }
}

}  // namespace plomix::local_server
