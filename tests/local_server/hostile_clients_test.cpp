// What one client can hold of the local API server: smuggled bodies, slow and idle clients, more
// connections than the server keeps, bodies beyond the shared memory budget; and what a client
// that pipelines or half-closes gets. The limits are shortened for the tests; a handler that
// waits (as for the user's approval or a print) is never cut by them.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/diagnostics.hpp"
#include "local_server/local_server.hpp"
#include "runtime/notify.hpp"
#include "support/raw_http.hpp"
#include "support/served_router.hpp"

namespace plomix::local_server {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

using namespace std::chrono_literals;
using testing::make_request;
using testing::RawConnection;

constexpr std::size_t kHugeAnswerBytes = std::size_t{32} << 20;

// Answers every request with 200 and "{method} {path} {body size}"; "/body" reads the body first,
// "/slow" waits a while before it answers, "/empty" answers 204, "/huge" answers 32 MiB.
Handler echo_router() {
  return [](Request request) -> runtime::Task<Response> {
    if (request.path() == "/body") {
      if (auto failure = co_await request.receive_body(MAX_BODY_BYTES))
        co_return Response::text(failure->too_large ? 413 : 400, failure->cause);
    }
    if (request.path() == "/slow")
      co_await runtime::sleep_for(1500ms);
    if (request.path() == "/empty")
      co_return Response::empty(204);
    if (request.path() == "/huge")
      co_return Response::text(200, std::string(kHugeAnswerBytes, 'h'));
    co_return Response::text(200, request.method + " " + std::string(request.path()) + " " +
                                      std::to_string(request.body.size()));
  };
}

ServeLimits short_limits() {
  ServeLimits limits;
  limits.header_time = 400ms;
  limits.idle_time = 400ms;
  limits.body_time = 400ms;
  limits.write_time = 400ms;
  return limits;
}

class HostileClients : public ::testing::Test {
 protected:
  void SetUp() override { diagnostics::detail::reset_for_tests(); }

  std::string host_line(const testing::ServedRouter& served) {
    return "Host: " + served.host() + "\r\n";
  }

