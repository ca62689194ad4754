/*
 * Speaks HTTP/1.1 by hand over a loopback TCP socket, so tests can send exact bytes and read exact
 * answers. A RawConnection keeps received but unused bytes in pending. read_more appends one read
 * within a deadline. read_head splits off a head ending in CRLF CRLF. read_response parses the
 * status and lower-cased headers, skips 100 answers and takes content-length bytes of body.
 * send_in_background writes from its own thread on the raw descriptor while the test reads.
 * free_port picks a port below the ephemeral range and reserves it with a held flock.
 */
#include "support/raw_http.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

namespace plomix::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Trims blanks at both ends, plus a trailing '\r'.
std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

std::optional<std::string> RawResponse::header(const std::string& lower_name) const {
  auto found = headers.find(lower_name);
  if (found == headers.end())
    return std::nullopt;
  return found->second;
}

bool RawResponse::has_cors() const {
  // Either header counts as a sign of CORS handling.
  return headers.contains("access-control-allow-origin") || headers.contains("vary");
}

// The caller's headers come first, and content-length is added only when a body is given. ("POST",
// "/x", {}, "ab") gives "POST /x HTTP/1.1\r\ncontent-length: 2\r\n\r\nab", while an empty body
// still gets "content-length: 0".
std::string make_request(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::optional<std::string_view> body) {
  std::string request;
  request.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  for (const auto& [name, value] : headers)
    request.append(name).append(": ").append(value).append("\r\n");
  if (body)
    request.append("content-length: ").append(std::to_string(body->size())).append("\r\n");
  request.append("\r\n");
  if (body)
    request.append(*body);
  return request;
}

struct RawConnection::State {
  asio::io_context io;
  tcp::socket socket{io};
  std::string pending;  // read but not yet used
  std::thread sender;
};

RawConnection::RawConnection(std::uint16_t port) : state_(std::make_unique<State>()) {
  // This connect overload throws when the port can't be reached.
  state_->socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
}

RawConnection::~RawConnection() {
  boost::system::error_code ec;
  state_->socket.shutdown(tcp::socket::shutdown_both, ec);  // ends a send still under way
  if (state_->sender.joinable())
    state_->sender.join();
  state_->socket.close(ec);
}

void RawConnection::send(std::string_view bytes) {
  boost::system::error_code ec;
  // Write errors are ignored; later reads show the outcome.
  asio::write(state_->socket, asio::buffer(bytes), ec);
}

void RawConnection::send_in_background(std::string bytes) {
  // The test reads on the socket meanwhile, and an Asio socket is not to be used from two
  // threads at once: the sender writes on the descriptor itself, waiting while it is full.
  const int fd = state_->socket.native_handle();
  state_->sender = std::thread([fd, bytes = std::move(bytes)] {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      // MSG_NOSIGNAL makes a send after the peer closed fail with EPIPE instead of raising
      // SIGPIPE.
      const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        rest.remove_prefix(static_cast<std::size_t>(sent));
      } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Blocks until the socket can take more, then retries.
        pollfd writable{fd, POLLOUT, 0};
        ::poll(&writable, 1, -1);
      } else if (!(sent < 0 && errno == EINTR)) {
        return;  // shut down or closed: the send ends
      }
    }
  });
}

void RawConnection::close() {
  boost::system::error_code ec;
  state_->socket.shutdown(tcp::socket::shutdown_both, ec);
  state_->socket.close(ec);
}

void RawConnection::shutdown_send() {
  boost::system::error_code ec;
  // Sends end-of-stream to the server while reading still works.
  state_->socket.shutdown(tcp::socket::shutdown_send, ec);
}

bool RawConnection::read_more(std::chrono::steady_clock::time_point deadline) {
  State& s = *state_;
  // The io_context runs until the read or the deadline's timer completes.
  std::array<char, 65536> chunk{};
  bool done = false;
  bool got = false;
  asio::steady_timer timer(s.io, deadline);
  s.socket.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
    s.pending.append(chunk.data(), n);
    // got is true when the read succeeded or brought bytes. End-of-file, or a cancel with no
    // bytes, gives false.
    got = !ec || n > 0;
    done = true;
    // Cancelling the timer leaves run with no pending work, so it returns.
    timer.cancel();
  });
  timer.async_wait([&](boost::system::error_code ec) {
    // If the deadline passed first, cancelling the socket completes the read with
    // operation_aborted.
    if (!ec && !done) {
      boost::system::error_code ignored;
      s.socket.cancel(ignored);
    }
  });
  // restart is needed because run stopped after the previous call.
  s.io.restart();
  s.io.run();
  return got;
}

std::optional<std::string> RawConnection::read_head(std::chrono::milliseconds limit) {
  State& s = *state_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::size_t head_end = s.pending.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::string head = s.pending.substr(0, head_end + 4);
      s.pending.erase(0, head_end + 4);
      return head;
    }
    // Gives up at the deadline, or when a read brings nothing.
    if (std::chrono::steady_clock::now() >= deadline || !read_more(deadline))
      return std::nullopt;
  }
}

