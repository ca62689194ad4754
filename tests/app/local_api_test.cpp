// The local API as a web page meets it: the application router behind the Host check on a real
// loopback port, with the approved-sites store and, for printing, a recording printer.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/router.hpp"
#include "config/config.hpp"
#include "diagnostics/diagnostics.hpp"
#include "domains/domain_approvals.hpp"
#include "runtime/watch.hpp"
#include "support/raw_http.hpp"
#include "support/recording_printer.hpp"
#include "support/sample_pdf.hpp"
#include "support/sanitized_build.hpp"
#include "support/served_router.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"

namespace plomix::app {
namespace {

using testing::RawConnection;
using testing::RawResponse;
using testing::RecordingPrinter;
using Headers = std::vector<std::pair<std::string, std::string>>;

// An origin the CORS layer accepts but the freshly loaded store does not approve.
const std::string kShop = "https://shop.example";
// The plain-text 413 body of the HTTP layer.
const std::string kTooLarge = "Failed to buffer the request body: length limit exceeded";
// The answer to an upload that the server reads to its end (or to the limit) first: a generous
// bound, raised where a sanitizer slows the reading down.
const std::chrono::milliseconds kUploadAnswer = testing::sanitizer_scaled(std::chrono::seconds(30));

// The loaded store approves this origin, as the revocation test shows.
const std::string& service() {
  return config::default_service_origin();
}

// Joins the fields without escaping, so arguments go into the JSON verbatim. copies is a raw JSON
// token, which lets cases pass strings, negatives and fractions. Escape sequences such as \\n in
// data_base64 reach the server as JSON escapes.
std::string print_body(const std::string& printer, const std::string& format,
                       const std::string& data_base64, const std::string& copies) {
  return R"({"printer":")" + printer + R"(","format":")" + format + R"(","data_base64":")" +
         data_base64 + R"(","copies":)" + copies + "}";
}

// Polls every 5 ms until condition holds or limit passes, returning false on timeout. Used for
// state that the server changes on its own threads.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Each test gets a fresh temp directory, an empty journal and a store loaded from a file in that
// directory.
class LocalApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    diagnostics::detail::reset_for_tests();
    auto loaded = domains::DomainApprovals::load_from(dir / "print-origins.json");
    ASSERT_TRUE(loaded);
    approvals = *loaded;
  }

  // Must run before any request helper, because served stays null until then. With interactive
  // false an unapproved site is refused at once; with true it waits for decide. config_tx stays so
  // tests can push new configurations.
  void serve(bool interactive, Config config = Config{}) {
    auto [sender, receiver] = runtime::watch_channel<Config>(std::move(config));
    config_tx = std::make_unique<runtime::WatchSender<Config>>(std::move(sender));
    AppState state{std::move(receiver), approvals, interactive, runtime.handle()};
    // Under a sanitizer the server's own time for reading a body is raised as well: these tests
    // are about a body's size, not its time.
    local_server::ServeLimits limits;
    // Scaled the same way as kUploadAnswer, so a slowed build does not time out while reading.
    limits.body_time = testing::sanitizer_scaled(limits.body_time);
    served =
        std::make_unique<testing::ServedRouter>(runtime.handle(), router(std::move(state)), limits);
  }

  Headers headers(const std::string& origin = "") const { return served->headers(origin); }

  // A failed round trip records a failure but returns an empty response, so later expectations
  // still run.
  RawResponse send(const std::string& request) {
    auto response = testing::round_trip(served->port(), request);
    EXPECT_TRUE(response);
    return response.value_or(RawResponse{});
  }
  RawResponse get(const std::string& path, const std::string& origin = "") {
    return send(testing::make_request("GET", path, headers(origin)));
  }
  RawResponse post(const std::string& path, const std::string& origin, const std::string& body) {
    return send(testing::make_request("POST", path, headers(origin), body));
  }

  // Members are destroyed in reverse order: served first, then config_tx, approvals, the runtime
  // and last the directory.
  testing::TempDir dir;
  testing::TestRuntime runtime;
  std::shared_ptr<domains::DomainApprovals> approvals;
  std::unique_ptr<runtime::WatchSender<Config>> config_tx;
  std::unique_ptr<testing::ServedRouter> served;
};

