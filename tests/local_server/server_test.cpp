// The local API server over real TCP on loopback: the Host check, the listener's life, the
// busy-port text and the status the window shows.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "diagnostics/diagnostics.hpp"
#include "local_server/local_server.hpp"
#include "support/raw_http.hpp"
#include "support/served_router.hpp"

namespace plomix::local_server {
namespace {

using testing::make_request;
using testing::RawConnection;
using testing::round_trip;

// Answers every request with 200 and what it saw, reading the body only when asked to.
Handler echo_router() {
  // Answers with the method, the path and the body's byte count; path() leaves out the query, so
  // "GET /second?q=1" comes back as "GET /second 0". Only /body reads the body before counting it.
  return [](Request request) -> runtime::Task<Response> {
    if (request.path() == "/body") {
      // A failed read, such as a body cut short, is answered with 413 and the reader's cause as
      // the text, which the cut-short test checks word for word.
      if (auto failure = co_await request.receive_body(MAX_BODY_BYTES))
        co_return Response::text(413, failure->cause);
    }
    co_return Response::text(200, request.method + " " + std::string(request.path()) + " " +
                                      std::to_string(request.body.size()));
  };
}

// Waits until `condition` holds, for at most `limit`.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // Polls every 10 ms and returns true as soon as the condition holds, which may be on the first
  // check. It returns false only when the deadline has passed and the condition still fails.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class ServerTest : public ::testing::Test {
 protected:
  // Clears the diagnostics journal so that each test's journal_count values start from zero.
  void SetUp() override { diagnostics::detail::reset_for_tests(); }

  testing::TestRuntime runtime;
};

TEST_F(ServerTest, AHandlerThatFailsIsAnsweredAtOnceWith500) {
  Handler failing = [](Request) -> runtime::Task<Response> {
    throw std::runtime_error("handler failed");
    // Unreachable, but the co_return makes the lambda a coroutine, so the exception is raised
    // while the task runs and not when the handler is called.
    co_return Response::text(200, "never");
  };
  testing::ServedRouter served(runtime.handle(), failing);
  // The client stays connected: the answer must not wait for it to leave.
  RawConnection connection(served.port());
  connection.send("GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(served.port()) +
                  "\r\n\r\n");
  // If the server waited for the client to disconnect before answering, this read would time out
  // and the assertion would fail.
  auto response = connection.read_response(std::chrono::seconds(5));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 500);
}

TEST_F(ServerTest, HostHeaderMustNameThisServerExactly) {
  testing::ServedRouter served(runtime.handle(), echo_router());
  std::string port = std::to_string(served.port());
  // One above the server's port, wrapping to 1 at 65535, so it is always a valid port that differs
  // from the server's.
  std::string other_port = std::to_string(served.port() == 65535 ? 1 : served.port() + 1);
  struct Case {
    std::string host_line;  // the whole header line, or empty for no Host header
    bool passes;
  };
  const Case cases[] = {
      {"Host: 127.0.0.1:" + port, true},
      {"Host: localhost:" + port, true},
      {"host: localhost:" + port, true},  // the name compares without case
      {"Host: LOCALHOST:" + port, false},
      {"Host: localhost", false},
      {"Host: 127.0.0.1", false},
      {"Host: localhost:0" + port, false},
      {"Host: localhost:+" + port, false},
      {"Host: [::1]:" + port, false},
      {"Host: localhost:" + other_port, false},
      {"Host: example.com:" + port, false},
      {"Host: localhost:" + port + ".", false},
      {"Host: l\xC3\xB6"
       "calhost:" +
           port,
       false},  // bytes outside ASCII
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host_line);
    // Cleared per case so that the journal count of 0 or 1 belongs to this case alone.
    diagnostics::detail::reset_for_tests();
    std::string request = "GET /v1/health HTTP/1.1\r\n";
    if (!c.host_line.empty())
      request += c.host_line + "\r\n";
    // With an Origin present, has_cors() shows that a refusal carries no CORS headers even when
    // the request asks for them.
    request += "Origin: https://shop.example\r\n\r\n";
    auto response = round_trip(served.port(), request);
    ASSERT_TRUE(response);
    if (c.passes) {
      EXPECT_EQ(response->status, 200);
      // The handler was reached; no body was read, so the count is 0.
      EXPECT_EQ(response->body, "GET /v1/health 0");
      EXPECT_EQ(testing::journal_count("invalid local host"), 0u);
    } else {
      EXPECT_EQ(response->status, 403);
      EXPECT_EQ(response->body, R"({"error":"invalid local host"})");
      EXPECT_EQ(response->header("content-type"), "application/json");
      EXPECT_FALSE(response->has_cors());
      // Each refused request writes exactly one journal entry with the refusal text.
      EXPECT_EQ(testing::journal_count("invalid local host"), 1u);
    }
  }
}

