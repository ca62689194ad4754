// Which Host and Origin headers the local API accepts, and the CORS headers it adds.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "diagnostics/diagnostics.hpp"
#include "security/origin.hpp"
#include "support/served_router.hpp"
#include "util/ascii.hpp"

namespace plomix::security {
namespace {

using local_server::Header;
using local_server::Response;

// One row of a table test. A nullopt header is left out of the request. On acceptance expected
// holds the returned origin text; on rejection it holds the error message.
struct Case {
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::string expected;  // the accepted origin text, or the error message
  bool accepted;
};

// Adds Host before Origin, each only when set. An empty string is still sent as a header, which is
// not the same as nullopt.
std::vector<Header> headers_of(const Case& c) {
  std::vector<Header> headers;
  if (c.host)
    headers.push_back({"Host", *c.host});
  if (c.origin)
    headers.push_back({"Origin", *c.origin});
  return headers;
}

// Each case starts from reset diagnostics, so the error counts below see only what this case
// produced.
void expect_case(const Case& c) {
  SCOPED_TRACE("host " + c.host.value_or("<none>") + ", origin " + c.origin.value_or("<none>"));
  diagnostics::detail::reset_for_tests();
  auto checked = check_browser_origin(headers_of(c));
  // ASSERT ends the case before value() or error() is read from the wrong side of the result.
  ASSERT_EQ(checked.ok(), c.accepted);
  if (c.accepted) {
    EXPECT_EQ(checked.value(), c.expected);
    EXPECT_TRUE(diagnostics::recent_errors().empty());
  } else {
    // Every rejection is a 403 whose message is journaled exactly once and appears as the only
    // recent error.
    EXPECT_EQ(checked.error().status(), 403);
    EXPECT_EQ(checked.error().message(), c.expected);
    EXPECT_EQ(testing::journal_count(c.expected), 1u);  // recorded once, when made
    EXPECT_EQ(diagnostics::recent_errors().size(), 1u);
  }
}

TEST(CheckBrowserOrigin, HostMustBeLoopbackWithAPort) {
  const std::string ok = "https://shop.example";
  const Case cases[] = {
      {"127.0.0.1:17777", ok, ok, true},
      {"localhost:17777", ok, ok, true},
      {"localhost:+17777", ok, ok, true},
      {"localhost:017777", ok, ok, true},  // the exact port is the Host layer's business
      {"localhost:1", ok, ok, true},
      {"localhost:65535", ok, ok, true},
      {"localhost", ok, "invalid local host", false},
      {"localhost:", ok, "invalid local host", false},
      {"localhost:+", ok, "invalid local host", false},
      {"localhost:-1", ok, "invalid local host", false},
      {"localhost:0", ok, "invalid local host", false},
      {"localhost:65536", ok, "invalid local host", false},
      {"localhost:99999999999999999999", ok, "invalid local host", false},
      {"localhost:17a", ok, "invalid local host", false},
      {"localhost: 17777", ok, "invalid local host", false},
      {"LOCALHOST:17777", ok, "invalid local host", false},
      {"127.0.0.2:17777", ok, "invalid local host", false},
      {"[::1]:17777", ok, "invalid local host", false},
      {"shop.example:17777", ok, "invalid local host", false},
      {"localhost\xC2\xA0:17777", ok, "invalid local host", false},
      {std::nullopt, ok, "invalid local host", false},
      {"", std::nullopt, "invalid local host", false},
  };
  // The Origin is valid in every row, so each rejection comes from Host alone.
  for (const Case& c : cases)
    expect_case(c);
}

TEST(CheckBrowserOrigin, OriginMustBeAnExactSerialisation) {
  const std::string host = "127.0.0.1:17777";
  const Case cases[] = {
      {host, std::nullopt, "", true},
      {host, "", "", true},
      {host, "https://\xD0\xBF.example", "", true},  // bytes outside ASCII: no usable origin
      {host, "https://shop.example\x01", "", true},
      {host, "https://shop.example", "https://shop.example", true},
      {host, "https://shop.example:8443", "https://shop.example:8443", true},
      {host, "https://xn--e1afmkfd.xn--p1ai", "https://xn--e1afmkfd.xn--p1ai", true},
      {host, "https://192.168.1.5", "https://192.168.1.5", true},
      {host, "http://localhost", "http://localhost", true},
      {host, "http://localhost:3000", "http://localhost:3000", true},
      {host, "http://127.0.0.1", "http://127.0.0.1", true},
      {host, "http://127.0.0.1:8080", "http://127.0.0.1:8080", true},
      {host, "http://shop.example", "invalid origin", false},
      {host, "http://LOCALHOST", "invalid origin", false},
      {host, "https://Shop.example", "invalid origin", false},
      {host, "https://shop.example/", "invalid origin", false},
      {host, "https://shop.example:443", "invalid origin", false},
      {host, "http://localhost:80", "invalid origin", false},
      {host, "https://shop.example/path", "invalid origin", false},
      {host, "https://user@shop.example", "invalid origin", false},
      {host, "https://shop.example?q", "invalid origin", false},
      {host, "https://shop.example#f", "invalid origin", false},
      {host, "http://[::1]:3000", "invalid origin", false},
      {host, "ws://localhost", "invalid origin", false},
      {host, "file://", "invalid origin", false},
      {host, "null", "invalid origin", false},
      {host, "shop.example", "invalid origin", false},
      {host, " https://shop.example", "invalid origin", false},
  };
  for (const Case& c : cases)
    expect_case(c);
}

// Header names match case-insensitively and only the first of each name counts. On its own, the
// later "bad" Host or "null" Origin would be rejected; here neither changes the result.
TEST(CheckBrowserOrigin, FirstHeaderOfEachNameCounts) {
  diagnostics::detail::reset_for_tests();
  auto checked = check_browser_origin({{"host", "localhost:1"},
                                       {"ORIGIN", "https://a.example"},
                                       {"Host", "bad"},
                                       {"Origin", "null"}});
  ASSERT_TRUE(checked.ok());
  EXPECT_EQ(checked.value(), "https://a.example");
}

TEST(CorsResponse, SetsBothHeadersForAUsableOrigin) {
  // The base already holds a Vary and a wildcard allow-origin, to show that cors_response
  // overwrites both.
  Response base = Response::json(200, "{}");
  base.set_header("Vary", "Accept");
  base.set_header("Access-Control-Allow-Origin", "*");

  Response with = cors_response(base, "https://shop.example");
  EXPECT_EQ(*with.header("access-control-allow-origin"), "https://shop.example");
  EXPECT_EQ(*with.header("vary"), "Origin");
  // Counts Vary headers in any letter case, since a lookup by name cannot tell a replaced header
  // from an added second one.
  std::size_t vary_count = 0;
  for (const Header& h : with.headers)
    vary_count += util::equals_ignoring_ascii_case(h.name, "vary") ? 1 : 0;
  EXPECT_EQ(vary_count, 1u);  // replaced, not added

  // Empty text, and text with the control bytes 0x01, 0x7F or a newline, get neither header.
  for (std::string unusable :
       {std::string(), std::string("https://a\x01"), std::string("x\x7F"), std::string("a\nb")}) {
    Response unchanged = cors_response(Response::json(200, "{}"), unusable);
    EXPECT_EQ(unchanged.header("access-control-allow-origin"), nullptr);
    EXPECT_EQ(unchanged.header("vary"), nullptr);
  }
  // A tab, unlike the other control bytes, passes into the header unchanged.
  Response tab = cors_response(Response::json(200, "{}"), "a\tb");
  EXPECT_EQ(*tab.header("access-control-allow-origin"), "a\tb");
}

}  // namespace
}  // namespace plomix::security
