// The HTTPS client against the fake service over real TLS through its CONNECT proxy.

#include "platform/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "support/fake_service.hpp"

namespace plomix::platform::http {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::FakeService;
using testing::Piece;
using testing::ScopedServiceEnvironment;

// The body of a response read to its end, or the error that ended it.
struct Body {
  std::string bytes;
  // Set when read_chunk failed; bytes then holds only what arrived before the failure.
  std::optional<Error> error;
  // Number of chunks appended, used to show that a large body came in more than one.
  int pieces = 0;
};

// Reads the response body chunk by chunk until read_chunk reports an error, which is kept in the
// result, or an empty piece, which marks the normal end.
runtime::Task<Body> read_all(Response response) {
  Body body;
  for (;;) {
    auto piece = co_await response.read_chunk();
    if (!piece) {
      body.error = piece.error();
      co_return body;
    }
    // An empty piece is the end of the body, and error stays unset.
    if (!piece.value())
      co_return body;
    body.bytes += **piece;
    ++body.pieces;
  }
}

struct Exchange {
  // When set, execute failed, so status stays 0 and headers and body stay empty.
  std::optional<Error> error;  // of execute
  int status = 0;
  std::vector<Header> headers;
  Body body;
};

// Executes the request and reads the whole body, keeping a failure of execute apart from a failure
// while reading the body.
runtime::Task<Exchange> exchange(Client client, Request request) {
  Exchange out;
  auto executing = client.execute(std::move(request));
  auto response = co_await std::move(executing);
  if (!response) {
    out.error = response.error();
    co_return out;
  }
  out.status = response->status();
  // The headers are copied before the response is moved into read_all.
  out.headers = response->headers();
  auto reading = read_all(std::move(*response));
  out.body = co_await std::move(reading);
  co_return out;
}

// Only the URL is set, so the method is Request's default, which the GET routes below are matched
// against.
Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Each call creates a new Client and so a new pool; only copies of one Client share connections.
  Client client(std::chrono::milliseconds timeout = SERVICE_TIMEOUT) {
    auto made = Client::create({timeout});
    EXPECT_TRUE(made.ok());
    return std::move(*made);
  }
  // Blocks the test thread until the exchange has finished on the runtime.
  Exchange run(Client c, Request r) { return block_on(exchange(std::move(c), std::move(r))); }

  FakeService service_;
  // Declared after service_ because it takes the service's environment; members are destroyed in
  // reverse order, so the runtime goes first, then the environment is restored, then the service
  // stops.
  ScopedServiceEnvironment env_{service_.environment()};
  std::unique_ptr<runtime::Runtime> runtime_ = std::move(*runtime::Runtime::create(2));

  template <class T>
  T block_on(runtime::Task<T> task) {
    return runtime_->handle().block_on(std::move(task));
  }
};

TEST_F(HttpClientTest, SendsExactlyTheRequestThroughTheProxyTunnel) {
  service_.set_route("POST", "/api/echo", Answer::json(201, R"({"ok":true})"));
  Request r;
  r.method = "POST";
  r.url = service_.origin() + "/api/echo?x=1";
  r.headers = {{"Authorization", "JWT abc"}, {"X-Empty", ""}};
  // The explicit length keeps the embedded NUL and the bytes after it, which a plain C string
  // would cut off.
  r.body = std::string("{\"a\":\"\xd0\xb9\"}\0tail", 16);

  auto seen = run(client(), r);

  ASSERT_FALSE(seen.error) << seen.error->message;
  EXPECT_EQ(seen.status, 201);
  EXPECT_EQ(seen.body.bytes, R"({"ok":true})");
  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& q = requests[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.version, "HTTP/1.1");
  EXPECT_EQ(q.path, "/api/echo");
  EXPECT_EQ(q.query, "x=1");
  EXPECT_EQ(q.body, *r.body);
  EXPECT_EQ(q.header("Authorization"), "JWT abc");
  EXPECT_EQ(q.header("X-Empty"), "");
  // Host is the bare domain without ":443", and headers the caller did not set must not be added.
  EXPECT_EQ(q.header("Host"), service_.domain());
  // Nothing the caller did not ask for.
  EXPECT_EQ(q.header("Content-Type"), std::nullopt);
  EXPECT_EQ(q.header("Expect"), std::nullopt);
  // The request arrived through a tunnel to port 443 of the domain, and exactly one CONNECT was
  // made for it.
  EXPECT_EQ(q.target, service_.domain() + ":443");
  auto tunnels = service_.proxy_connects();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].method, "CONNECT");
  EXPECT_EQ(tunnels[0].target, service_.domain() + ":443");
}