// The origin is echoed exactly, with Vary: Origin.
void expect_cors(const RawResponse& response, const std::string& origin) {
  EXPECT_EQ(response.header("access-control-allow-origin"), origin);
  EXPECT_EQ(response.header("vary"), "Origin");
}

TEST_F(LocalApiTest, HealthReportsTheConfiguration) {
  Config config;
  config.documents.enabled = true;
  // Pushing an organization is what turns marking_enabled on.
  config.organizations.push_back(MarkingOrganization{7, "AB", false, true});
  serve(false, config);

  // The query string is ignored, and without an Origin there are no CORS headers.
  RawResponse plain = get("/v1/health?probe=1");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(
      plain.body,
      R"({"name":"Plomix.tray","version":"0.0.5","marking_enabled":true,"documents_enabled":true})");
  EXPECT_EQ(plain.header("content-type"), "application/json");
  EXPECT_FALSE(plain.has_cors());

  RawResponse from_page = get("/v1/health", kShop);  // no approval needed
  EXPECT_EQ(from_page.status, 200);
  expect_cors(from_page, kShop);
}

TEST_F(LocalApiTest, HealthFollowsEveryChangeOfTheConfiguration) {
  serve(false);
  const std::string off =
      R"({"name":"Plomix.tray","version":"0.0.5","marking_enabled":false,"documents_enabled":false})";
  const std::string on =
      R"({"name":"Plomix.tray","version":"0.0.5","marking_enabled":false,"documents_enabled":true})";
  // Several requests each time, so that every worker thread answers some.
  for (const std::string* expected : {&off, &on, &off}) {
    Config config;
    config.documents.enabled = expected == &on;
    config_tx->send(std::move(config));
    for (int i = 0; i < 8; ++i)
      EXPECT_EQ(get("/v1/health").body, *expected) << i;
  }
}

TEST_F(LocalApiTest, HealthWithDefaultsAndARefusedOrigin) {
  serve(false);
  EXPECT_EQ(
      get("/v1/health").body,
      R"({"name":"Plomix.tray","version":"0.0.5","marking_enabled":false,"documents_enabled":false})");
  // Clears the journal so only the refused request's entries count.
  diagnostics::detail::reset_for_tests();
  RawResponse refused = get("/v1/health", "http://shop.example");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"invalid origin"})");
  EXPECT_FALSE(refused.has_cors());
  // Checked by the CORS layer and again by the handler.
  EXPECT_EQ(testing::journal_count("invalid origin"), 2u);
}

TEST_F(LocalApiTest, VersionIsNeverCached) {
  serve(false);
  RawResponse ok = get("/v1/version", kShop);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"name":"Plomix.tray","version":"0.0.5"})");
  EXPECT_EQ(ok.header("cache-control"), "no-store");
  expect_cors(ok, kShop);

  // A trailing slash makes the origin unacceptable. The refusal comes before the handler, so it
  // has no cache-control header.
  RawResponse refused = get("/v1/version", "https://shop.example/");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.header("cache-control"), std::nullopt);
}

