// Cabinet sessions and the account's organisations from the fake service, over real HTTPS with
// the session in the real Secret Service.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/auth_manager.hpp"
#include "support/manager_fixture.hpp"

namespace plomix::cabinet {
namespace {

using testing::Answer;
using testing::HostMode;

// Session expiries are given relative to the fixture's fixed clock. kNow + 3600 leaves the access
// token an hour, while kNow + 10 in ADueTokenIsRefreshedFirst is near enough that cabinet()
// refreshes first.
constexpr std::uint64_t kNow = testing::FIXED_NOW;
// These are the journal sources that journal() reads back; the tests check that each failure lands
// under exactly one of them.
const std::string kCabinetSource = "Сервер кабинета";
const std::string kOrganizationsSource = "Организации";

// Runs the manager against the fake service. Every test that is not skipped starts with a stored
// session whose access token is "tok".
class CabinetAccessTest : public testing::ManagerOnFakeService {
 protected:
  void SetUp() override {
    ManagerOnFakeService::SetUp();
    // A skipped base set-up returns before store(), so the session is only written when the fake
    // service is in place.
    if (IsSkipped())
      return;
    // The two times are expiries after kNow. The first belongs to "tok", as the due-token test
    // shows by moving only it.
    store({"tok", "ref", kNow + 3600, kNow + 86400});
  }

  // Builds a current-user body: with the defaults, user_answer("H") gives
  // {"userId":7,"client":{"clientId":3,"host":{"name":"H"}}}. Both id arguments are spliced in
  // front of the next member, so they must end in a comma, and "" leaves the member out.
  std::string user_answer(const std::string& host_name, const std::string& ids = R"("userId":7,)",
                          const std::string& client_ids = R"("clientId":3,)") const {
    return "{" + ids + R"("client":{)" + client_ids + R"("host":{"name":")" + host_name + R"("}}})";
  }

  // The outcome of cabinet(): the root's text, or the failure.
  std::string cabinet_text() {
    // Folding success and failure into one string lets a case table compare either outcome with a
    // single EXPECT_EQ.
    auto session = block_on(manager_->cabinet());
    return session ? session->base().href() : session.error();
  }

  // The ids of organisations(), or the failure.
  std::string organization_ids() {
    auto list = block_on(manager_->organizations());
    if (!list)
      return list.error();
    // Ids are joined with commas and repeats are kept, so "10,10,20,30" shows a duplicate. An
    // empty list gives "", which is what the absent, null and empty cases expect.
    std::string out;
    for (const auto& o : *list)
      out += (out.empty() ? "" : ",") + std::to_string(o.id);
    return out;
  }
};

TEST_F(CabinetAccessTest, EachCallLoadsTheSessionAndAsksForTheCurrentUser) {
  const std::string o = service_.origin();
  service_.set_route("GET", "/auth/user", Answer::json(200, user_answer(o + "/sb07")));

  auto first = block_on(manager_->cabinet());
  ASSERT_TRUE(first.ok()) << first.error();
  // The root comes back with a trailing slash, here added to "/sb07".
  EXPECT_EQ(first->base().href(), o + "/sb07/");
  EXPECT_EQ(first->token(), "tok");
  // CabinetOwner takes the client id first, then the user id: clientId 3 and userId 7 give {3, 7}.
  EXPECT_EQ(first->owner(), (CabinetOwner{3, 7}));
  EXPECT_EQ(*first->identity(), (CabinetOwner{3, 7}));

  // Nothing is cached: a new token and a new cabinet are seen at once.
  store({"tok2", "ref", kNow + 3600, kNow + 86400});
  // This host already ends in a slash and comes back unchanged; the second root is read from the
  // new answer.
  service_.set_route("GET", "/auth/user", Answer::json(200, user_answer(o + "/sb08/")));
  auto second = block_on(manager_->cabinet());
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->base().href(), o + "/sb08/");