// Two requests in turn, one through the Client and one through its copy, must use the same
// connection and a single CONNECT.
TEST_F(HttpClientTest, ReusesOneConnectionForRequestsInTurn) {
  service_.set_route("GET", "/a", Answer::text(200, "first"));
  service_.set_route("GET", "/b", Answer::text(200, "second"));
  auto shared = client();
  auto copy = shared;  // copies share the pool

  EXPECT_EQ(run(shared, get(service_.origin() + "/a")).body.bytes, "first");
  EXPECT_EQ(run(copy, get(service_.origin() + "/b")).body.bytes, "second");

  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].connection, requests[1].connection);
  EXPECT_EQ(service_.proxy_connects().size(), 1u);
}

// Only https URLs are accepted: plain http, ftp and a relative URL all fail with Transfer before
// any CONNECT or request reaches the service.
TEST_F(HttpClientTest, OtherSchemesFailBeforeAnythingIsSent) {
  const std::vector<std::string> urls = {"http://" + service_.domain() + "/a", "ftp://x/a",
                                         "/relative"};
  for (const auto& url : urls) {
    auto seen = run(client(), get(url));
    ASSERT_TRUE(seen.error) << url;
    EXPECT_EQ(seen.error->kind, ErrorKind::Transfer) << url;
  }
  EXPECT_TRUE(service_.proxy_connects().empty());
  EXPECT_TRUE(service_.requests().empty());
}

// check_header refuses values with CR, LF or NUL and names that are empty or contain a space or a
// colon; an empty value is allowed.
TEST_F(HttpClientTest, HeaderValuesWithLineBreaksOrNulAreRefused) {
  struct Case {
    std::string name, value;
    bool ok;
  };
  const Case cases[] = {
      {"X-Token", "plain value", true},
      {"X-Token", "", true},
      {"X-Token", "a\r\nX-Injected: 1", false},
      {"X-Token", "a\nb", false},
      {"X-Token", "a\rb", false},
      {"X-Token", std::string("a\0b", 3), false},
      {"Bad Name", "v", false},
      {"", "v", false},
      {"X-Token:", "v", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_header(c.name, c.value).ok(), c.ok) << c.name << " = " << c.value;

  // The same injected header on a real request fails with Transfer, and the service records no
  // request.
  Request r = get(service_.origin() + "/a");
  r.headers = {{"X-Token", "a\r\nX-Injected: 1"}};
  auto seen = run(client(), r);
  ASSERT_TRUE(seen.error);
  EXPECT_EQ(seen.error->kind, ErrorKind::Transfer);
  EXPECT_TRUE(service_.requests().empty());
}

// A 302 is returned as the status, and its Location is not requested: the service sees only /old.
TEST_F(HttpClientTest, RedirectsAreReturnedNotFollowed) {
  Answer moved = Answer::text(302, "");
  moved.headers = {{"Location", service_.origin() + "/elsewhere"}};
  service_.set_route("GET", "/old", moved);

  auto seen = run(client(), get(service_.origin() + "/old"));

  EXPECT_EQ(seen.status, 302);
  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/old");
}

TEST_F(HttpClientTest, TransportFailuresAreSortedByKind) {
  service_.set_host_mode("other." + service_.domain(), testing::HostMode::OtherCert);
  service_.set_host_mode("stall." + service_.domain(), testing::HostMode::Stall);
  service_.set_host_mode("gone." + service_.domain(), testing::HostMode::Unreachable);
  service_.set_route("GET", "/hang", Answer::hang());
  Answer dropped;
  dropped.action = Answer::Action::Drop;
  service_.set_route("GET", "/drop", dropped);

  struct Case {
    std::string url;
    ErrorKind kind;
  };
  const std::string d = service_.domain();
  const Case cases[] = {
      {"https://other." + d + "/", ErrorKind::Connect},  // certificate of another host
      {"https://gone." + d + "/", ErrorKind::Connect},   // the proxy cannot reach it
      {"https://stall." + d + "/", ErrorKind::Timeout},  // TLS never answers
      {"https://" + d + "/hang", ErrorKind::Timeout},    // the server never answers
      {"https://" + d + "/drop", ErrorKind::Transfer},   // closed without an answer
  };
  for (const auto& c : cases) {
    // An 800 ms total time-out keeps the two cases that wait for an answer short.
    auto seen = run(client(800ms), get(c.url));
    ASSERT_TRUE(seen.error) << c.url;
    EXPECT_EQ(seen.error->kind, c.kind) << c.url << ": " << seen.error->message;
  }
}

// Two separate clients make two separate connections: TLS 1.3 on the main host, then TLS 1.2 on
// the host the service limits to it.
TEST_F(HttpClientTest, SpeaksTls13AndAcceptsTls12) {
  service_.set_host_mode("old." + service_.domain(), testing::HostMode::Tls12);
  service_.set_route("GET", "/a", Answer::text(200, "fine"));
  EXPECT_EQ(run(client(), get(service_.origin() + "/a")).body.bytes, "fine");
  EXPECT_EQ(run(client(), get("https://old." + service_.domain() + "/a")).body.bytes, "fine");
  auto connections = service_.connections();
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[0].tls, "TLSv1.3");
  EXPECT_EQ(connections[1].tls, "TLSv1.2");
}

