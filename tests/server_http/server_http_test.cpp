// server_http against the fake service over real TLS through its proxy: every failure text.

#include "server_http/server_http.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_service.hpp"

namespace plomix::server_http {
namespace {

using namespace std::chrono_literals;
using platform::http::Client;
using testing::Answer;
using testing::FakeService;
using testing::HostMode;
using testing::ScopedServiceEnvironment;

// The smallest record json<T> can read: one required string member.
struct Named {
  std::string name;
};
// Without a "name" string, json<Named> reports the body as the wrong shape.
void read_json(json::Reader& r, Named& v) {
  r.read_struct("Named", {json::required("name", v.name)});
}

// A JSON object of exactly `size` bytes whose member "error" is `code`.
std::string error_body_of_size(const std::string& code, std::size_t size) {
  // Example: code "error_busy" makes a 22-byte object, padded with trailing spaces up to size.
  // size must be at least the object's own length.
  std::string body = R"({"error":")" + code + R"("})";
  body.append(size - body.size(), ' ');
  return body;
}

// Each test gets its own fake service, an environment that points the client at it, and a
// two-thread runtime that runs coroutines to completion.
class ServerHttpTest : public ::testing::Test {
 protected:
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  Client client(std::chrono::milliseconds timeout = platform::http::SERVICE_TIMEOUT) {
    auto made = Client::create({timeout});
    EXPECT_TRUE(made.ok());
    return std::move(*made);
  }

  // Addresses the fake's origin, so the request goes through the proxy named in the environment.
  PreparedRequest get(const std::string& path_and_query,
                      std::chrono::milliseconds timeout = platform::http::SERVICE_TIMEOUT) {
    return request("GET", service_.origin() + path_and_query, timeout);
  }
  PreparedRequest request(const std::string& method, const std::string& address,
                          std::chrono::milliseconds timeout = platform::http::SERVICE_TIMEOUT) {
    auto parsed = url::parse(address);
    EXPECT_TRUE(parsed.ok()) << address;
    return PreparedRequest(client(timeout), method, std::move(*parsed));
  }

  // The text of send's failure, or "ok STATUS".
  std::string send_text(PreparedRequest r) {
    // Turns success and failure into one string, so each table row is compared with a single
    // EXPECT_EQ.
    auto sent = block_on(send(std::move(r)));
    return sent ? "ok " + std::to_string(sent->status()) : sent.error();
  }
  template <class T>
  std::string json_text(PreparedRequest r) {
    auto read = block_on(json<T>(std::move(r)));
    return read ? "ok" : read.error();
  }

  // Members are built in declaration order, so service_ exists before env_ reads its environment.
  // They are destroyed in reverse: the runtime first, then the old environment is restored before
  // the fake stops.
  FakeService service_;
  ScopedServiceEnvironment env_{service_.environment()};
  std::unique_ptr<runtime::Runtime> runtime_ = std::move(*runtime::Runtime::create(2));