std::optional<RawResponse> RawConnection::read_response(std::chrono::milliseconds limit) {
  State& s = *state_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Every head gets only the time that remains. Once that time is negative, read_head returns
    // nullopt at once.
    auto raw_head = read_head(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
    if (!raw_head)
      return std::nullopt;
    std::string_view head(*raw_head);
    head.remove_suffix(4);
    RawResponse response;
    std::size_t line_end = head.find("\r\n");
    std::string_view status_line = head.substr(0, line_end);
    // The code sits at offsets 9 to 11, as in "HTTP/1.1 204", which is 12 characters and gives
    // 204.
    if (status_line.size() < 12)
      return std::nullopt;
    response.status = std::stoi(std::string(status_line.substr(9, 3)));
    // npos means the head is the status line alone.
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t end = head.find("\r\n", pos);
      if (end == std::string_view::npos)
        end = head.size();
      std::string_view line = head.substr(pos, end - pos);
      std::size_t colon = line.find(':');
      // Lines without a colon are skipped, and emplace keeps the first of any repeated name.
      if (colon != std::string_view::npos)
        response.headers.emplace(lower(std::string(line.substr(0, colon))),
                                 trim(line.substr(colon + 1)));
      pos = end + 2;
    }
    // The next head is read under the same deadline.
    if (response.status == 100)
      continue;  // an interim answer
    // Without content-length the body is empty.
    std::size_t length = 0;
    if (auto content_length = response.header("content-length"))
      length = std::stoul(*content_length);
    // Bytes past the body stay in pending for the next response.
    while (s.pending.size() < length) {
      if (!read_more(deadline))
        return std::nullopt;
    }
    response.body = s.pending.substr(0, length);
    s.pending.erase(0, length);
    return response;
  }
}

// A timed-out read also makes read_more false, so the check after the loop tells a timeout from
// the end of the stream. On the end, everything received is returned and pending is emptied.
std::optional<std::string> RawConnection::read_to_end(std::chrono::milliseconds limit) {
  State& s = *state_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline)
      return std::nullopt;
    if (!read_more(deadline))
      break;
  }
  if (std::chrono::steady_clock::now() >= deadline)
    return std::nullopt;
  return std::exchange(s.pending, std::string());
}

bool RawConnection::closed_by_server(std::chrono::milliseconds limit) {
  State& s = *state_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::array<char, 65536> chunk{};
    bool done = false;
    bool ended = false;
    asio::steady_timer timer(s.io, deadline);
    s.socket.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t) {
      // Only an error other than cancellation counts, such as end-of-file; data that arrives is
      // dropped and the loop reads again.
      ended = ec && ec != asio::error::operation_aborted;
      done = true;
      timer.cancel();
    });
    timer.async_wait([&](boost::system::error_code ec) {
      if (!ec && !done) {
        boost::system::error_code ignored;
        s.socket.cancel(ignored);
      }
    });
    s.io.restart();
    s.io.run();
    if (ended)
      return true;
  }
  return false;
}

std::optional<RawResponse> round_trip(std::uint16_t port, std::string_view request) {
  RawConnection connection(port);
  connection.send(request);
  // Uses read_response's default limit.
  return connection.read_response();
}

bool connection_refused(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  // Any other failure, or a success, gives false.
  return ec == asio::error::connection_refused;
}

std::uint16_t free_port() {
  // A port bound to 0 and let go comes from the ephemeral range, where the kernel hands it to the
  // next outgoing connection or bind to port 0 of any process, often before the program under test
  // binds it. So ports come from below that range, and each is reserved across the test processes
  // by a lock file that this process holds open until it ends.
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  int ephemeral_low = 32768;
  // Reads the first number of the range; 32768 stays when the file can't be read.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  const int low = 10000;
  // With 32768, count is 22768 and the ports run from 10000 to 32767. The max keeps count at least
  // 1 for the distribution.
  const int count = std::max(ephemeral_low - low, 1);
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "plomix-test-ports";
  std::error_code ignored;
  // Errors are ignored; open then fails and each port is skipped.
  std::filesystem::create_directories(folder, ignored);
  std::mt19937 random(std::random_device{}());
  // A random start keeps parallel test processes from all trying the same ports first.
  const int start = std::uniform_int_distribution<int>(0, count - 1)(random);
  for (int i = 0; i < count; ++i) {
    // The search wraps around: with start 22767, i=1 gives port 10000.
    const auto port = static_cast<std::uint16_t>(low + (start + i) % count);
    const std::string reservation = (folder / std::to_string(port)).string();
    const int descriptor = ::open(reservation.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (descriptor < 0)
      continue;
    // Another test process holds this reservation.
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
      ::close(descriptor);
      continue;
    }
    asio::io_context io;
    tcp::acceptor acceptor(io);
    boost::system::error_code error;
    acceptor.open(tcp::v4(), error);
    // reuse_address lets the bind succeed past connections lingering in TIME_WAIT, so only a live
    // listener makes the port unusable. The acceptor closes on return, which leaves the port free
    // for the program.
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), error);
    if (error) {
      ::close(descriptor);
      continue;
    }
    return port;  // the reservation's descriptor stays open for the life of the process
  }
  throw std::runtime_error("no free port for a test below the ephemeral range");
}

}  // namespace plomix::testing