// Trust comes from SSL_CERT_FILE: pointing it at the system bundle makes the test authority's
// certificate fail with Connect.
TEST_F(HttpClientTest, OnlyTheTrustedRootsOfSslCertFileAreAccepted) {
  service_.set_route("GET", "/a", Answer::text(200, "fine"));
  {
    // The system's roots do not include the test authority.
    ScopedServiceEnvironment system_roots(
        {{"SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt"}, {"SSL_CERT_DIR", std::nullopt}});
    auto seen = run(client(), get(service_.origin() + "/a"));
    ASSERT_TRUE(seen.error);
    EXPECT_EQ(seen.error->kind, ErrorKind::Connect);
  }
  // Once the scope ends the service's environment is back and the same request succeeds, so the
  // failure above came from the roots alone.
  EXPECT_EQ(run(client(), get(service_.origin() + "/a")).body.bytes, "fine");
}

TEST_F(HttpClientTest, NoProxyDecidesWhetherTheTunnelIsUsed) {
  // The direct port serves the service's certificate, which does not name 127.0.0.1, so both
  // ways fail the host check; what differs is whether the proxy saw a tunnel.
  const std::string url = "https://127.0.0.1:" + std::to_string(service_.direct_port()) + "/";
  {
    // Both spellings are set so that neither one can route the request through the proxy.
    ScopedServiceEnvironment direct({{"NO_PROXY", "127.0.0.1"}, {"no_proxy", "127.0.0.1"}});
    auto seen = run(client(), get(url));
    ASSERT_TRUE(seen.error);
    EXPECT_EQ(seen.error->kind, ErrorKind::Connect);
    EXPECT_TRUE(service_.proxy_connects().empty());
  }
  // Without NO_PROXY the same URL goes through a CONNECT whose target is the IP and the direct
  // port.
  auto seen = run(client(), get(url));
  ASSERT_TRUE(seen.error);
  EXPECT_EQ(seen.error->kind, ErrorKind::Connect);
  ASSERT_EQ(service_.proxy_connects().size(), 1u);
  EXPECT_EQ(service_.proxy_connects()[0].target,
            "127.0.0.1:" + std::to_string(service_.direct_port()));
}