  auto asked = requests_to("/auth/user");
  // There are exactly two user requests, one per cabinet() call, each carrying the token stored at
  // that moment behind the "JWT " prefix.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].method, "GET");
  EXPECT_EQ(asked[0].header("Authorization"), "JWT tok");
  EXPECT_EQ(asked[1].header("Authorization"), "JWT tok2");
  // Two requests in total means neither call refreshed the token or fetched anything else.
  EXPECT_EQ(service_.requests().size(), 2u);
  EXPECT_TRUE(journal(kCabinetSource).empty());
}

TEST_F(CabinetAccessTest, ADueTokenIsRefreshedFirst) {
  // Only the access expiry moves, to ten seconds after kNow.
  store({"old", "ref", kNow + 10, kNow + 86400});
  service_.set_route("POST", "/auth/jwt/refresh", testing::token_answer("fresh", "ref2"));
  service_.set_route("GET", "/auth/user", Answer::json(200, user_answer(service_.origin() + "/")));
  EXPECT_EQ(cabinet_text(), service_.origin() + "/");
  auto asked = requests_to("/auth/user");
  ASSERT_EQ(asked.size(), 1u);
  // The user request already carries the refreshed token, so the refresh happened before it.
  EXPECT_EQ(asked[0].header("Authorization"), "JWT fresh");
}

TEST_F(CabinetAccessTest, EveryFailureIsRecordedUnderTheCabinetServer) {
  const std::string o = service_.origin();
  // Transport and format failures are prefixed with the full URL that was asked.
  const std::string label = o + "/auth/user";
  const std::string rejected = "Plomix вернул недопустимый адрес сервера кабинета";
  struct Case {
    std::string name;
    Answer answer;
    std::string text;
  };
  // A missing or null host gives one text. A host on another origin, a subdomain or an sb00 path
  // gives the rejected-address text. A body that does not fit the records, such as an organisation
  // without an id or HTML, gives the URL, the HTTP status and the format message, and a 401 adds
  // the service's error code.
  const Case cases[] = {
      {"no host", Answer::json(200, R"({"userId":7,"client":{"clientId":3}})"),
       "Plomix не вернул сервер кабинета"},
      {"null host", Answer::json(200, R"({"client":{"host":null}})"),
       "Plomix не вернул сервер кабинета"},
      {"other origin", Answer::json(200, user_answer("https://other.example/sb07")), rejected},
      {"subdomain", Answer::json(200, user_answer("https://cab." + service_.domain() + "/sb07")),
       rejected},
      {"bad path", Answer::json(200, user_answer(o + "/sb00")), rejected},
      {"organisation without id",
       Answer::json(200, R"({"client":{"clientOrganizations":[{"deleted":false}],)"
                         R"("host":{"name":")" +
                             o + R"("}}})"),
       label + ": HTTP 200 OK, неверный формат ответа"},
      {"not json", Answer::text(200, "<html/>"), label + ": HTTP 200 OK, неверный формат ответа"},
      {"401", Answer::json(401, R"({"error":"error_token_invalid"})"),
       label + ": HTTP 401 Unauthorized, error_token_invalid"},
  };
  for (const auto& c : cases) {
    // Clearing the journal for each case makes it hold only that case's entry.
    diagnostics::detail::reset_for_tests();
    service_.set_route("GET", "/auth/user", c.answer);
    EXPECT_EQ(cabinet_text(), c.text) << c.name;
    // The journal entry is the same text the call returned, recorded exactly once.
    EXPECT_EQ(journal(kCabinetSource), std::vector<std::string>{c.text}) << c.name;
  }
  // The token went to the service's own host only, never to a host the answer named.
  for (const auto& tunnel : service_.proxy_connects())
    EXPECT_EQ(tunnel.target, service_.domain() + ":443");
}

TEST_F(CabinetAccessTest, NobodyLoggedInIsRecordedOnEveryCall) {
  // Removes the stored session from the credential store, leaving nobody logged in.
  auto entry = platform::CredentialEntry::open(service_name_, "jwt-session");
  ASSERT_TRUE(entry.ok());
  // Any status but Failed is accepted, so the test works whether or not an entry was there.
  ASSERT_NE(entry->remove().status, platform::CredentialStatus::Failed);
  // Both calls fail and both are recorded; a repeated message is not suppressed.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(cabinet_text(), "Войдите в Plomix через окно настроек");
  EXPECT_EQ(journal(kCabinetSource),
            std::vector<std::string>(2, "Войдите в Plomix через окно настроек"));
  // Without a session, no request reaches the service.
  EXPECT_TRUE(requests_to("/auth/user").empty());
}

TEST_F(CabinetAccessTest, AZeroClientIdFailsOnlyTheIdentity) {
  service_.set_route("GET", "/auth/user",
                     Answer::json(200, user_answer(service_.origin() + "/sb07", R"("userId":7,)",
                                                   R"("clientId":0,)")));
  auto session = block_on(manager_->cabinet());
  ASSERT_TRUE(session.ok()) << session.error();
  // A zero client id still yields an owner; only identity() refuses it.
  EXPECT_EQ(session->owner(), (CabinetOwner{0, 7}));
  auto identity = session->identity();
  ASSERT_FALSE(identity.ok());
  EXPECT_EQ(identity.error(), "Plomix не вернул владельца кабинета");

  // An empty ids argument drops userId from the body altogether.
  service_.set_route("GET", "/auth/user",
                     Answer::json(200, user_answer(service_.origin() + "/sb07", "")));
  session = block_on(manager_->cabinet());
  ASSERT_TRUE(session.ok()) << session.error();
  // With userId absent there is no owner at all, unlike the zero case above.
  EXPECT_EQ(session->owner(), std::nullopt);
}

