// The gateway's service calls against the fake service (real HTTPS through its proxy) with the
// secret in the real Secret Service: the exact paths, headers and bodies sent, the checks in
// their order, and every text.

#include "gateway/service.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/gateway_fixture.hpp"

namespace plomix::gateway {
namespace {

using namespace testing_support;

const std::string kWrongAccount = "Войдите в аккаунт, к которому привязан шлюз печати";

// valid_id accepts only 36-character texts with hyphens at indexes 8, 13, 18 and 23 and hex digits
// of either case everywhere else. Every text in the first list is 0, 35 or 37 characters long, so
// it fails on length alone.
TEST(GatewayValidId, AcceptsUuidTextsOfEitherCaseOnly) {
  const std::string good = "0123abcd-ABCD-4eF0-9999-aAbBcCdDeEfF";
  EXPECT_TRUE(valid_id(good));
  EXPECT_TRUE(valid_id("00000000-0000-0000-0000-000000000000"));
  std::vector<std::string> bad = {"", good.substr(1), good + "0",
                                  "0123abcd0ABCD-4eF0-9999-aAbBcCdDeEf",
                                  "0123abcd-ABCD-4eF0-9999-aAbBcCdDeEfg"};
  // Each of the four hyphens in turn becomes a hex digit, so the length stays 36 and only the
  // hyphen check can reject it.
  for (std::size_t hyphen : {8u, 13u, 18u, 23u}) {
    std::string text = good;
    text[hyphen] = 'a';
    bad.push_back(text);
  }
  // A hyphen placed where a digit belongs: at the start, just after the first hyphen, and at the
  // end.
  for (std::size_t other : {0u, 9u, 35u}) {
    std::string text = good;
    text[other] = '-';
    bad.push_back(text);
  }
  // 'g' is the first letter past hex, tried at the first, a middle and the last digit position.
  for (std::size_t at : {0u, 14u, 35u}) {
    std::string text = good;
    text[at] = 'g';
    bad.push_back(text);
  }
  for (const auto& text : bad)
    EXPECT_FALSE(valid_id(text)) << text;
}

class GatewayServiceTest : public GatewayOnFakeService {
 protected:
  // Folds success and failure into one string, "id secret" or the error text, so a single
  // EXPECT_EQ checks both.
  std::string credentials_text(const RemotePrintConfig& s) {
    auto got = block_on(credentials(runtime_->handle(), session(), s));
    return got ? got->gateway_id + " " + got->secret : got.error();
  }
};

TEST_F(GatewayServiceTest, CredentialsCheckTheAccountBeforeTheGatewayAndReadTheSecretEachTime) {
  // The secret goes into the Secret Service under the gateway id, where credentials reads it.
  store_secret(kGatewayId, kSecret);
  EXPECT_EQ(credentials_text(settings()), kGatewayId + " " + kSecret);
  // Nothing is cached: a new secret is read at once.
  store_secret(kGatewayId, "second");
  EXPECT_EQ(credentials_text(settings()), kGatewayId + " second");

  struct Case {
    std::string name;
    RemotePrintConfig settings;
    std::string expected;
  };
  // Starts every case from the default settings() and applies one change, so each case differs
  // only in the fields it names.
  auto with = [](auto change) {
    RemotePrintConfig s = settings();
    change(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"off", with([](auto& s) { s.enabled = false; }), kWrongAccount},
      // The account is checked before the gateway id is looked at.
      {"other client", with([](auto& s) {
         // The wrong client with no gateway id still gets the wrong-account text, so the account
         // is checked before the missing gateway.
         s.client_id = 4;
         s.gateway_id.reset();
       }),
       kWrongAccount},
      {"other user", with([](auto& s) {
         // Likewise, an id that valid_id rejects is never reached when the user differs.
         s.user_id = 8;
         s.gateway_id = "bad";
       }),
       kWrongAccount},
      {"no gateway", with([](auto& s) { s.gateway_id.reset(); }),
       "Зарегистрируйте компьютер как шлюз печати"},
      {"bad gateway", with([](auto& s) { s.gateway_id = kGatewayId + "0"; }),
       "Зарегистрируйте компьютер как шлюз печати"},
      {"no secret", with([](auto& s) { s.gateway_id = "11111111-2222-3333-4444-555555555555"; }),
       "Ключ шлюза недоступен. Зарегистрируйте компьютер заново"},
  };
  // Each case runs against the secret "second" stored above; the last case uses a valid id that
  // has nothing stored.
  for (const auto& c : cases)
    EXPECT_EQ(credentials_text(c.settings), c.expected) << c.name;

  // A session without an owner fails with the cabinet's text.
  service_.set_route("GET", "/auth/user", ownerless_user());
  // Replacing the user route makes the owner lookup fail before any account comparison.
  EXPECT_EQ(credentials_text(settings()), "Plomix не вернул владельца кабинета");
}

TEST_F(GatewayServiceTest, ASecretTheCredentialStoreRefusesIsNotSaved) {
  // secret_entry returns the stored secret or the error text. 1281 ASCII bytes become 2562 bytes
  // in UTF-16, two over the 2560 limit.
  auto store_text = [&](const std::string& secret) {
    auto stored = block_on(secret_entry(runtime_->handle(), kGatewayId, secret));
    return stored ? "stored " + *stored : stored.error();
  };
  // Not UTF-8 text, and more than the store's 2560 bytes as UTF-16.
  for (const std::string& refused : {std::string("ключ\xff"), std::string(1281, 's')})
    EXPECT_EQ(store_text(refused), "Не удалось сохранить ключ шлюза") << refused.size();
  // Neither refusal left an entry, so credentials reports the secret as unavailable instead of
  // returning a partial value.
  EXPECT_FALSE(stored_secret(kGatewayId));
  EXPECT_EQ(credentials_text(settings()),
            "Ключ шлюза недоступен. Зарегистрируйте компьютер заново");

  // A short valid secret is stored afterwards and read straight back by credentials.
  EXPECT_EQ(store_text("ключ"), "stored ключ");
  EXPECT_EQ(credentials_text(settings()), kGatewayId + " ключ");
}

TEST_F(GatewayServiceTest, HeartbeatSendsTheSettingsAndChecksTheOrganisation) {
  // The quote in a printer name checks that names are JSON-escaped in the body.
  auto s = settings({"Label", "Office \"2\""});
  s.name = "  Склад 1 ";
  // The four answers are used in order, one for each beat below.
  service_.set_route("POST", gateway_path("heartbeat"),
                     {Answer::json(200, R"({"id":"other","organizationId":42,"x":1})"),
                      Answer::json(200, R"({"id":")" + kGatewayId + R"(","organizationId":43})"),
                      Answer::json(200, R"({"organizationId":42})"),
                      Answer::json(503, R"({"error":"error_gateway_busy"})")});
  auto beat = [&](bool enabled) {
    auto done = block_on(heartbeat(session(), s, kGatewayId, kSecret, enabled));
    return done ? std::string("ok") : done.error();
  };
  // The first answer's id differs but its organizationId matches the configured one, which is all
  // that is compared.
  EXPECT_EQ(beat(true), "ok");  // a different id alone is accepted
  // organizationId 43 no longer matches, so the heartbeat fails even though the id is right.
  EXPECT_EQ(beat(false), "Организация шлюза изменилась");
  // The id is still required to be present: a body with only organizationId is a format error.
  EXPECT_EQ(beat(true), label("heartbeat") + ": HTTP 200 OK, неверный формат ответа");
  // On an error status, the service's "error" field is appended after the status line.
  EXPECT_EQ(beat(true), label("heartbeat") + ": HTTP 503 Service Unavailable, error_gateway_busy");

  // Four requests were recorded, so every beat was sent, including those whose reply was refused.
  auto sent = requests_ending("/heartbeat");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].method, "POST");
  // The session token and the gateway secret travel in separate headers.
  EXPECT_EQ(sent[0].header("Authorization"), "JWT tok");
  EXPECT_EQ(sent[0].header("X-Print-Gateway-Token"), kSecret);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  // The name goes as configured, blanks included.
  EXPECT_EQ(sent[0].body,
            R"({"enabled":true,"name":"  Склад 1 ","printers":["Label","Office \"2\""]})");
  // The enabled argument, not the settings field, decides "enabled" in the body. Keys come out in
  // alphabetical order.
  EXPECT_EQ(sent[1].body,
            R"({"enabled":false,"name":"  Склад 1 ","printers":["Label","Office \"2\""]})");
}