  template <class T>
  T block_on(runtime::Task<T> task) {
    // Blocks the test thread until the task finishes and returns its result.
    return runtime_->handle().block_on(std::move(task));
  }
};

// Any status outside 2xx fails as "<address>: HTTP <status and phrase>". ", <code>" is added only
// when the body is JSON within ERROR_BODY_LIMIT and has a valid "error" code. Redirects are
// reported, not followed, and the fake sees only /api/x.
TEST_F(ServerHttpTest, StatusFailuresNameTheEndpointAndTheStatus) {
  const std::string o = service_.origin();
  Answer redirect = Answer::text(302, "");
  redirect.headers = {{"Location", o + "/elsewhere"}};
  Answer moved = Answer::text(301, "");
  moved.headers = {{"Location", o + "/elsewhere"}};
  struct Case {
    std::string name;
    Answer answer;
    std::string expected;
  };
  // The label has no "?token=secret", so a secret in the query never reaches the failure text.
  const std::string label = o + "/api/x";
  const Case cases[] = {
      {"204 succeeds", Answer::text(204, ""), "ok 204"},
      {"200 succeeds", Answer::text(200, "{}"), "ok 200"},
      {"404", Answer::text(404, "no such thing"), label + ": HTTP 404 Not Found"},
      {"599", Answer::text(599, ""), label + ": HTTP 599 <unknown status code>"},
      {"302 is not followed", redirect, label + ": HTTP 302 Found"},
      {"301 is not followed", moved, label + ": HTTP 301 Moved Permanently"},
      {"code", Answer::json(409, R"({"error":"error_gateway_taken"})"),
       label + ": HTTP 409 Conflict, error_gateway_taken"},
      {"bare prefix is a code", Answer::json(400, R"({"error":"error_"})"),
       label + ": HTTP 400 Bad Request, error_"},
      {"invalid code", Answer::json(400, R"({"error":"error_Bad"})"),
       label + ": HTTP 400 Bad Request"},
      {"not JSON", Answer::text(500, "<html>oops</html>"),
       label + ": HTTP 500 Internal Server Error"},
      {"error body of exactly 64 KiB",
       Answer::json(503, error_body_of_size("error_busy", ERROR_BODY_LIMIT)),
       label + ": HTTP 503 Service Unavailable, error_busy"},
      {"error body over 64 KiB",
       Answer::json(503, error_body_of_size("error_busy", ERROR_BODY_LIMIT + 1)),
       label + ": HTTP 503 Service Unavailable"},
  };
  // Each case replaces the route's answer before the next request.
  for (const auto& c : cases) {
    service_.set_route("GET", "/api/x", c.answer);
    EXPECT_EQ(send_text(get("/api/x?token=secret")), c.expected) << c.name;
  }
  // Never a second request for a redirect.
  for (const auto& seen : service_.requests())
    EXPECT_EQ(seen.path, "/api/x");
}

// Each request gets 800 ms and must finish within 5 s. A hanging route or a stalled host gives the
// timeout text. A foreign certificate or an unreachable host gives the connection text. A dropped
// connection or plain http gives the transfer text, and plain http never opens a tunnel.
TEST_F(ServerHttpTest, TransportFailuresComeInTheirOrder) {
  const std::string d = service_.domain();
  service_.set_host_mode("other." + d, HostMode::OtherCert);
  service_.set_host_mode("stall." + d, HostMode::Stall);
  service_.set_host_mode("gone." + d, HostMode::Unreachable);
  service_.set_route("GET", "/hang", Answer::hang());
  Answer dropped;
  dropped.action = Answer::Action::Drop;
  service_.set_route("GET", "/drop", dropped);

  struct Case {
    std::string address;
    std::string expected;
  };
  const Case cases[] = {
      {"https://" + d + "/hang?q=1", "https://" + d + "/hang: истекло время ожидания"},
      {"https://stall." + d + "/x", "https://stall." + d + "/x: истекло время ожидания"},
      {"https://other." + d + "/x", "https://other." + d + "/x: ошибка соединения или TLS"},
      {"https://gone." + d + "/x", "https://gone." + d + "/x: ошибка соединения или TLS"},
      {"https://" + d + "/drop", "https://" + d + "/drop: ошибка передачи запроса"},
      {"http://" + d + "/x", "http://" + d + "/x: ошибка передачи запроса"},
  };
  for (const auto& c : cases) {
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(send_text(request("GET", c.address, 800ms)), c.expected) << c.address;
    // Shows that the timeout really ends the wait, rather than the test hanging.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << c.address;
  }
  // The plain-http request never reached the proxy.
  for (const auto& tunnel : service_.proxy_connects())
    EXPECT_NE(tunnel.target, d + ":80");
}

// A refused port gives the connection text in all three cases: direct, through the proxy, and
// through a proxy that is itself on the closed port.
TEST_F(ServerHttpTest, AClosedPortIsAConnectionFailure) {
  const int closed_port = service_.closed_port();
  const std::string address = "https://127.0.0.1:" + std::to_string(closed_port) + "/x?k=v";
  const std::string expected =
      "https://127.0.0.1:" + std::to_string(closed_port) + "/x: ошибка соединения или TLS";
  {
    // Both spellings of NO_PROXY skip the proxy for this one request; leaving the scope restores
    // them.
    ScopedServiceEnvironment direct({{"NO_PROXY", "127.0.0.1"}, {"no_proxy", "127.0.0.1"}});
    EXPECT_EQ(send_text(request("GET", address)), expected);
  }
  // Through the proxy, which cannot reach it either.
  EXPECT_EQ(send_text(request("GET", address)), expected);
  // And a proxy that is not there.
  ScopedServiceEnvironment no_proxy_listening(
      {{"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(closed_port)},
       {"https_proxy", "http://127.0.0.1:" + std::to_string(closed_port)}});
  // Once the proxy is unreachable, even the fake's own origin fails as a connection error.
  EXPECT_EQ(send_text(get("/x")), service_.origin() + "/x: ошибка соединения или TLS");
}

// The label keeps :8443 but drops :443 as the https default, and drops both query and fragment.
TEST_F(ServerHttpTest, TheLabelKeepsANonDefaultPortAndNeverTheQuery) {
  service_.set_route("GET", "/sb01/api/desktop-events", Answer::text(404, ""));
  EXPECT_EQ(send_text(request("GET", "https://" + service_.domain() +
                                         ":8443/sb01/api/desktop-events?gatewayId=g#frag")),
            "https://" + service_.domain() + ":8443/sb01/api/desktop-events: HTTP 404 Not Found");
  EXPECT_EQ(send_text(request("GET", "https://" + service_.domain() +
                                         ":443/sb01/api/desktop-events?gatewayId=g")),
            service_.origin() + "/sb01/api/desktop-events: HTTP 404 Not Found");
  // The 8443 request came first, so its tunnel is the first CONNECT, and its target keeps the
  // explicit port.
  EXPECT_EQ(service_.proxy_connects().at(0).target, service_.domain() + ":8443");
}

// A CR LF in a header value fails preparation before any connection, so the fake records neither a
// request nor a CONNECT.
TEST_F(ServerHttpTest, ARequestThatCannotBePreparedIsNeverSent) {
  auto r = get("/x");
  r.header("X-Print-Gateway-Token", "secret\r\nX-Injected: yes");
  EXPECT_EQ(send_text(std::move(r)), "Не удалось подготовить запрос Plomix");
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(service_.proxy_connects().empty());
}

// query() form-encodes values: a space becomes "+", "&" and "=" are percent-escaped, and so is
// every non-ASCII byte. json_body also sets Content-Type to application/json.
TEST_F(ServerHttpTest, PreparedRequestsCarryQueryHeadersAndJson) {
  service_.set_route("POST", "/api/print-gateway/heartbeat", Answer::json(200, "{}"));
  auto r = request("POST", service_.origin() + "/api/print-gateway/heartbeat");
  r.query("gatewayId", "a b&c=д")
      .header("Authorization", "JWT tok")
      .json_body(R"({"enabled":true})");
  EXPECT_EQ(send_text(std::move(r)), "ok 200");
  auto seen = service_.requests().at(0);
  EXPECT_EQ(seen.query, "gatewayId=a+b%26c%3D%D0%B4");
  EXPECT_EQ(seen.header("Authorization"), "JWT tok");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.body, R"({"enabled":true})");
}

// A 2xx body is parsed into T. An empty, wrongly shaped or trailing-text body gives the format
// text. A stalled, cut or oversized body gives the incomplete-or-too-large text. A non-2xx status
// is reported first, whatever the body.
TEST_F(ServerHttpTest, JsonAnswersWithinTheLimitParse) {
  const std::string label = service_.origin() + "/api/data";
  // Content-Length promises 100 bytes, but only 8 are sent before the fake hangs, so only the
  // timeout ends the read.
  Answer endless = Answer::text(200, R"({"name":)");
  endless.headers = {{"Content-Length", "100"}};
  endless.end = Answer::End::Hang;
  Answer cut = Answer::text(200, R"({"name":"abcdefgh"})");
  cut.end = Answer::End::Drop;
  struct Case {
    std::string name;
    Answer answer;
    std::string expected;
    // 1500 ms by default; the two 32 MiB cases raise it to 60 s.
    std::chrono::milliseconds timeout = 1500ms;
  };
  // The 12-byte object {"name":"x"} plus JSON_BODY_LIMIT - 12 spaces is exactly the limit and
  // parses. One more space exceeds the limit by a byte and fails.
  const Case cases[] = {
      {"record", Answer::json(200, R"({"name":"x","other":[1,2]})"), "ok"},
      {"empty body", Answer::text(200, ""), label + ": HTTP 200 OK, неверный формат ответа"},
      {"wrong shape", Answer::json(200, R"({"title":"x"})"),
       label + ": HTTP 200 OK, неверный формат ответа"},
      {"trailing text", Answer::json(200, R"({"name":"x"} x)"),
       label + ": HTTP 200 OK, неверный формат ответа"},
      {"body that never ends", endless,
       label + ": HTTP 200 OK, ответ не получен полностью или слишком велик"},
      {"connection cut in the body", cut,
       label + ": HTTP 200 OK, ответ не получен полностью или слишком велик"},
      {"exactly 32 MiB", Answer::repeated(200, " ", JSON_BODY_LIMIT - 12, R"({"name":"x"})"), "ok",
       60s},
      {"one byte over 32 MiB", Answer::repeated(200, " ", JSON_BODY_LIMIT - 11, R"({"name":"x"})"),
       label + ": HTTP 200 OK, ответ не получен полностью или слишком велик", 60s},
      {"status failure first", Answer::json(500, R"({"name":"x"})"),
       label + ": HTTP 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    service_.set_route("GET", "/api/data", c.answer);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(json_text<Named>(get("/api/data?page=2", c.timeout)), c.expected) << c.name;
    // Each case must end within its own timeout plus 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - began, c.timeout + 5s) << c.name;
  }
}

// A 204800-byte body is returned whole when the limit is exactly 204800, and nullopt when the
// limit is 204799 or 10.
TEST_F(ServerHttpTest, ReadLimitedStopsBeforeThePieceThatWouldPassTheLimit) {
  service_.set_route("GET", "/big", Answer::repeated(200, "x", 200 * 1024));
  struct Case {
    std::size_t limit;
    bool whole;
  };
  for (const Case c : {Case{200 * 1024, true}, Case{200 * 1024 - 1, false}, Case{10, false}}) {
    // The coroutine takes the request and limit by value, so they live in its frame while block_on
    // waits. A send failure comes back as a short string, which fails whichever check follows.
    auto body = block_on(
        [](PreparedRequest r, std::size_t limit) -> runtime::Task<std::optional<std::string>> {
          auto sending = send(std::move(r));
          auto sent = co_await std::move(sending);
          if (!sent)
            co_return std::string("send failed");
          auto reading = read_limited(std::move(*sent), limit);
          co_return co_await std::move(reading);
        }(get("/big"), c.limit));
    EXPECT_EQ(body.has_value(), c.whole) << c.limit;
    if (body && c.whole) {
      EXPECT_EQ(body->size(), 200u * 1024);
    }
  }
}

// A code must be the "error" string member of a JSON object: "error_" followed by lowercase ASCII
// letters, digits or underscores, 96 bytes at most. Any other member or body gives nullopt.
TEST(ServerHttpErrorCode, FollowsTheCodeRules) {
  // 6 + 90 = 96 bytes, the longest code accepted.
  const std::string longest = "error_" + std::string(90, 'a');
  struct Case {
    std::string body;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {R"({"error":"error_"})", "error_"},
      {R"({"error":"error_9_z"})", "error_9_z"},
      {R"({"message":"x","error":"error_a"})", "error_a"},
      {R"({"error":")" + longest + R"("})", longest},
      {R"({"error":")" + longest + R"(b"})", std::nullopt},  // 97 bytes
      {R"({"error":"error"})", std::nullopt},
      {R"({"error":"Error_a"})", std::nullopt},
      {R"({"error":"error_A"})", std::nullopt},
      {R"({"error":"error_a-b"})", std::nullopt},
      {R"({"error":"error_a b"})", std::nullopt},
      {R"({"error":"error_д"})", std::nullopt},
      {R"({"error":5})", std::nullopt},
      {R"({"error":null})", std::nullopt},
      {R"(["error_a"])", std::nullopt},
      {R"("error_a")", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_code(c.body), c.code) << c.body;
}

// Pairs the status code with its standard reason phrase, or with "<unknown status code>" when it
// has none, as for 299 and 599.
TEST(ServerHttpStatusText, UsesTheStandardPhrases) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(302), "302 Found");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

}  // namespace
}  // namespace plomix::server_http