// Each spelling of the proxy variable alone must be enough to send the request through the tunnel.
TEST_F(HttpClientTest, EitherSpellingOfTheProxyVariableIsHonoured) {
  const std::string proxy = service_.proxy_url();
  struct Case {
    std::string name;
    std::optional<std::string> upper, lower;
  };
  const Case cases[] = {
      {"HTTPS_PROXY only", proxy, std::nullopt},
      {"https_proxy only", std::nullopt, proxy},
  };
  for (const auto& c : cases) {
    // Clears what the previous case recorded, so each case can expect exactly one CONNECT.
    service_.reset();
    service_.set_route("GET", "/a", Answer::text(200, "through the tunnel"));
    ScopedServiceEnvironment spelling({{"HTTPS_PROXY", c.upper}, {"https_proxy", c.lower}});
    EXPECT_EQ(run(client(), get(service_.origin() + "/a")).body.bytes, "through the tunnel")
        << c.name;
    EXPECT_EQ(service_.proxy_connects().size(), 1u) << c.name;
  }
}

// The total time-out of 700 ms also bounds the body: /slow sends 40 bytes 4 at a time every 200
// ms, about two seconds, and /endless announces 100 bytes but sends five and stops. The headers
// come in time, so execute succeeds with 200 and the Timeout shows up while reading, well within
// five seconds.
TEST_F(HttpClientTest, TheTotalTimeOutCoversReadingTheBody) {
  Answer slow = Answer::text(200, std::string(40, 'x'));
  slow.drip_size = 4;
  slow.drip_interval = 200ms;  // two seconds for the whole body
  service_.set_route("GET", "/slow", slow);
  Answer endless = Answer::text(200, "start");
  endless.headers = {{"Content-Length", "100"}};
  endless.end = Answer::End::Hang;
  service_.set_route("GET", "/endless", endless);

  for (const char* path : {"/slow", "/endless"}) {
    const auto began = std::chrono::steady_clock::now();
    auto seen = run(client(700ms), get(service_.origin() + path));
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(seen.error) << path;
    EXPECT_EQ(seen.status, 200);
    ASSERT_TRUE(seen.body.error) << path;
    EXPECT_EQ(seen.body.error->kind, ErrorKind::Timeout) << path;
    EXPECT_LT(took, 5s) << path;
  }
}

// A streaming request is not ended by the 500 ms total time-out: four pieces, each given 300 ms,
// last beyond it, and only the silence after the last piece, longer than the 800 ms idle limit,
// ends the body with Idle.
TEST_F(HttpClientTest, AStreamOutlivesTheTotalTimeOutAndStopsWhenIdle) {
  Answer stream = Answer::text(200, "");
  stream.headers = {{"Content-Type", "text/event-stream"}};
  for (const char* data : {"data: 1\n\n", "data: 2\n\n", "data: 3\n\n", "data: 4\n\n"})
    stream.pieces.push_back(Piece{data, 300ms});
  stream.end = Answer::End::Hang;  // then silence
  service_.set_route("GET", "/events", stream);

  Request r = get(service_.origin() + "/events");
  r.streaming = true;
  r.idle_limit = 800ms;
  auto seen = run(client(500ms), r);  // total time-out far below the stream's life

  ASSERT_FALSE(seen.error) << seen.error->message;
  EXPECT_EQ(seen.body.bytes, "data: 1\n\ndata: 2\n\ndata: 3\n\ndata: 4\n\n");
  ASSERT_TRUE(seen.body.error);
  EXPECT_EQ(seen.body.error->kind, ErrorKind::Idle);
}

// Streaming does not lift the total time-out while waiting for the headers: an answer that never
// comes fails execute with Timeout after 600 ms.
TEST_F(HttpClientTest, AStreamWaitsForItsHeadersOnlyAsLongAsTheTotalTimeOut) {
  service_.set_route("GET", "/events", Answer::hang());
  Request r = get(service_.origin() + "/events");
  r.streaming = true;
  auto seen = run(client(600ms), r);
  ASSERT_TRUE(seen.error);
  EXPECT_EQ(seen.error->kind, ErrorKind::Timeout);
}