TEST_F(LocalApiTest, HttpLayerAnswersUnknownPathsAndMethodsWithCorsForAcceptedOrigins) {
  serve(false);
  struct Case {
    std::string method;
    std::string path;
    int status;
  };
  // Paths match exactly, including case and trailing slash: 404 for an unknown path, 405 for a
  // known path with another method.
  const Case cases[] = {
      {"POST", "/v1/print/", 404},    {"GET", "/v1/unknown", 404},
      {"GET", "/V1/health", 404},     {"GET", "/", 404},
      {"GET", "/v1/print", 405},      {"OPTIONS", "/v1/health", 405},
      {"DELETE", "/v1/version", 405}, {"PUT", "/v1/printers", 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    RawResponse accepted = send(testing::make_request(c.method, c.path, headers(kShop)));
    EXPECT_EQ(accepted.status, c.status);
    EXPECT_EQ(accepted.body, "");
    expect_cors(accepted, kShop);

    diagnostics::detail::reset_for_tests();
    // The literal origin "null" is refused yet gets the same routing status.
    RawResponse refused = send(testing::make_request(c.method, c.path, headers("null")));
    EXPECT_EQ(refused.status, c.status);
    EXPECT_FALSE(refused.has_cors());
    EXPECT_EQ(testing::journal_count("invalid origin"), 1u);  // only the layer saw it

    RawResponse without = send(testing::make_request(c.method, c.path, headers()));
    EXPECT_EQ(without.status, c.status);
    EXPECT_FALSE(without.has_cors());
  }
}

TEST_F(LocalApiTest, PreflightAnswersWithoutAskingForApproval) {
  serve(true);
  struct Case {
    std::optional<std::string> private_network;
    bool allowed;
  };
  // Only the exact value "true" earns the private-network header.
  const Case cases[] = {
      {"true", true}, {"TRUE", false}, {"True", false},
      {"yes", false}, {"", false},     {std::nullopt, false},
  };
  for (const std::string path : {"/v1/version", "/v1/printers", "/v1/print"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(path + " " + c.private_network.value_or("<none>"));
      Headers h = headers(kShop);
      h.emplace_back("Access-Control-Request-Method", "POST");
      if (c.private_network)
        h.emplace_back("Access-Control-Request-Private-Network", *c.private_network);
      RawResponse response = send(testing::make_request("OPTIONS", path, h));
      EXPECT_EQ(response.status, 204);
      EXPECT_EQ(response.body, "");
      expect_cors(response, kShop);
      EXPECT_EQ(response.header("access-control-allow-methods"), "GET, POST, OPTIONS");
      EXPECT_EQ(response.header("access-control-allow-headers"), "content-type");
      EXPECT_EQ(response.header("access-control-allow-private-network"),
                c.allowed ? std::optional<std::string>("true") : std::nullopt);
      EXPECT_EQ(response.header("access-control-max-age"), std::nullopt);
      EXPECT_EQ(response.header("access-control-allow-credentials"), std::nullopt);
    }
  }
  // Preflights never queue an approval, even when interactive.
  EXPECT_EQ(approvals->pending_origin(), std::nullopt);

  RawResponse without_origin = send(testing::make_request("OPTIONS", "/v1/print", headers()));
  EXPECT_EQ(without_origin.status, 204);
  EXPECT_FALSE(without_origin.has_cors());

  // An origin with an explicit default port is refused.
  RawResponse refused =
      send(testing::make_request("OPTIONS", "/v1/print", headers("https://a.example:443")));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"invalid origin"})");
  EXPECT_FALSE(refused.has_cors());
  EXPECT_EQ(refused.header("access-control-allow-methods"), std::nullopt);
}

TEST_F(LocalApiTest, BodyOverTheLimitIsRefusedFirst) {
  serve(false);
  // 33 MiB, one MiB over the 32 MiB limit the exact-limit test reads.
  const std::string body(33 * 1024 * 1024, 'x');
  struct Case {
    std::string origin;
    bool cors;
  };
  // Accepted and approved, refused by the origin check, and accepted but not approved: the
  // limit answers before either of the later checks.
  const Case cases[] = {{service(), true}, {"http://evil.example", false}, {kShop, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    diagnostics::detail::reset_for_tests();
    RawConnection connection(served->port());
    // Sent in the background because the server answers before taking the whole body.
    connection.send_in_background(
        testing::make_request("POST", "/v1/print", headers(c.origin), body));
    auto response = connection.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 413);
    EXPECT_EQ(response->body, kTooLarge);
    EXPECT_TRUE(response->header("content-type")->starts_with("text/plain"));
    EXPECT_EQ(response->has_cors(), c.cors);
    EXPECT_EQ(testing::journal_count(kTooLarge), 0u);  // not recorded
    EXPECT_EQ(testing::journal_count("origin was not approved"), 0u);
  }
}