  testing::TestRuntime runtime;
};

TEST_F(HostileClients, TransferEncodingThatDoesNotEndInChunkedIsRefusedAndNothingIsSmuggled) {
  testing::ServedRouter served(runtime.handle(), echo_router(), short_limits());
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\n" + host_line(served) + "\r\n";
  struct Case {
    const char* name;
    std::string headers;
  };
  const Case cases[] = {
      {"gzip", "Transfer-Encoding: gzip\r\n"},
      {"identity", "Transfer-Encoding: identity\r\n"},
      {"xchunked", "Transfer-Encoding: xchunked\r\n"},
      {"chunked then identity", "Transfer-Encoding: chunked, identity\r\n"},
      {"two headers, gzip last", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"},
      {"with a length",
       "Transfer-Encoding: gzip\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n"},
  };
  for (const Case& c : cases) {
    RawConnection connection(served.port());
    connection.send("POST /body HTTP/1.1\r\n" + host_line(served) + c.headers + "\r\n" + smuggled);
    auto response = connection.read_response(5s);
    ASSERT_TRUE(response) << c.name;
    EXPECT_EQ(response->status, 400) << c.name;
    EXPECT_EQ(response->header("connection"), "close") << c.name;
    // The body's bytes are never served as a request of their own: the connection just ends.
    EXPECT_FALSE(connection.read_response(3s)) << c.name;
  }
  // A chunked body is still read as one.
  RawConnection connection(served.port());
  connection.send("POST /body HTTP/1.1\r\n" + host_line(served) +
                  "Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  auto response = connection.read_response(5s);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "POST /body 3");
}

TEST_F(HostileClients, AClientThatSendsNoHeadOrOneByteAtATimeIsClosed) {
  testing::ServedRouter served(runtime.handle(), echo_router(), short_limits());
  RawConnection silent(served.port());
  EXPECT_TRUE(silent.closed_by_server(3s));

  RawConnection trickling(served.port());
  const std::string request =
      "GET /x HTTP/1.1\r\n" + host_line(served) + "X-Pad: " + std::string(200, 'a') + "\r\n\r\n";
  auto started = std::chrono::steady_clock::now();
  bool closed = false;
  for (char byte : request) {
    trickling.send(std::string(1, byte));
    if (trickling.closed_by_server(50ms)) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST_F(HostileClients, AnIdleKeptAliveConnectionIsClosedAndABusyOneIsNot) {
  testing::ServedRouter served(runtime.handle(), echo_router(), short_limits());
  RawConnection connection(served.port());
  // The handler takes longer than every limit: it is answered all the same.
  connection.send(make_request("GET", "/slow", served.headers()));
  auto slow = connection.read_response(5s);
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->body, "GET /slow 0");
  // Then nothing more comes: the connection is closed after its idle time.
  EXPECT_TRUE(connection.closed_by_server(3s));
}

TEST_F(HostileClients, EachLimitHoldsFromItsOwnStartOnAKeptAliveConnection) {
  ServeLimits limits = short_limits();
  limits.header_time = 1000ms;
  testing::ServedRouter served(runtime.handle(), echo_router(), limits);
  RawConnection connection(served.port());
  // Requests that each begin well within the idle time keep the connection for longer than any
  // limit: an earlier limit's moment passing ends nothing.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(250ms);
    connection.send(make_request("GET", "/x", served.headers()));
    auto response = connection.read_response(5s);
    ASSERT_TRUE(response) << i;
    EXPECT_EQ(response->body, "GET /x 0");
  }
  // A head begun late in the idle time has the whole header time from its first byte, and no
  // more: its first bytes keep the connection past the idle time, its pause then ends it.
  std::this_thread::sleep_for(300ms);
  connection.send("GET /x HTTP/1.1\r\n");
  std::this_thread::sleep_for(200ms);
  connection.send(host_line(served));
  EXPECT_FALSE(connection.closed_by_server(200ms));
  auto paused = std::chrono::steady_clock::now();
  EXPECT_TRUE(connection.closed_by_server(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - paused, 2s);
}

TEST_F(HostileClients, AnAnswerTheClientDoesNotReadIsGivenUp) {
  testing::ServedRouter served(runtime.handle(), echo_router(), short_limits());
  RawConnection connection(served.port());
  connection.send(make_request("GET", "/huge", served.headers()));
  // Far more than the socket buffers hold waits while the write time passes.
  std::this_thread::sleep_for(1500ms);
  auto received = connection.read_to_end(10s);
  ASSERT_TRUE(received) << "the connection was not ended";
  EXPECT_LT(received->size(), kHugeAnswerBytes);
}

TEST_F(HostileClients, ABodyThatStopsComingIsCut) {
  testing::ServedRouter served(runtime.handle(), echo_router(), short_limits());
  RawConnection connection(served.port());
  connection.send("POST /body HTTP/1.1\r\n" + host_line(served) + "Content-Length: 100\r\n\r\nab");
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(connection.closed_by_server(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(HostileClients, MoreIdleConnectionsThanTheCapStillLetANormalClientThrough) {
  // Time limits far beyond the test's: only the cap can make room for the normal client, which
  // gets its answer at all only then.
  ServeLimits limits;
  limits.max_connections = 8;
  limits.header_time = std::chrono::hours(1);
  limits.idle_time = std::chrono::hours(1);
  testing::ServedRouter served(runtime.handle(), echo_router(), limits);
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<RawConnection>(served.port()));
    if (i % 2 == 0)
      idle.back()->send("GET /x HTTP/1.1\r\n");  // a head that never ends
  }
  auto response = testing::round_trip(served.port(), make_request("GET", "/x", served.headers()));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  // The connections closed to make room are the ones that waited longest.
  EXPECT_TRUE(idle.front()->closed_by_server(30s));
}

TEST_F(HostileClients, BodiesBeyondTheSharedBudgetWaitForTheirTurn) {
  constexpr int kRequests = 6;
  constexpr std::size_t kBodyBytes = std::size_t{2} << 20;
  auto holding = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  Handler router = [holding, most](Request request) -> runtime::Task<Response> {
    if (auto failure = co_await request.receive_body(MAX_BODY_BYTES))
      co_return Response::text(400, failure->cause);
    int now = ++*holding;
    int seen = most->load();
    while (now > seen && !most->compare_exchange_weak(seen, now)) {
    }
    co_await runtime::sleep_for(300ms);
    --*holding;
    co_return Response::text(200, std::to_string(request.body.size()));
  };
  ServeLimits limits;
  limits.body_budget = std::size_t{4} << 20;  // room for two bodies at once
  testing::ServedRouter served(runtime.handle(), router, limits);
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&] {
      auto response = testing::round_trip(
          served.port(),
          make_request("POST", "/body", served.headers(), std::string(kBodyBytes, 'x')));
      if (response && response->status == 200 && response->body == std::to_string(kBodyBytes))
        ++answered;
    });
  }
  for (auto& client : clients)
    client.join();
  EXPECT_EQ(answered, kRequests);
  EXPECT_GE(most->load(), 1);
  EXPECT_LE(most->load(), 2);
}

TEST_F(HostileClients, NoContentAnswersCarryNoLengthAndKeepTheConnection) {
  testing::ServedRouter served(runtime.handle(), echo_router(), short_limits());
  RawConnection connection(served.port());
  connection.send(make_request("GET", "/empty", served.headers()));
  auto head = connection.read_head(5s);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->substr(0, 12), "HTTP/1.1 204");
  EXPECT_EQ(head->find("Content-Length"), std::string::npos) << *head;
  connection.send(make_request("GET", "/after", served.headers()));
  auto after = connection.read_response(5s);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "GET /after 0");
}

