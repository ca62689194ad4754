// The cabinet address checks, operation URLs, API routing and the service's records, without the
// network.

#include "cabinet/cabinet_session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/json.hpp"

namespace plomix::cabinet {
namespace {

// The service's https origin, built from the domain the build defines.
const std::string kOrigin = std::string("https://") + PLOMIX_SERVICE_DOMAIN;
// cabinet_root gives this one text for every address it refuses, whatever the reason.
const std::string kRejectedCabinet = "Plomix вернул недопустимый адрес сервера кабинета";

// A parse failure is reported as a test failure but returns an empty Url, so the remaining cases
// still run.
url::Url parsed(const std::string& text) {
  auto u = url::parse(text);
  EXPECT_TRUE(u.ok()) << text;
  return u.ok() ? *u : url::Url{};
}

platform::http::Client client() {
  auto made = platform::http::Client::create();
  EXPECT_TRUE(made.ok());
  return std::move(*made);
}

// Builds a session for token "tok" under the given root without touching the network. The owner
// defaults to client 3 and user 7.
CabinetSession session_under(const std::string& root,
                             std::optional<CabinetOwner> owner = CabinetOwner{3, 7}) {
  return CabinetSession(owner, "tok", parsed(root), client());
}

// The root's text, or the failure text.
std::string root_text(const std::string& auth_base, const std::string& cabinet) {
  auto root = cabinet_root(parsed(auth_base), cabinet);
  return root ? root->href() : root.error();
}

TEST(CabinetRoot, AcceptsOnlyTheAuthOriginWithARootOrSbPath) {
  const std::string o = kOrigin;
  // Cabinet addresses are checked against this base's scheme, host and port.
  const std::string auth = o + "/auth/jwt/";
  const std::string http_o = std::string("http://") + PLOMIX_SERVICE_DOMAIN;
  struct Case {
    std::string cabinet;
    std::string expected;
  };
  // Accepted addresses are the bare origin and "/sb" with two digits, as in sb01, sb10 and sb99,
  // with or without one trailing slash; the root always gains that slash, and http on the default
  // port becomes https. Refused are sb00, upper case, one or three digits, extra or empty
  // segments, any query or fragment even when empty, dot segments, percent escapes, a backslash,
  // user info, another host or port, and anything that is not an absolute http or https URL.
  const Case cases[] = {
      {o + "/sb01", o + "/sb01/"},
      {o + "/sb01/", o + "/sb01/"},
      {o + "/", o + "/"},
      {o, o + "/"},
      {o + "/sb99", o + "/sb99/"},
      {o + "/sb10", o + "/sb10/"},
      {http_o + "/sb01", o + "/sb01/"},
      {http_o + "/sb01/", o + "/sb01/"},
      {http_o + "/", o + "/"},
      {http_o + ":80/sb01", o + "/sb01/"},  // the default port is no port
      {o + ":443/sb07", o + "/sb07/"},
      {o + "/sb00", kRejectedCabinet},
      {o + "/SB01", kRejectedCabinet},
      {o + "/sb1", kRejectedCabinet},
      {o + "/sb001", kRejectedCabinet},
      {o + "/sbx1", kRejectedCabinet},
      {o + "/sb01/x", kRejectedCabinet},
      {o + "/sb01//", kRejectedCabinet},
      {o + "//sb01", kRejectedCabinet},
      {o + "/sb01?x=1", kRejectedCabinet},
      {o + "/sb01?", kRejectedCabinet},
      {o + "/sb01#", kRejectedCabinet},
      {o + "/sb01#top", kRejectedCabinet},
      {o + "/./sb01", kRejectedCabinet},
      {o + "/x/../sb01", kRejectedCabinet},
      {o + "/sb%301", kRejectedCabinet},
      {o + "/%73b01", kRejectedCabinet},
      {o + "\\sb01", kRejectedCabinet},
      {"https://user@" + std::string(PLOMIX_SERVICE_DOMAIN) + "/sb01", kRejectedCabinet},
      {"https://user:pw@" + std::string(PLOMIX_SERVICE_DOMAIN) + "/sb01", kRejectedCabinet},
      {"https://other.example/sb01", kRejectedCabinet},
      {"https://cab." + std::string(PLOMIX_SERVICE_DOMAIN) + "/sb01", kRejectedCabinet},
      {http_o + ":8080/sb01", kRejectedCabinet},
      {o + ":8443/sb01", kRejectedCabinet},
      {std::string(PLOMIX_SERVICE_DOMAIN) + "/sb01", kRejectedCabinet},
      {"/sb01", kRejectedCabinet},
      {"wss://" + std::string(PLOMIX_SERVICE_DOMAIN) + "/sb01", kRejectedCabinet},
      {"", kRejectedCabinet},
  };
  for (const auto& c : cases)
    EXPECT_EQ(root_text(auth, c.cabinet), c.expected) << c.cabinet;
}

TEST(CabinetRoot, ComparesPortsWithTheAuthBase) {
  const std::string o = kOrigin;
  // An explicit :443 equals the default port and disappears from the href.
  EXPECT_EQ(root_text(o + ":443/auth/jwt/", o + ":443/sb02"), o + "/sb02/");
  // A non-default port is accepted when the auth base has the same one, and it is kept in the
  // root.
  EXPECT_EQ(root_text(o + ":8443/auth/jwt/", o + ":8443/sb02"), o + ":8443/sb02/");
  // Leaving the port out means 443, which does not match the auth base's 8443.
  EXPECT_EQ(root_text(o + ":8443/auth/jwt/", o + "/sb02"), kRejectedCabinet);
  // http with an explicit port is never moved to https, so it never matches.
  EXPECT_EQ(root_text(o + ":8443/auth/jwt/",
                      std::string("http://") + PLOMIX_SERVICE_DOMAIN + ":8443/sb02"),
            kRejectedCabinet);
}

TEST(CabinetSessionTest, EndpointKeepsOperationsUnderTheRootsApi) {
  const std::string bad_path = "Недопустимый путь операции Plomix";
  struct Case {
    std::string root;
    std::string path;
    std::string expected;
  };
  const std::string o = kOrigin;
  // Paths are appended under the root's "api/": an empty path gives ".../api/", and an inner "//"
  // is kept. A leading slash, query, fragment, percent escape, colon, backslash, "." or ".."
  // segment, or a network path is refused with the bad-path text.
  const Case cases[] = {
      {o + "/sb07/", "desktop-events", o + "/sb07/api/desktop-events"},
      {o + "/sb07/", "", o + "/sb07/api/"},
      {o + "/sb07/", "a//b", o + "/sb07/api/a//b"},
      {o + "/sb07/", "print-gateway/heartbeat", o + "/sb07/api/print-gateway/heartbeat"},
      {o + "/", "desktop-events", o + "/api/desktop-events"},
      {o + "/sb07/", "/x", bad_path},
      {o + "/sb07/", "x?y=1", bad_path},
      {o + "/sb07/", "x#y", bad_path},
      {o + "/sb07/", "x%2Fy", bad_path},
      {o + "/sb07/", "c:x", bad_path},
      {o + "/sb07/", "a\\b", bad_path},
      {o + "/sb07/", "a/../b", bad_path},
      {o + "/sb07/", "..", bad_path},
      {o + "/sb07/", ".", bad_path},
      {o + "/sb07/", "a/.", bad_path},
      {o + "/sb07/", "//other.example/x", bad_path},
      // The URL parser drops tabs, which would make ".." of ".\t."; it still stays under api/.
      {o + "/sb07/", ".\t./.\t./x", "Неверный адрес операции Plomix"},
  };
  for (const auto& c : cases) {
    // Each case builds a fresh session; endpoint() combines only the root and the path.
    auto target = session_under(c.root).endpoint(c.path);
    EXPECT_EQ(target ? target->href() : target.error(), c.expected) << c.path;
  }
}

TEST(CabinetSessionTest, GetAndPostCarryTheTokenOnlyToTheCabinetOrigin) {
  auto session = session_under(kOrigin + "/sb07/");
  // Both methods go through the same path checks, so their URLs stay under "/sb07/api/", and each
  // built request carries "JWT tok" in Authorization.
  for (const auto& [method, prepared] : {std::pair{"GET", session.get("desktop-events")},
                                         std::pair{"POST", session.post("print-gateway/claim")}}) {
    ASSERT_TRUE(prepared.ok()) << method;
    auto request = prepared->build();
    ASSERT_TRUE(request.ok());
    EXPECT_EQ(request->method, method);
    EXPECT_TRUE(request->url.starts_with(kOrigin + "/sb07/api/")) << request->url;
    EXPECT_NE(std::find(request->headers.begin(), request->headers.end(),
                        platform::http::Header{"Authorization", "JWT tok"}),
              request->headers.end());
  }
  // get() refuses a bad path with endpoint()'s own text, before any request is prepared.
  auto refused = session.get("x?y");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Недопустимый путь операции Plomix");

  // authorised_request will not attach the token for another host, for http on the same host, or
  // for another port.
  EXPECT_FALSE(detail::authorised_request(session.http(), "GET", parsed("https://other.example/x"),
                                          session.base(), "tok"));
  EXPECT_FALSE(detail::authorised_request(
      session.http(), "GET", parsed(std::string("http://") + PLOMIX_SERVICE_DOMAIN + "/x"),
      session.base(), "tok"));
  EXPECT_FALSE(detail::authorised_request(session.http(), "GET", parsed(kOrigin + ":8443/x"),
                                          session.base(), "tok"));
  // Any path on the cabinet's origin is accepted; it need not lie under the "/sb07/" root.
  EXPECT_TRUE(detail::authorised_request(session.http(), "GET", parsed(kOrigin + "/other/path"),
                                         session.base(), "tok"));
}

TEST(CabinetSessionTest, RouteApiBaseMovesTheConfiguredBaseUnderTheRoot) {
  const std::string o = kOrigin;
  const std::string elsewhere = "Адрес API должен совпадать с адресом авторизации Plomix";
  struct Case {
    std::string root;
    std::string api_base;
    std::string expected_path;
    std::string expected;
  };
  // The configured base must equal the origin plus expected_path exactly, with :443 allowed, and
  // is then moved under the root. Root ".../sb07/" with ".../api/client/" gives
  // ".../sb07/api/client/", and root "/" leaves the base in place. A missing trailing slash, any
  // query or fragment, user info, another host, http, or a path other than expected_path gives the
  // mismatch text. A base that does not parse as a URL gives the invalid-address text.
  const Case cases[] = {
      {o + "/sb07/", o + "/api/client/", "/api/client/", o + "/sb07/api/client/"},
      {o + "/sb07/", o + "/api/", "/api/", o + "/sb07/api/"},
      {o + "/", o + "/api/client/", "/api/client/", o + "/api/client/"},
      {o + "/sb07/", o + ":443/api/client/", "/api/client/", o + "/sb07/api/client/"},
      {o + "/sb07/", o + "/api/client", "/api/client/", elsewhere},
      {o + "/sb07/", o + "/api/client/?x=1", "/api/client/", elsewhere},
      {o + "/sb07/", o + "/api/client/?", "/api/client/", elsewhere},
      {o + "/sb07/", o + "/api/client/#", "/api/client/", elsewhere},
      {o + "/sb07/", "https://u:p@" + std::string(PLOMIX_SERVICE_DOMAIN) + "/api/client/",
       "/api/client/", elsewhere},
      {o + "/sb07/", "https://other.example/api/client/", "/api/client/", elsewhere},
      {o + "/sb07/", "https://api." + std::string(PLOMIX_SERVICE_DOMAIN) + "/api/client/",
       "/api/client/", elsewhere},
      {o + "/sb07/", std::string("http://") + PLOMIX_SERVICE_DOMAIN + "/api/client/",
       "/api/client/", elsewhere},
      {o + "/sb07/", o + "/api/", "/api/client/", elsewhere},
      {o + "/sb07/", "api/client/", "/api/client/", "Неверный адрес API Plomix"},
      {o + "/sb07/", "https://", "/api/client/", "Неверный адрес API Plomix"},
  };
  for (const auto& c : cases) {
    // expected_path is the path the base is required to have, with both a leading and a trailing
    // slash.
    auto routed = session_under(c.root).route_api_base(c.api_base, c.expected_path);
    EXPECT_EQ(routed ? *routed : routed.error(), c.expected) << c.api_base;
  }
}

TEST(CabinetSessionTest, IdentityNeedsBothIdsNonZero) {
  const std::string no_owner = "Plomix не вернул владельца кабинета";
  struct Case {
    std::optional<CabinetOwner> owner;
    bool ok;
  };
  // Owner fields are client, then user. A zero in either, or no owner at all, fails identity()
  // with one text.
  const Case cases[] = {
      {CabinetOwner{3, 7}, true},  {CabinetOwner{0, 7}, false}, {CabinetOwner{3, 0}, false},
      {CabinetOwner{0, 0}, false}, {std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto identity = session_under(kOrigin + "/sb07/", c.owner).identity();
    ASSERT_EQ(identity.ok(), c.ok);
    if (c.ok)
      EXPECT_EQ(*identity, *c.owner);
    else
      EXPECT_EQ(identity.error(), no_owner);
  }
}

TEST(CabinetRecords, NullOnlyStandsForAbsentOptionalMembers) {
  struct Case {
    std::string text;
    bool readable;
  };
  const std::string tail = R"(}})";
  // Null is accepted where a member is optional: the ids, the organisation list, host, and every
  // entry field except id and deleted, as well as the organisation's names and inn. Refused are:
  // no client or a null client, a negative or string id, a host without a usable name, an entry id
  // that is missing, null, fractional or negative, deleted as null or a string, a flag given as a
  // number, an inn given as a number, and an organisation list given as an object. Unknown
  // members, even nested ones, are ignored.
  const Case cases[] = {
      {R"({"client":{}})", true},
      {R"({"userId":null,"client":{"clientId":null,"clientOrganizations":null,"host":null}})",
       true},
      {R"({"userId":1,"client":{"clientId":2,"host":{"name":"x"},"other":[1,{}]},"x":1})", true},
      {R"({"client":{"clientOrganizations":[{"id":1}]}})", true},
      {R"({"client":{"clientOrganizations":[{"id":1,"organization":null,"certHash":null,)"
       R"("omsConnection":null,"tokenCreatedDate":null,"suzTokenDate":null,)"
       R"("hasSuzClientToken":null}]}})",
       true},
      {R"({"client":{"clientOrganizations":[{"id":1,"organization":{"name":null,)"
       R"("shortName":null,"inn":null}}]}})",
       true},
      {R"({})", false},
      {R"({"client":null})", false},
      {R"({"userId":-1,"client":{}})", false},
      {R"({"userId":"1","client":{}})", false},
      {R"({"client":{"host":{}}})", false},
      {R"({"client":{"host":{"name":null}}})", false},
      {R"({"client":{"clientOrganizations":[{}]}})", false},
      {R"({"client":{"clientOrganizations":[{"id":null}]}})", false},
      {R"({"client":{"clientOrganizations":[{"id":1.5}]}})", false},
      {R"({"client":{"clientOrganizations":[{"id":-2}]}})", false},
      {R"({"client":{"clientOrganizations":[{"id":1,"deleted":null}]}})", false},
      {R"({"client":{"clientOrganizations":[{"id":1,"deleted":"false"}]}})", false},
      {R"({"client":{"clientOrganizations":[{"id":1,"hasSuzClientToken":1}]}})", false},
      {R"({"client":{"clientOrganizations":[{"id":1,"organization":{"inn":7}}]}})", false},
      {R"({"client":{"clientOrganizations":{}}})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json::parse<ApplicationUser>(c.text).ok(), c.readable) << c.text;

  // Each camelCase member fills its snake_case field, and the dates stay exactly the text given,
  // offset included.
  auto full = json::parse<AvailableOrganization>(
      R"({"id":5,"organization":{"name":"N","shortName":"S","inn":"7701"},"certHash":"AB",)"
      R"("omsConnection":"oms","tokenCreatedDate":"2024-01-02T03:04:05Z",)"
      R"("suzTokenDate":"2024-02-03T04:05:06+03:00","hasSuzClientToken":true,"deleted":true})");
  ASSERT_TRUE(full.ok()) << full.error();
  AvailableOrganization expected;
  expected.id = 5;
  expected.organization = OrganizationDetails{"N", "S", "7701"};
  expected.cert_hash = "AB";
  expected.oms_connection = "oms";
  expected.token_created_date = "2024-01-02T03:04:05Z";
  expected.suz_token_date = "2024-02-03T04:05:06+03:00";
  expected.has_suz_client_token = true;
  expected.deleted = true;
  EXPECT_EQ(*full, expected);
  // deleted is false when the member is absent.
  EXPECT_FALSE(json::parse<AvailableOrganization>(R"({"id":1})")->deleted);
}

TEST(AvailableOrganizationTest, LabelNamesTheOrganisationAndItsInn) {
  using D = OrganizationDetails;
  struct Case {
    std::optional<D> details;
    std::string label;
  };
  // With no details, the label is the generic word. A short name is used as is, spaces kept,
  // unless it is blank (a tab and a no-break space count as blank); then the full name is used,
  // then the generic word. " · ИНН " and the inn follow only when the inn is non-empty, and the
  // inn is also unchanged, as " 77 " shows.
  const Case cases[] = {
      {std::nullopt, "Организация"},
      {D{"ООО Ромашка", "  Ромашка ", "7701234567"}, "  Ромашка  · ИНН 7701234567"},
      {D{"ООО Ромашка", "Ромашка", std::nullopt}, "Ромашка"},
      {D{"ООО Ромашка", " \t\u00a0", "7701"}, "ООО Ромашка · ИНН 7701"},
      {D{" ООО Ромашка", std::nullopt, "7701"}, " ООО Ромашка · ИНН 7701"},
      {D{"  ", "", "7701"}, "Организация · ИНН 7701"},
      {D{std::nullopt, std::nullopt, "7701"}, "Организация · ИНН 7701"},
      {D{std::nullopt, std::nullopt, std::nullopt}, "Организация"},
      {D{"Имя", std::nullopt, ""}, "Имя"},
      {D{"Имя", std::nullopt, " 77 "}, "Имя · ИНН  77 "},
  };
  for (const auto& c : cases) {
    AvailableOrganization o;
    // Only the details vary; the fixed id never appears in the labels.
    o.id = 1;
    o.organization = c.details;
    EXPECT_EQ(o.label(), c.label);
  }
}

}  // namespace
}  // namespace plomix::cabinet