TEST_F(LocalApiTest, UnknownPathsAndMethodsAreAnsweredBeforeTheBodyLimit) {
  serve(false);
  const std::string body(33 * 1024 * 1024, 'x');
  struct Case {
    std::string method;
    std::string target;
    int status;
  };
  const Case cases[] = {{"POST", "/v1/print/", 404},
                        {"POST", "/v1/unknown", 404},
                        {"GET", "/v1/print", 405},
                        {"OPTIONS", "/v1/health", 405}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    RawConnection connection(served->port());
    connection.send_in_background(testing::make_request(c.method, c.target, headers(kShop), body));
    auto response = connection.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, "");
    expect_cors(*response, kShop);
    // The body was not read, so the connection cannot carry another request.
    EXPECT_EQ(response->header("connection"), "close");
  }
}

TEST_F(LocalApiTest, ChunkedBodyOverTheLimitIsRefusedToo) {
  serve(false);
  RawConnection connection(served->port());
  std::string request = "POST /v1/print HTTP/1.1\r\nHost: " + served->host() +
                        "\r\nOrigin: " + service() + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk(1024 * 1024, 'x');
  for (int i = 0; i < 33; ++i)
    request += "100000\r\n" + chunk + "\r\n";
  request += "0\r\n\r\n";
  connection.send_in_background(request);
  auto response = connection.read_response(kUploadAnswer);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 413);
  EXPECT_EQ(response->body, kTooLarge);
  expect_cors(*response, service());
}

// The body is read only once the site may print: a site that is not approved is refused
// without it, whatever it holds.
TEST_F(LocalApiTest, BodyThatCannotBeReadIsABadRequest) {
  serve(false);
  struct Case {
    std::string origin;
    int status;
  };
  const Case cases[] = {{service(), 400}, {kShop, 403}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    RawConnection connection(served->port());
    connection.send("POST /v1/print HTTP/1.1\r\nHost: " + served->host() +
                    "\r\nOrigin: " + c.origin + "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
    auto response = connection.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    if (c.status == 400) {
      EXPECT_TRUE(response->body.starts_with("Failed to buffer the request body: "))
          << response->body;
      // The reason after the prefix must not be empty.
      EXPECT_GT(response->body.size(), std::string("Failed to buffer the request body: ").size());
    } else {
      EXPECT_EQ(response->body, R"({"error":"origin was not approved"})");
    }
    expect_cors(*response, c.origin);
  }
}

TEST_F(LocalApiTest, ChunkFramingThatNeverEndsIsABadRequest) {
  serve(false);
  // Lines of the chunked framing that are not body bytes, several MiB long without an end: the
  // server must give up on them instead of holding them all. From the service's own page, as
  // only an approved site's body is read.
  const std::string endless(4 * 1024 * 1024, 'a');
  struct Case {
    std::string name;
    std::string framing;
  };
  const Case cases[] = {
      {"chunk extension", "1;" + endless},
      {"trailer field", "1\r\nx\r\n0\r\nX-Trailer: " + endless},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(served->port());
    connection.send_in_background("POST /v1/print HTTP/1.1\r\nHost: " + served->host() +
                                  "\r\nOrigin: " + service() +
                                  "\r\nTransfer-Encoding: chunked\r\n\r\n" + c.framing);
    // The server must give up within 10 seconds rather than buffer all of it.
    auto response = connection.read_response(std::chrono::seconds(10));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
    EXPECT_TRUE(response->body.starts_with("Failed to buffer the request body: "))
        << response->body;
    expect_cors(*response, service());
  }
}

TEST_F(LocalApiTest, BodyOfExactlyTheLimitIsRead) {
  serve(false);
  // Getting "invalid print request" rather than 413 shows all 32 MiB were read and parsed.
  const std::string body(32 * 1024 * 1024, ' ');  // white space only: not a print order
  RawConnection connection(served->port());
  connection.send_in_background(
      testing::make_request("POST", "/v1/print", headers(service()), body));
  auto response = connection.read_response(kUploadAnswer);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 400);
  EXPECT_EQ(response->body, R"({"error":"invalid print request"})");
}