TEST_F(HostileClients, APipelinedRequestWaitsForTheOneBeforeIt) {
  testing::ServedRouter served(runtime.handle(), echo_router(), short_limits());
  RawConnection connection(served.port());
  connection.send(make_request("GET", "/slow", served.headers()));
  std::this_thread::sleep_for(200ms);  // the second arrives while the first is handled
  connection.send(make_request("POST", "/body", served.headers(), "abc"));
  auto first = connection.read_response(5s);
  auto second = connection.read_response(5s);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "GET /slow 0");
  EXPECT_EQ(second->body, "POST /body 3");
}

TEST_F(HostileClients, AClientThatEndsItsSendingWhileItsRequestIsHandledHasLeft) {
  // The end of the client's stream is all the server sees of a client that went away: a handler
  // that waits for that (a site waiting for approval, say) learns it, its request is given up
  // unanswered, and so is the one the client pipelined after it.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  Handler router = [abandoned](Request request) -> runtime::Task<Response> {
    struct Flag {
      std::shared_ptr<std::atomic<bool>> set;
      bool done = false;
      ~Flag() {
        if (!done)
          *set = true;
      }
    } flag{abandoned};
    auto first = co_await (runtime::sleep_for(1500ms) ||
                           until_client_left(std::move(request.client_left)));
    flag.done = first.index() == 0;
    co_return Response::text(200, "late");
  };
  testing::ServedRouter served(runtime.handle(), router, short_limits());
  RawConnection connection(served.port());
  connection.send(make_request("GET", "/a", served.headers()) +
                  make_request("GET", "/b", served.headers()));
  std::this_thread::sleep_for(200ms);
  connection.shutdown_send();
  EXPECT_FALSE(connection.read_response(3s));
  EXPECT_TRUE(abandoned->load());
}

}  // namespace
}  // namespace plomix::local_server
