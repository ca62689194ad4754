// The request and answer types that the layers share.

#include <gtest/gtest.h>

#include "local_server/http.hpp"

namespace plomix::local_server {
namespace {

// The path is the target up to '?'. An absolute target loses its scheme and authority, an
// authority alone gives "/", and "*" stays as it is.
TEST(RequestPath, IsTheTargetBeforeTheQuery) {
  struct Case {
    std::string target;
    std::string path;
  };
  const Case cases[] = {
      {"/v1/health", "/v1/health"},    {"/v1/health?x=1", "/v1/health"},
      {"/v1/health/?", "/v1/health/"}, {"http://127.0.0.1:17777/v1/print?q", "/v1/print"},
      {"http://127.0.0.1:17777", "/"}, {"*", "*"},
  };
  for (const Case& c : cases) {
    Request request;
    request.target = c.target;
    EXPECT_EQ(request.path(), c.path) << c.target;
  }
}

// Names compare without case. set_header("vary") drops both Vary entries and keeps one, so three
// entries become two, with "x" still first.
TEST(Headers, NamesCompareWithoutCaseAndSetReplacesEveryValue) {
  Response response;
  response.headers = {{"Vary", "a"}, {"x", "1"}, {"VARY", "b"}};
  response.set_header("vary", "Origin");
  ASSERT_EQ(response.headers.size(), 2u);
  EXPECT_EQ(*response.header("VaRy"), "Origin");
  // find_header returns a pointer into the headers vector itself, and a missing name gives
  // nullptr.
  EXPECT_EQ(find_header(response.headers, "X"), &response.headers[0].value);
  EXPECT_EQ(response.header("missing"), nullptr);
}

// Tab, space and printable ASCII pass through unchanged; a UTF-8 byte, a control byte or a null
// pointer gives "".
TEST(Headers, VisibleAsciiOrEmpty) {
  const std::string visible = "localhost:1\t~ ";
  const std::string outside = "caf\xC3\xA9";
  const std::string control = "a\x01";
  EXPECT_EQ(visible_ascii_or_empty(&visible), visible);
  EXPECT_EQ(visible_ascii_or_empty(&outside), "");
  EXPECT_EQ(visible_ascii_or_empty(&control), "");
  EXPECT_EQ(visible_ascii_or_empty(nullptr), "");
}

}  // namespace
}  // namespace plomix::local_server