TEST_F(LocalApiTest, RoutesThatNeedASiteRefuseRequestsWithoutOrigin) {
  serve(true);
  RawResponse printers = get("/v1/printers");
  EXPECT_EQ(printers.status, 403);
  EXPECT_EQ(printers.body, R"({"error":"browser origin required"})");
  // An empty origin sends no Origin header.
  RawResponse print = post("/v1/print", "", print_body("x", "raw", "YQ==", "1"));
  EXPECT_EQ(print.status, 403);
  EXPECT_EQ(print.body, R"({"error":"browser origin required"})");
  EXPECT_FALSE(print.has_cors());
  // Nothing is queued even with interactive on.
  EXPECT_EQ(approvals->pending_origin(), std::nullopt);
}

TEST_F(LocalApiTest, HeadlessRefusesASiteThatIsNotApprovedAtOnce) {
  serve(false);
  auto started = std::chrono::steady_clock::now();
  RawResponse refused = get("/v1/printers", kShop);
  // Under five seconds means no approval wait took place.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"origin was not approved"})");
  expect_cors(refused, kShop);
  EXPECT_EQ(testing::journal_count("origin was not approved"), 1u);
  EXPECT_EQ(approvals->pending_origin(), std::nullopt);
}

TEST_F(LocalApiTest, ListsThePrintersForTheServiceOrigin) {
  // Taken before serve so the server lists it.
  RecordingPrinter printer = RecordingPrinter::take();
  serve(false);
  RawResponse listed = get("/v1/printers", service());
  EXPECT_EQ(listed.status, 200);
  EXPECT_TRUE(listed.body.starts_with(R"({"printers":[")")) << listed.body;
  EXPECT_NE(listed.body.find("\"" + printer.name() + "\""), std::string::npos) << listed.body;
  expect_cors(listed, service());
}

TEST_F(LocalApiTest, RevokedServiceOriginIsNoLongerApproved) {
  ASSERT_TRUE(approvals->revoke(service()));
  serve(false);
  EXPECT_EQ(get("/v1/printers", service()).body, R"({"error":"origin was not approved"})");
}

TEST_F(LocalApiTest, PrintsRawDataWithCopies) {
  RecordingPrinter printer = RecordingPrinter::take();
  serve(false);
  // The bytes 0x01 and 0xFF check that non-text bytes reach the printer unchanged.
  const std::string label =
      "^XA^FO50,50^FDplomix " + std::to_string(served->port()) + "^FS^XZ\r\n\x01\xFF";
  // Base64 with the white space that pages and encoders put in.
  std::string encoded = util::base64_encode(label);
  // Inserts JSON escapes for newline, CR, tab and form feed, plus a space, into the base64 text,
  // which the decoder must skip.
  encoded.insert(4, "\\n\\r\\t \\f");
  RawResponse printed =
      post("/v1/print", service(), print_body(printer.name(), "raw", encoded, "3"));
  EXPECT_EQ(printed.status, 200) << printed.body;
  EXPECT_EQ(printed.body, R"({"accepted":true})");
  expect_cors(printed, service());
  // Three copies yield three identical jobs.
  EXPECT_EQ(printer.settle(), (std::vector<std::string>{label, label, label}));
}

TEST_F(LocalApiTest, PrintsAPdf) {
  RecordingPrinter printer = RecordingPrinter::take();
  serve(false);
  const std::string pdf = testing::sample_pdf("local api " + std::to_string(served->port()));
  RawResponse printed = post("/v1/print", service(),
                             print_body(printer.name(), "pdf", util::base64_encode(pdf), "1"));
  EXPECT_EQ(printed.status, 200) << printed.body;
  EXPECT_EQ(printer.settle(), std::vector<std::string>{pdf});

  // The five bytes of the signature alone pass the check and go to the printer.
  RawResponse minimal = post("/v1/print", service(),
                             print_body(printer.name(), "pdf", util::base64_encode("%PDF-"), "1"));
  EXPECT_EQ(minimal.status, 200) << minimal.body;
}

TEST_F(LocalApiTest, PrintOrdersAreCheckedInOrder) {
  RecordingPrinter printer = RecordingPrinter::take();
  serve(false);
  const std::string p = printer.name();
  const std::string data = util::base64_encode("label");
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  // Each case fails at one stage, in this order: JSON shape (missing copies, duplicate keys,
  // format case, unknown format, copies out of the parsed range), then a copy count of 1..50 and a
  // non-empty printer, then strict base64, then empty data as 413, then the PDF signature, then
  // printer lookup with 503.
  const Case cases[] = {
      {"not json", 400, "invalid print request"},
      {R"({"printer":")" + p + R"(","format":"raw","data_base64":")" + data + R"("})", 400,
       "invalid print request"},
      {R"({"printer":")" + p + R"(","printer":")" + p + R"(","format":"raw","data_base64":")" +
           data + R"(","copies":1})",
       400, "invalid print request"},
      {print_body(p, "PDF", data, "1"), 400, "invalid print request"},
      {print_body(p, "zpl", data, "1"), 400, "invalid print request"},
      {print_body(p, "raw", data, "65536"), 400, "invalid print request"},
      {print_body(p, "raw", data, "-1"), 400, "invalid print request"},
      {print_body(p, "raw", data, "1.5"), 400, "invalid print request"},
      {print_body(p, "raw", data, "\"1\""), 400, "invalid print request"},
      {print_body(p, "raw", data, "0"), 400, "invalid printer or copy count"},
      {print_body(p, "raw", data, "51"), 400, "invalid printer or copy count"},
      {print_body("", "raw", data, "1"), 400, "invalid printer or copy count"},
      {print_body(p, "raw", "bGFiZWw", "1"), 400, "invalid base64 data"},   // no padding
      {print_body(p, "raw", "bGFiZWx=", "1"), 400, "invalid base64 data"},  // unused bits set
      {print_body(p, "raw", "bGFi*ZWw=", "1"), 400, "invalid base64 data"},
      {print_body(p, "raw", "bGFi\\u00a0ZWw=", "1"), 400, "invalid base64 data"},
      {print_body(p, "raw", "", "1"), 413, "invalid print size"},
      {print_body(p, "raw", " \\n\\t ", "1"), 413, "invalid print size"},
      {print_body(p, "pdf", util::base64_encode("hello"), "1"), 400, "invalid PDF"},
      {print_body(p, "pdf", util::base64_encode("%PDF"), "1"), 400, "invalid PDF"},
      {print_body("no such printer", "raw", data, "1"), 503, "printer is not installed"},
      {print_body("-" + p, "raw", data, "1"), 503, "invalid printer name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    diagnostics::detail::reset_for_tests();
    RawResponse response = post("/v1/print", service(), c.body);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, R"({"error":")" + c.message + R"("})");
    expect_cors(response, service());
    // Each failure is journaled exactly once.
    EXPECT_EQ(testing::journal_count(c.message), 1u);
  }
  // None of the orders printed.
  EXPECT_TRUE(printer.settle().empty());
}