// Only the first Host header is checked: good then bad gives 200, bad then good gives 403.
TEST_F(ServerTest, FirstHostHeaderCounts) {
  testing::ServedRouter served(runtime.handle(), echo_router());
  std::string good = "Host: " + served.host() + "\r\n";
  auto first_good = round_trip(served.port(), "GET / HTTP/1.1\r\n" + good + "Host: x:1\r\n\r\n");
  auto first_bad = round_trip(served.port(), "GET / HTTP/1.1\r\nHost: x:1\r\n" + good + "\r\n");
  ASSERT_TRUE(first_good && first_bad);
  EXPECT_EQ(first_good->status, 200);
  EXPECT_EQ(first_bad->status, 403);
}

TEST_F(ServerTest, RefusedHostLeavesTheBodyUnreadAndClosesTheConnection) {
  testing::ServedRouter served(runtime.handle(), echo_router());
  RawConnection connection(served.port());
  // The body is announced but never sent: the answer must not wait for it.
  connection.send("POST /body HTTP/1.1\r\nHost: evil.example\r\ncontent-length: 1000\r\n\r\n");
  auto response = connection.read_response(std::chrono::seconds(5));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 403);
  EXPECT_EQ(response->header("connection"), "close");
}

TEST_F(ServerTest, KeepsTheConnectionForTheNextRequest) {
  testing::ServedRouter served(runtime.handle(), echo_router());
  RawConnection connection(served.port());
  auto headers = served.headers();
  // Both requests go in one send; the second answer also shows that the query is dropped from the
  // path.
  connection.send(make_request("POST", "/body", headers, std::string(10, 'x')) +
                  make_request("GET", "/second?q=1", headers));
  auto first = connection.read_response();
  auto second = connection.read_response();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "POST /body 10");
  EXPECT_EQ(second->body, "GET /second 0");
}

TEST_F(ServerTest, BodiesArriveWholeAndInPlaceBeforeThePipelinedRequest) {
  Handler echo_body = [](Request request) -> runtime::Task<Response> {
    if (auto failure = co_await request.receive_body(MAX_BODY_BYTES))
      co_return Response::text(400, failure->cause);
    co_return Response::text(200, std::move(request.body));
  };
  testing::ServedRouter served(runtime.handle(), echo_body);
  auto headers = served.headers();
  // Shorter than one read, a few reads long, and not a multiple of any read size; sent with the
  // next request behind them, so that the head's read may take in body bytes and the next head.
  for (std::size_t size : {std::size_t{1}, std::size_t{300'000}, std::size_t{3 * 1024 * 1024 + 17}}) {
    SCOPED_TRACE(size);
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
      body[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    RawConnection connection(served.port());
    // Sending runs in the background while the test reads the answers, so the multi-megabyte body
    // does not have to be fully written before reading starts.
    connection.send_in_background(make_request("POST", "/", headers, body) +
                                  make_request("POST", "/", headers, "next"));
    auto first = connection.read_response();
    auto second = connection.read_response();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, 200);
    // Compared inside EXPECT_TRUE, so a mismatch prints only the message and not both bodies of up
    // to three megabytes.
    EXPECT_TRUE(first->body == body) << "the body came back changed";
    EXPECT_EQ(second->body, "next");
  }
}

TEST_F(ServerTest, ABodyCutShortIsNamedAsTheHttpReaderNamesIt) {
  testing::ServedRouter served(runtime.handle(), echo_router());
  const std::string head = "POST /body HTTP/1.1\r\nHost: " + served.host() + "\r\n";
  for (const std::string& request :
       {head + "content-length: 1000\r\n\r\nten bytes.",
        head + "transfer-encoding: chunked\r\n\r\n3e8\r\nten bytes."}) {
    SCOPED_TRACE(request);
    RawConnection connection(served.port());
    connection.send(request);
    // Ending the sending side makes the missing bytes final, so the reader reports a partial
    // message instead of waiting.
    connection.shutdown_send();
    auto response = connection.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 413);  // echo_router's answer to any failure
    EXPECT_EQ(response->body, "partial message");
  }
}

TEST_F(ServerTest, OnlyAHandlerThatWaitsForItLearnsThatItsClientLeft) {
  // Shared and atomic because the handler sets the flag on the runtime while the test thread reads
  // it.
  auto saw_leaving = std::make_shared<std::atomic<bool>>(false);
  Handler router = [saw_leaving](Request request) -> runtime::Task<Response> {
    if (request.path() == "/wait") {
      // Completes only once the client's connection is gone; the closing brace of the block below
      // drops that connection.
      co_await until_client_left(request.client_left);
      *saw_leaving = true;
      co_return Response::text(200, "nobody reads this");
    }
    co_await runtime::sleep_for(std::chrono::milliseconds(300));
    co_return Response::text(200, "answered");
  };
  testing::ServedRouter served(runtime.handle(), router);
  {
    RawConnection waiting(served.port());
    waiting.send(make_request("GET", "/wait", served.headers()));
    // The client is still connected here, so the flag must still be false.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(saw_leaving->load());
  }
  // Polled because the leaving is noticed on the runtime some time after the connection closes.
  EXPECT_TRUE(eventually([&] { return saw_leaving->load(); }));

  // A handler that does not wait is not watched: a client that ends its sending side once its
  // request is out still gets the answer.
  RawConnection half_closed(served.port());
  half_closed.send(make_request("GET", "/slow", served.headers()));
  half_closed.shutdown_send();
  auto response = half_closed.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "answered");
}