TEST_F(GatewayServiceTest, AcknowledgementSendsTheOutcomeAndWantsAnyJsonBack) {
  const std::string job = job_id(1);
  const std::string path = "/api/print-gateways/" + kGatewayId + "/jobs/" + job + "/complete";
  // The first three bodies are valid JSON of different kinds and all count as success. The empty
  // body fails as a format error.
  service_.set_route(
      "POST", path,
      {Answer::json(200, "{}"), Answer::json(200, "true"), Answer::json(200, R"([1,{"a":null}])"),
       Answer::json(200, ""), Answer::text(500, "oops")});
  struct Case {
    Pending outcome;
    std::string body;
    std::string expected;
  };
  // Error texts begin with the full URL, origin plus path.
  const std::string at = service_.origin() + path;
  // printed maps to PRINTED with a null errorCode, and both failure outcomes map to
  // REVIEW_REQUIRED with different codes. The 500 text body adds nothing after the status.
  const std::vector<Case> cases = {
      {Pending::printed(), R"({"errorCode":null,"status":"PRINTED"})", "ok"},
      {Pending::result_unknown(),
       R"({"errorCode":"print_result_unknown","status":"REVIEW_REQUIRED"})", "ok"},
      {Pending::print_failed(), R"({"errorCode":"print_failed","status":"REVIEW_REQUIRED"})", "ok"},
      {Pending::printed(), R"({"errorCode":null,"status":"PRINTED"})",
       at + ": HTTP 200 OK, неверный формат ответа"},
      {Pending::printed(), R"({"errorCode":null,"status":"PRINTED"})",
       at + ": HTTP 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    auto done = block_on(acknowledge(session(), kGatewayId, kSecret, job, c.outcome));
    EXPECT_EQ(done ? std::string("ok") : done.error(), c.expected) << c.body;
  }
  // Failed replies were still sent, so there is one request per case, each carrying the secret.
  auto sent = requests_ending("/complete");
  ASSERT_EQ(sent.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(sent[i].body, cases[i].body);
    EXPECT_EQ(sent[i].header("X-Print-Gateway-Token"), kSecret);
  }
}

class GatewayRegistrationTest : public GatewayServiceTest {
 protected:
  // The name has a tab and padding so that trimming can be seen. No gateway or account fields are
  // set, because registration fills them.
  static RemotePrintConfig chosen() {
    RemotePrintConfig s;
    s.organization_id = kOrganizationId;
    s.name = "\t Склад 1  ";
    s.printers = {"Label", "Office"};
    return s;
  }
  // Serialises the returned config, so every field of it is compared at once.
  std::string registered_text(const RemotePrintConfig& c) {
    auto done = block_on(register_gateway(runtime_->handle(), manager_, c));
    return done ? json::to_string(*done) : done.error();
  }
};

TEST_F(GatewayRegistrationTest, PostsTheTrimmedChoicesAndStoresTheSecret) {
  const std::string new_id = "abcdefab-1234-4321-8888-0123456789AB";
  // A 256-character secret is accepted; the next test shows that 257 is refused.
  service_.set_route("POST", "/api/print-gateways",
                     Answer::json(200, R"({"gateway":{"id":")" + new_id +
                                           R"(","organizationId":42,"name":"x"},"secret":")" +
                                           std::string(256, 's') + R"("})"));
  // The result keeps the untrimmed name, turns enabled on, and takes the new id plus client and
  // user from the session's owner.
  auto expected = chosen();
  expected.enabled = true;
  expected.gateway_id = new_id;
  expected.client_id = kClientId;
  expected.user_id = kUserId;
  EXPECT_EQ(registered_text(chosen()), json::to_string(expected));

  auto sent = requests_ending("/print-gateways");
  ASSERT_EQ(sent.size(), 1u);
  // Only the request body carries the trimmed name.
  EXPECT_EQ(sent[0].body,
            R"({"name":"Склад 1","organizationId":42,"printers":["Label","Office"]})");
  EXPECT_EQ(sent[0].header("Authorization"), "JWT tok");
  // Registration has no secret yet, so no gateway token header is sent.
  EXPECT_FALSE(sent[0].header("X-Print-Gateway-Token"));
  EXPECT_EQ(stored_secret(new_id), std::string(256, 's'));
  // The entry in the store is labelled "print-gateway:" plus the id, then a dot, then the service
  // name.
  EXPECT_NE(plomix::testing::secret_tool_search(service_name_, "print-gateway:" + new_id)
                .find("label = print-gateway:" + new_id + "." + service_name_),
            std::string::npos);
}