TEST_F(LocalApiTest, DecodedDataOver16MiBIsRefusedAfterTheApproval) {
  serve(false);
  // 16 MiB + 1 = 16777217 bytes encode to 4 * 5592406 = 22369624 bytes, below the 32 MiB body
  // limit, so the decoded size check decides.
  const std::string data = util::base64_encode(std::string(16 * 1024 * 1024 + 1, 'x'));
  std::string body = print_body("any", "raw", data, "1");
  ASSERT_LT(body.size(), 32u * 1024 * 1024);
  RawConnection refused(served->port());
  refused.send_in_background(testing::make_request("POST", "/v1/print", headers(kShop), body));
  auto not_approved = refused.read_response(kUploadAnswer);
  ASSERT_TRUE(not_approved);
  // The approval is checked before the size of the data.
  EXPECT_EQ(not_approved->body, R"({"error":"origin was not approved"})");

  RawConnection approved(served->port());
  approved.send_in_background(testing::make_request("POST", "/v1/print", headers(service()), body));
  auto too_big = approved.read_response(kUploadAnswer);
  ASSERT_TRUE(too_big);
  EXPECT_EQ(too_big->status, 413);
  EXPECT_EQ(too_big->body, R"({"error":"invalid print size"})");
}

TEST_F(LocalApiTest, BrokenStoreLockIsAServerError) {
  serve(true);
  approvals->break_lock_for_tests();
  RawResponse response = get("/v1/printers", service());
  EXPECT_EQ(response.status, 500);
  // A broken store lock answers 500 with the store's own message.
  EXPECT_EQ(response.body, R"({"error":"Ошибка доступа к списку сайтов"})");
  EXPECT_EQ(testing::journal_count("Ошибка доступа к списку сайтов"), 1u);
}