TEST_F(ServerTest, AnswersAreWrittenAsTheHandlerMadeThem) {
  Handler router = [](Request request) -> runtime::Task<Response> {
    if (request.path() == "/none")
      co_return Response::empty(204);
    if (request.path() == "/missing")
      co_return Response::empty(404);
    Response response = Response::json(201, R"({"a":1})");
    // Two headers whose names differ only in case; the expected bytes show both are written, in
    // order and with their case kept.
    response.headers.push_back(Header{"X-Mixed-Case", "one"});
    response.headers.push_back(Header{"x-mixed-case", "two"});
    co_return response;
  };
  testing::ServedRouter served(runtime.handle(), router);
  const std::string host = "Host: " + served.host() + "\r\n";
  const std::string json_head =
      "content-type: application/json\r\nX-Mixed-Case: one\r\nx-mixed-case: two\r\n";
  struct Case {
    std::string request;
    std::string answer;  // every byte the server sends before it ends the connection
  };
  // The answer takes the request's HTTP version and repeats a Connection header the request sent.
  // The server adds Content-Length after the handler's headers. A missing Host gives the JSON 403,
  // and a header line without a colon gives a 400 that closes.
  const Case cases[] = {
      {"GET /json HTTP/1.1\r\n" + host + "\r\n",
       "HTTP/1.1 201 Created\r\n" + json_head + "Content-Length: 7\r\n\r\n{\"a\":1}"},
      {"GET /json HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
       "HTTP/1.1 201 Created\r\n" + json_head +
           "Connection: close\r\nContent-Length: 7\r\n\r\n{\"a\":1}"},
      {"GET /json HTTP/1.0\r\n" + host + "\r\n",
       "HTTP/1.0 201 Created\r\n" + json_head + "Content-Length: 7\r\n\r\n{\"a\":1}"},
      {"GET /json HTTP/1.0\r\n" + host + "Connection: keep-alive\r\n\r\n",
       "HTTP/1.0 201 Created\r\n" + json_head +
           "Connection: keep-alive\r\nContent-Length: 7\r\n\r\n{\"a\":1}"},
      {"GET /none HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 204 No Content\r\n\r\n"},
      {"GET /missing HTTP/1.1\r\n" + host + "\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
      {"GET /x HTTP/1.1\r\n\r\n",
       "HTTP/1.1 403 Forbidden\r\ncontent-type: application/json\r\n"
       "Content-Length: 30\r\n\r\n{\"error\":\"invalid local host\"}"},
      {"GET / HTTP/1.1\r\nHost " + served.host() + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RawConnection connection(served.port());
    connection.send(c.request);
    // After the one request the server sees the end of the stream, so read_to_end collects
    // everything it sends until it closes.
    connection.shutdown_send();
    EXPECT_EQ(connection.read_to_end(std::chrono::seconds(5)), c.answer);
  }
}

TEST_F(ServerTest, AHeadThatCannotBeReadIsAnsweredOrDropped) {
  testing::ServedRouter served(runtime.handle(), echo_router());
  const std::string start = "GET /x HTTP/1.1\r\nHost: " + served.host() + "\r\n";
  // 71680 bytes of padding, more than the server accepts in a head, which yields 431.
  const std::string too_large = "X-Pad: " + std::string(70 * 1024, 'a') + "\r\n";
  struct Case {
    std::string sent;  // then the client ends its sending
    std::string answer;
  };
  // The last case shows that a cut-short head after a full request still gets its 400 on the same
  // connection, after the 200 for the first request.
  const Case cases[] = {
      {"", ""},  // nothing sent: nothing to answer
      {start, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {start + too_large + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n"
       "Content-Length: 0\r\n\r\n"},
      {start + "\r\n" + start,  // a whole request, then a head cut short
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\nContent-Length: 8\r\n\r\n"
       "GET /x 0HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    // Cut to 80 characters because one case holds over 70 KiB.
    SCOPED_TRACE(c.sent.substr(0, 80));
    RawConnection connection(served.port());
    connection.send(c.sent);
    connection.shutdown_send();
    EXPECT_EQ(connection.read_to_end(std::chrono::seconds(5)), c.answer);
  }
}

TEST_F(ServerTest, AnswersExpectContinueBeforeTheBody) {
  testing::ServedRouter served(runtime.handle(), echo_router());
  RawConnection connection(served.port());
  connection.send("POST /body HTTP/1.1\r\nHost: " + served.host() +
                  "\r\nExpect: 100-continue\r\ncontent-length: 3\r\n\r\n");
  // The interim answer comes before the body has been sent.
  EXPECT_EQ(connection.read_head(std::chrono::seconds(5)), "HTTP/1.1 100 Continue\r\n\r\n");
  connection.send("abc");
  auto response = connection.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "POST /body 3");
}

TEST_F(ServerTest, MalformedRequestGets400) {
  testing::ServedRouter served(runtime.handle(), echo_router());
  auto response = round_trip(served.port(), "GET / HTTP/1.1\r\nHost " + served.host() + "\r\n\r\n");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 400);
}

TEST_F(ServerTest, BindsLoopbackOnlyAndReportsTheStatus) {
  LocalServer server(runtime.handle(), echo_router());
  // Before start the status is the default value; after start it holds no error and the bound
  // port.
  EXPECT_EQ(server.status(), ServerStatus{});
  // bind_free_port hands over a listener already bound, so its port is known before start.
  Listener listener = testing::bind_free_port(runtime.handle());
  std::uint16_t port = listener.port();
  server.start(std::move(listener));
  EXPECT_EQ(server.status(), (ServerStatus{std::nullopt, port}));
  auto response =
      round_trip(port, make_request("GET", "/", {{"Host", "localhost:" + std::to_string(port)}}));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
}

TEST_F(ServerTest, StartOnAnotherPortReplacesTheOldServer) {
  LocalServer server(runtime.handle(), echo_router());
  Listener first = testing::bind_free_port(runtime.handle());
  std::uint16_t first_port = first.port();
  server.start(std::move(first));
  // Set before the second start, to show that a new start clears the error.
  server.set_error("старая ошибка");

  // The new port is bound while the old server still runs, as the window's port job does.
  Listener second = testing::bind_free_port(runtime.handle());
  std::uint16_t second_port = second.port();
  server.start(std::move(second));

  EXPECT_EQ(server.status(), (ServerStatus{std::nullopt, second_port}));
  // Polled because the old listener may close only after start has returned.
  EXPECT_TRUE(eventually([&] { return testing::connection_refused(first_port); }));
  auto response =
      round_trip(second_port,
                 make_request("GET", "/", {{"Host", "127.0.0.1:" + std::to_string(second_port)}}));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  // The Host check follows the port.
  auto old_host = round_trip(
      second_port, make_request("GET", "/", {{"Host", "127.0.0.1:" + std::to_string(first_port)}}));
  ASSERT_TRUE(old_host);
  // The old port's Host is refused on the new port, so the check uses the current port.
  EXPECT_EQ(old_host->status, 403);
}

TEST_F(ServerTest, DroppingTheServerClosesTheListener) {
  std::uint16_t port = 0;
  {
    testing::ServedRouter served(runtime.handle(), echo_router());
    port = served.port();
    ASSERT_FALSE(testing::connection_refused(port));
  }
  // The listener may close only some time after the ServedRouter is destroyed, so the check polls.
  EXPECT_TRUE(eventually([&] { return testing::connection_refused(port); }));
}

TEST_F(ServerTest, SetErrorRecordsAndKeepsThePort) {
  LocalServer server(runtime.handle(), echo_router());
  server.set_error("Порт 1 занят. Укажите другой порт в Plomix Tray и Plomix.");
  EXPECT_EQ(
      server.status(),
      (ServerStatus{"Порт 1 занят. Укажите другой порт в Plomix Tray и Plomix.", std::nullopt}));
  EXPECT_EQ(testing::journal_count("Порт 1 занят. Укажите другой порт в Plomix Tray и Plomix."),
            1u);
  // The same text also reaches recent_errors, under the label this finds.
  EXPECT_TRUE(diagnostics::recent_errors().back().find(" Локальный API: ") != std::string::npos);

  Listener listener = testing::bind_free_port(runtime.handle());
  std::uint16_t port = listener.port();
  server.start(std::move(listener));
  server.set_error("ещё ошибка");
  // An error set after start keeps the bound port in the status.
  EXPECT_EQ(server.status(), (ServerStatus{"ещё ошибка", port}));
}

TEST_F(ServerTest, ServeFailureChangesOnlyTheStatusOfItsOwnPort) {
  struct Case {
    std::optional<std::uint16_t> shown_port;
    ServerStatus expected;
  };
  const std::string text = "Сервер на порту 4000 остановлен: Bad file descriptor";
  // The status becomes the error with no port only when it shows port 4000; otherwise it is left
  // as it was. The journal gets the text in every case.
  const Case cases[] = {
      {4000, {text, std::nullopt}},
      {5000, {std::nullopt, 5000}},  // a task that a start on another port replaced
      {std::nullopt, {std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    // Cleared per case so that each case's journal count is exactly one.
    diagnostics::detail::reset_for_tests();
    SharedStatus shared;
    shared.status = ServerStatus{std::nullopt, c.shown_port};
    shared.serve_failed(4000, "Bad file descriptor");
    EXPECT_EQ(shared.status, c.expected);
    EXPECT_EQ(testing::journal_count(text), 1u);
  }
}

TEST_F(ServerTest, BusyPortNamesItsHolder) {
  Listener held = testing::bind_free_port(runtime.handle());
  std::uint16_t port = held.port();
  // block_on runs bind to completion; binding a port this process already holds fails with the
  // busy-port text.
  auto second = runtime.handle().block_on(bind(port));
  ASSERT_FALSE(second);
  // This test program holds the port; the lookup names it by its process name and id.
  std::string pid = std::filesystem::read_symlink("/proc/self").string();
  std::string name = "plomix_tests";
  EXPECT_EQ(second.error(), "Порт " + std::to_string(port) + " занят. Приложение: " + name +
                                " (PID " + pid + "). Укажите другой порт в Plomix Tray и Plomix.");
}

TEST(BusyPortText, OwnerPartOnlyWithAnOwner) {
  // Without an owner the holder sentence is left out; serve_failure_text puts the port and the
  // cause into one line.
  EXPECT_EQ(busy_port_text(17777, std::nullopt),
            "Порт 17777 занят. Укажите другой порт в Plomix Tray и Plomix.");
  EXPECT_EQ(
      busy_port_text(8080, "nginx (PID 12)"),
      "Порт 8080 занят. Приложение: nginx (PID 12). Укажите другой порт в Plomix Tray и Plomix.");
  EXPECT_EQ(serve_failure_text(17777, "Too many open files"),
            "Сервер на порту 17777 остановлен: Too many open files");
}

TEST(OwnerText, DecodesTrimsAndCuts) {
  // 300 two-byte characters, 600 bytes; the cut keeps 256 characters, 512 bytes.
  std::string cyrillic_300;
  for (int i = 0; i < 300; ++i)
    cyrillic_300 += "ж";
  std::string cyrillic_256;
  for (int i = 0; i < 256; ++i)
    cyrillic_256 += "ж";
  struct Case {
    std::string output;
    std::optional<std::string> expected;
  };
  // Whitespace is trimmed at both ends only, so inner line breaks stay. Empty or all-whitespace
  // output gives no owner, output is cut to 256 characters, and a byte that is not UTF-8 becomes
  // the replacement character's three bytes.
  const Case cases[] = {
      {"nginx (PID 12)\n", "nginx (PID 12)"},
      {"  \r\n\tnginx (PID 12)\r\nnode (PID 13)\r\n\r\n", "nginx (PID 12)\r\nnode (PID 13)"},
      {"", std::nullopt},
      {" \n\t\r\n ", std::nullopt},
      {std::string(300, 'a'), std::string(256, 'a')},
      {"  " + cyrillic_300, cyrillic_256},  // characters, not bytes
      {"bad\xFF name (PID 1)", "bad\xEF\xBF\xBD name (PID 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(owner_text(c.output), c.expected);
  }
}

}  // namespace
}  // namespace plomix::local_server