TEST_F(GatewayRegistrationTest, RefusesABadReplyAndStoresNothing) {
  const std::string new_id = "abcdefab-1234-4321-8888-0123456789ab";
  auto reply = [&](const std::string& id, int organization, const std::string& secret) {
    return Answer::json(200, R"({"gateway":{"id":")" + id + R"(","organizationId":)" +
                                 std::to_string(organization) + R"(},"secret":")" + secret +
                                 R"("})");
  };
  // The first four replies parse but are refused on their content: secret too long, secret empty,
  // wrong organization, or a 35-character id. The last has no secret or organization and fails to
  // parse.
  const std::vector<Answer> replies = {
      reply(new_id, 42, std::string(257, 's')),
      reply(new_id, 42, ""),
      reply(new_id, 43, "s"),
      reply(new_id.substr(1), 42, "s"),
      Answer::json(200, R"({"gateway":{"id":"x"}})"),
  };
  service_.set_route("POST", "/api/print-gateways", replies);
  for (std::size_t i = 0; i + 1 < replies.size(); ++i)
    EXPECT_EQ(registered_text(chosen()), "Plomix вернул неверную регистрацию шлюза") << i;
  EXPECT_EQ(registered_text(chosen()),
            service_.origin() + "/api/print-gateways: HTTP 200 OK, неверный формат ответа");
  // No refused reply left a secret behind, under either id.
  EXPECT_FALSE(stored_secret(new_id));
  EXPECT_FALSE(stored_secret(new_id.substr(1)));

  // Choices that cannot be registered never reach the service.
  auto nothing_chosen = chosen();
  nothing_chosen.printers.clear();
  EXPECT_EQ(registered_text(nothing_chosen),
            "Выберите организацию, имя компьютера и принтеры для удалённой печати");
  // The count still equals the five replies, so the empty choice sent nothing.
  EXPECT_EQ(requests_ending("/print-gateways").size(), replies.size());
}