// A request that waits for the user's decision, on a connection of its own.
struct WaitingRequest {
  // Sends at construction. Each answer reads the next response, so call it once per request sent.
  WaitingRequest(std::uint16_t port, const std::string& request) : connection(port) {
    connection.send(request);
  }
  RawResponse answer() {
    auto response = connection.read_response();
    EXPECT_TRUE(response);
    return response.value_or(RawResponse{});
  }
  RawConnection connection;
};

TEST_F(LocalApiTest, WaitingRequestsAreAnsweredByTheDecision) {
  RecordingPrinter printer = RecordingPrinter::take();
  serve(true);
  const std::string request = testing::make_request("GET", "/v1/printers", headers(kShop));

  // Two requests of one site wait together; other requests are served meanwhile.
  WaitingRequest first(served->port(), request);
  // Waiting for the count before sending the next request orders the two waits.
  ASSERT_TRUE(eventually([&] { return approvals->waiting_requests_for_tests(kShop) == 1; }));
  WaitingRequest second(served->port(), request);
  ASSERT_TRUE(eventually([&] { return approvals->waiting_requests_for_tests(kShop) == 2; }));
  EXPECT_EQ(approvals->pending_origin(), kShop);
  EXPECT_EQ(get("/v1/health", kShop).status, 200);
  EXPECT_EQ(get("/v1/printers", service()).status, 200);

  ASSERT_TRUE(approvals->decide(kShop, true));
  RawResponse a = first.answer();
  RawResponse b = second.answer();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(b.status, 200);
  expect_cors(a, kShop);
  EXPECT_EQ(approvals->pending_origin(), std::nullopt);
  // Approved for good, and written down.
  EXPECT_EQ(get("/v1/printers", kShop).status, 200);
  // An approval is written to the store file.
  EXPECT_NE(testing::read_file(dir / "print-origins.json").find(kShop), std::string::npos);
}

TEST_F(LocalApiTest, RefusalAnswersTheWaitingPrint) {
  RecordingPrinter printer = RecordingPrinter::take();
  serve(true);
  WaitingRequest waiting(served->port(),
                         testing::make_request("POST", "/v1/print", headers(kShop),
                                               print_body(printer.name(), "raw", "YQ==", "1")));
  ASSERT_TRUE(eventually([&] { return approvals->pending_origin() == kShop; }));
  ASSERT_TRUE(approvals->decide(kShop, false));
  RawResponse refused = waiting.answer();
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"origin was not approved"})");
  EXPECT_TRUE(printer.settle().empty());
  // Not remembered: the next request asks again.
  WaitingRequest again(served->port(),
                       testing::make_request("GET", "/v1/printers", headers(kShop)));
  // The refusal was not stored, so the origin is pending again.
  EXPECT_TRUE(eventually([&] { return approvals->pending_origin() == kShop; }));
}

TEST_F(LocalApiTest, AClientThatLeavesStopsWaiting) {
  serve(true);
  {
    WaitingRequest leaving(served->port(),
                           testing::make_request("GET", "/v1/printers", headers(kShop)));
    ASSERT_TRUE(eventually([&] { return approvals->pending_origin() == kShop; }));
  }
  EXPECT_TRUE(eventually([&] { return approvals->pending_origin() == std::nullopt; }));
}