TEST_F(CabinetAccessTest, OrganisationsAreFilteredAndOrderedById) {
  const std::string o = service_.origin();
  service_.set_route("GET", "/auth/user", Answer::json(200, user_answer(o + "/sb07")));
  // The organisations endpoint sits under the cabinet root taken from the user answer, here
  // "/sb07/".
  const std::string path = "/sb07/api/knowledge/getApplicationData";
  // An entry is kept only when it has an organization member, and any object counts, even the {}
  // used below.
  const std::string org = R"("organization":{"name":"N"})";
  struct Case {
    std::string name;
    std::string client;  // the members of "client"
    std::string ids;     // the ids that come out, or the failure
  };
  const std::string label = o + path;
  // In "left out", id 0, an entry without organization, one with organization null and a deleted
  // one are dropped, leaving 8 and 9, since deleted false is kept. A null deleted or a null id
  // fails the whole answer. "stable order" sorts 30, 10, 20, 10 into 10,10,20,30.
  const Case cases[] = {
      {"absent", R"("clientId":3)", ""},
      {"null", R"("clientOrganizations":null)", ""},
      {"empty", R"("clientOrganizations":[])", ""},
      {"stable order",
       R"("clientOrganizations":[{"id":30,)" + org + R"(},{"id":10,"certHash":"first",)" + org +
           R"(},{"id":20,)" + org + R"(},{"id":10,"certHash":"second",)" + org + "}]",
       "10,10,20,30"},
      {"left out",
       R"("clientOrganizations":[{"id":0,)" + org +
           R"(},{"id":5},{"id":6,"organization":null},)"
           R"({"id":7,"deleted":true,)" +
           org + R"(},{"id":8,"deleted":false,)" + org + R"(},{"id":9,)" + org + "}]",
       "8,9"},
      {"deleted null", R"("clientOrganizations":[{"id":8,"deleted":null,)" + org + "}]",
       label + ": HTTP 200 OK, неверный формат ответа"},
      {"id null", R"("clientOrganizations":[{"id":null,)" + org + "}]",
       label + ": HTTP 200 OK, неверный формат ответа"},
  };
  for (const auto& c : cases) {
    diagnostics::detail::reset_for_tests();
    // Each case's members go inside user.client of the body.
    service_.set_route("GET", path, Answer::json(200, R"({"user":{"client":{)" + c.client + "}}}"));
    EXPECT_EQ(organization_ids(), c.ids) << c.name;
    // Only failing cases contain "HTTP", and only those are recorded under the organisations
    // source.
    if (c.ids.find("HTTP") != std::string::npos)
      EXPECT_EQ(journal(kOrganizationsSource), std::vector<std::string>{c.ids}) << c.name;
    else
      EXPECT_TRUE(journal(kOrganizationsSource).empty()) << c.name;
    // The user request succeeds in every case, so nothing goes under the cabinet source.
    EXPECT_TRUE(journal(kCabinetSource).empty()) << c.name;
  }
  auto asked = requests_to(path);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].method, "GET");
  EXPECT_EQ(asked[0].header("Authorization"), "JWT tok");

  // The order among equal ids is the service's.
  service_.set_route("GET", path,
                     Answer::json(200, R"({"user":{"client":{"clientOrganizations":[)"
                                       R"({"id":2,"certHash":"a","organization":{}},)"
                                       R"({"id":1,"organization":{}},)"
                                       R"({"id":2,"certHash":"b","organization":{}}]}}})"));
  // Ids 2, 1, 2 sort to 1, 2, 2 with "a" still before "b", so equal ids keep the service's order.
  auto list = block_on(manager_->organizations());
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[1].cert_hash, "a");
  EXPECT_EQ((*list)[2].cert_hash, "b");
}

TEST_F(CabinetAccessTest, OrganisationFailuresAreRecordedWhereTheyHappen) {
  const std::string o = service_.origin();
  // With the root at "/", the endpoint lies directly under the origin.
  const std::string path = "/api/knowledge/getApplicationData";
  service_.set_route("GET", "/auth/user", Answer::json(200, user_answer(o + "/")));
  service_.set_route("GET", path, Answer::text(503, ""));
  // An empty 503 body gives the label and the status without the format message.
  EXPECT_EQ(organization_ids(), o + path + ": HTTP 503 Service Unavailable");
  EXPECT_EQ(journal(kOrganizationsSource),
            std::vector<std::string>{o + path + ": HTTP 503 Service Unavailable"});
  EXPECT_TRUE(journal(kCabinetSource).empty());

  // A cabinet failure is recorded once, under the cabinet server only.
  diagnostics::detail::reset_for_tests();
  // Now the user request itself fails, so organizations() returns the cabinet failure without
  // reaching its own endpoint.
  service_.set_route("GET", "/auth/user", Answer::text(500, ""));
  EXPECT_EQ(organization_ids(), o + "/auth/user: HTTP 500 Internal Server Error");
  EXPECT_EQ(journal(kCabinetSource),
            std::vector<std::string>{o + "/auth/user: HTTP 500 Internal Server Error"});
  // The failure is not recorded a second time under the organisations source.
  EXPECT_TRUE(journal(kOrganizationsSource).empty());
}

}  // namespace
}  // namespace plomix::cabinet