// 16 bytes repeated 262144 times make 4194304 bytes; a slice at byte 16000 checks the pattern is
// unbroken mid-body, and more than one piece shows the body was not read in one chunk.
TEST_F(HttpClientTest, ALargeBodyArrivesWholeInPieces) {
  service_.set_route("GET", "/big", Answer::repeated(200, "0123456789abcdef", 256 * 1024));
  auto seen = run(client(), get(service_.origin() + "/big"));
  ASSERT_FALSE(seen.error);
  ASSERT_FALSE(seen.body.error) << seen.body.error->message;
  EXPECT_EQ(seen.body.bytes.size(), 16u * 256 * 1024);
  EXPECT_EQ(seen.body.bytes.substr(16 * 1000, 16), "0123456789abcdef");
  EXPECT_GT(seen.body.pieces, 1);
}

TEST_F(HttpClientTest, CancellingAWaitClosesTheConnection) {
  service_.set_route("GET", "/hang", Answer::hang());
  auto returned = std::make_shared<std::atomic<bool>>(false);
  // The coroutine lambda has no captures and takes its values as parameters, because a coroutine
  // frame keeps copies of its parameters but not of a lambda's captures.
  auto task =
      runtime_->handle().spawn([](Client cl, std::string url,
                                  std::shared_ptr<std::atomic<bool>> flag) -> runtime::Task<void> {
        auto executing = cl.execute(get(url));
        auto response = co_await std::move(executing);
        (void)response;
        *flag = true;  // not reached: the cancelled wait ends the task
      }(client(), service_.origin() + "/hang", returned));

  // The request is there and waits for its answer.
  for (int i = 0; i < 500 && service_.requests().empty(); ++i)
    testing::sleep_briefly();
  // The service waited up to 500 short sleeps for the request, so the cancel hits the wait for the
  // answer and not the connect.
  ASSERT_EQ(service_.requests().size(), 1u);
  task.cancel();
  block_on(task.join());

  EXPECT_FALSE(*returned);
  // The only connection must end up closed on the service's side.
  EXPECT_TRUE(service_.wait_for_connections(
      [](const auto& all) { return all.size() == 1 && !all[0].open; }));
}

// A response dropped with 1000000 bytes announced and only "start" sent must not go back to the
// pool: its connection closes and the next request opens another one.
TEST_F(HttpClientTest, DroppingAnUnreadResponseClosesTheConnection) {
  Answer endless = Answer::text(200, "start");
  endless.headers = {{"Content-Length", "1000000"}};
  endless.end = Answer::End::Hang;
  service_.set_route("GET", "/endless", endless);
  service_.set_route("GET", "/next", Answer::text(200, "next"));
  auto c = client();

  auto status = block_on([](Client cl, std::string url) -> runtime::Task<int> {
    auto executing = cl.execute(get(url));
    auto response = co_await std::move(executing);
    co_return response ? response->status() : -1;  // dropped here, body unread
  }(c, service_.origin() + "/endless"));
  EXPECT_EQ(status, 200);

  EXPECT_TRUE(service_.wait_for_connections(
      [](const auto& all) { return all.size() == 1 && !all[0].open; }));
  // The next request opens a fresh connection.
  EXPECT_EQ(run(c, get(service_.origin() + "/next")).body.bytes, "next");
  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].connection, requests[1].connection);
}

// The GET first leaves a kept-alive connection; the POST dropped on it fails with Transfer, and
// the service records exactly one POST, so it was not sent again on a new connection.
TEST_F(HttpClientTest, APostWhoseConnectionIsDroppedIsNeverSentAgain) {
  service_.set_route("GET", "/warm", Answer::text(200, "warm"));
  Answer dropped;
  dropped.action = Answer::Action::Drop;
  service_.set_route("POST", "/submit", dropped);
  auto c = client();
  // A kept-alive connection that a resent request could have gone on.
  ASSERT_EQ(run(c, get(service_.origin() + "/warm")).body.bytes, "warm");

  Request post = get(service_.origin() + "/submit");
  post.method = "POST";
  post.body = R"({"id":1})";
  auto seen = run(c, post);
  ASSERT_TRUE(seen.error);
  EXPECT_EQ(seen.error->kind, ErrorKind::Transfer) << seen.error->message;
  int posts = 0;
  for (const auto& r : service_.requests())
    posts += r.method == "POST" ? 1 : 0;
  EXPECT_EQ(posts, 1);
}

}  // namespace
}  // namespace plomix::platform::http