TEST_F(LocalApiTest, AClientThatLeavesAWaitingPrintStopsWaiting) {
  RecordingPrinter printer = RecordingPrinter::take();
  serve(true);
  {
    // The body waits unread while the site waits; the connection's end behind it is what the
    // server sees.
    WaitingRequest leaving(served->port(),
                           testing::make_request("POST", "/v1/print", headers(kShop),
                                                 print_body(printer.name(), "raw", "YQ==", "1")));
    ASSERT_TRUE(eventually([&] { return approvals->pending_origin() == kShop; }));
  }
  // The store has forgotten the waiter.
  EXPECT_TRUE(eventually([&] { return approvals->pending_origin() == std::nullopt; }));
  // Deciding afterwards prints nothing: the request is gone.
  ASSERT_TRUE(approvals->decide(kShop, true));
  EXPECT_TRUE(printer.settle().empty());
}

TEST_F(LocalApiTest, RequestsPipelinedBehindAWaitingOneAreAnsweredInOrder) {
  RecordingPrinter printer = RecordingPrinter::take();
  serve(true);
  // What arrives while a request waits for the approval is kept for after its answer.
  WaitingRequest waiting(served->port(),
                         testing::make_request("POST", "/v1/print", headers(kShop),
                                               print_body(printer.name(), "raw", "YQ==", "1")) +
                             testing::make_request("GET", "/v1/version", headers(kShop)));
  ASSERT_TRUE(eventually([&] { return approvals->pending_origin() == kShop; }));
  // Arrives while the first request still waits.
  waiting.connection.send(testing::make_request("GET", "/v1/health", headers(kShop)));
  // Gives the third request time to reach the server before the decision.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(approvals->decide(kShop, true));
  RawResponse printed = waiting.answer();
  RawResponse version = waiting.answer();
  RawResponse health = waiting.answer();
  EXPECT_EQ(printed.body, R"({"accepted":true})");
  EXPECT_NE(version.body.find(R"("version")"), std::string::npos) << version.body;
  EXPECT_EQ(version.header("cache-control"), "no-store");
  EXPECT_NE(health.body.find(R"("marking_enabled")"), std::string::npos) << health.body;
  // Only the one print order reaches the printer.
  EXPECT_EQ(printer.settle(), std::vector<std::string>{"a"});
}

TEST_F(LocalApiTest, ManyWaitingRequestsDoNotHoldBackOthers) {
  serve(true);
  std::vector<std::unique_ptr<WaitingRequest>> waiting;
  // Forty distinct origins, each with one waiting request.
  for (int i = 0; i < 40; ++i) {
    std::string origin = "https://site" + std::to_string(i) + ".example";
    waiting.push_back(std::make_unique<WaitingRequest>(
        served->port(), testing::make_request("GET", "/v1/printers", headers(origin))));
  }
  // The first and last counted show all of them are queued.
  ASSERT_TRUE(eventually([&] {
    return approvals->waiting_requests_for_tests("https://site39.example") == 1 &&
           approvals->waiting_requests_for_tests("https://site0.example") == 1;
  }));
  // A slow client that never finishes its request holds nothing either.
  RawConnection slow(served->port());
  slow.send("GET /v1/health HTTP/1.1\r\nHost: ");
  // Answered while forty requests wait and one header is unfinished.
  EXPECT_EQ(get("/v1/version").status, 200);
  ASSERT_TRUE(approvals->decide("https://site7.example", false));
  // Only site 7's request is answered by its refusal.
  EXPECT_EQ(waiting[7]->answer().status, 403);
}

TEST_F(LocalApiTest, ApprovalWaitEndsWithoutAnAnswer) {
  // sender stays alive for the whole test.
  auto [sender, receiver] = runtime::watch_channel<Config>(Config{});
  AppState state{std::move(receiver), approvals, true, runtime.handle()};
  // No one decides, so the 100 ms wait ends in a refusal.
  auto refused = runtime.handle().block_on(
      require_domain_approval(state, kShop, std::chrono::milliseconds(100)));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status(), 403);
  EXPECT_EQ(refused->message(), "origin was not approved");
  // The gate dropped its receiving end: the store forgets the waiter.
  EXPECT_EQ(approvals->pending_origin(), std::nullopt);

  // An approved origin yields no refusal.
  EXPECT_EQ(runtime.handle().block_on(require_domain_approval(state, service())), std::nullopt);
}

}  // namespace
}  // namespace plomix::app