TEST_F(GatewayRegistrationTest, NeedsTheOwnerOfALoggedInAccount) {
  const std::string new_id = "abcdefab-1234-4321-8888-0123456789ab";
  // This reply would be accepted, so each failure below comes from the account step.
  service_.set_route("POST", "/api/print-gateways",
                     Answer::json(200, R"({"gateway":{"id":")" + new_id +
                                           R"(","organizationId":42},"secret":"s"})"));
  struct Case {
    std::string what;
    bool logged_in;
    Answer user;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"nobody logged in", false, user_answer(kClientId, kUserId),
       "Войдите в Plomix через окно настроек"},
      {"a session without an owner", true, ownerless_user(), "Plomix не вернул владельца кабинета"},
  };
  for (const auto& c : cases) {
    auto entry = platform::CredentialEntry::open(service_name_, "jwt-session");
    ASSERT_TRUE(entry.ok());
    // Logged in stores tokens that expire an hour and a day after FIXED_NOW. Logged out removes
    // the entry and accepts any result except Failed.
    if (c.logged_in)
      store({"tok", "ref", plomix::testing::FIXED_NOW + 3600, plomix::testing::FIXED_NOW + 86400});
    else
      ASSERT_NE(entry->remove().status, platform::CredentialStatus::Failed);
    service_.set_route("GET", "/auth/user", c.user);
    // A new manager is made after the session and the user route are set for this case.
    manager_ = make_manager(auth_base());
    EXPECT_EQ(registered_text(chosen()), c.expected) << c.what;
  }
  // Neither case reached the registration endpoint or stored a secret.
  EXPECT_TRUE(requests_ending("/print-gateways").empty());
  EXPECT_FALSE(stored_secret(new_id));
}

}  // namespace
}  // namespace plomix::gateway
