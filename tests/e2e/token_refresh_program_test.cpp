// The token refresh of the built program, run headless as a user would: a stored session, one
// tracked organisation with both flags, its certificate in the signing helper's store, and the
// fake service, which checks each signature of its challenge before it answers.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "config/config.hpp"
#include "support/fake_service.hpp"
#include "support/headless_program.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
#include "token_activity/token_activity.hpp"
#include "util/json.hpp"

namespace plomix {
namespace {

using namespace std::chrono_literals;
using testing::Answer;

using TokenRefreshProgram = testing::SignedInProgramTest;

// Both refreshes run with no prompt from the user: the program reads the user and its client host,
// then the client's organizations, then signs one challenge for each token kind before asking for
// that token.
TEST_F(TokenRefreshProgram, BothTokensAreRefreshedInTheFirstPassWithVerifiedSignatures) {
  testing::TestPki pki;
  service_.set_marking_authority(pki.root_pem());
  // The leaf is issued under the root the service trusts as marking authority, so the service's
  // check of each signature made with it can pass.
  testing::Leaf leaf = pki.issue({{{"C", "RU"}, {"CN", "ООО Ромашка"}}});
  const auto keyring = dir_.path() / "keyring";
  testing::put_in_certificate_store(keyring, "romashka.pem", pki, leaf);

  const std::string o = service_.origin();
  service_.set_route("GET", "/auth/user",
                     Answer::json(200, R"({"userId":7,"client":{"clientId":3,"host":{"name":")" +
                                           o + R"(/sb07"}}})"));
  service_.set_route("GET", "/sb07/api/knowledge/getApplicationData",
                     Answer::json(200, R"({"user":{"client":{"clientOrganizations":[)"
                                       R"({"id":42,"organization":{"name":"Ромашка"}}]}}})"));
  service_.set_route("POST", "/sb07/api/client/getAuthData", Answer::challenge());
  service_.set_route(
      "POST", "/sb07/api/client/getAuthToken",
      Answer::verified(Answer::json(200, R"({"tokenCreatedDate":"2026-01-02T03:04:05+03:00",)"
                                         R"("suzTokenDate":"2026-01-02T04:05:06.789Z"})")));

  Config config;
  config.local_port = testing::free_port();
  // The config names the organization's certificate by the leaf's thumbprint, and both flags are
  // set, so one marking refresh and one SUZ refresh are expected for organization 42.
  config.organizations.push_back({42, leaf.thumbprint, true, true});
  const std::string session = stored_session("access", "refresh");
  const auto config_file = dir_.path() / "settings" / "config.json";
  testing::write_file(config_file, config.to_file_text());
  testing::HeadlessWithOwnKeyring run(config_file, keyring, {{"jwt-session", session}},
                                      service_.environment());
  ASSERT_TRUE(run.wait_for_start()) << run.program().err_so_far();

  const std::string crpt_line = "Plomix.tray: refreshed marking token for organization 42\n";
  const std::string suz_line = "Plomix.tray: refreshed SUZ token for organization 42\n";
  // The SUZ line is awaited because it comes second; the exact comparison then requires the
  // marking line first and nothing else on standard output.
  ASSERT_TRUE(run.program().wait_for_out(suz_line, 30s))
      << run.program().out_so_far() << run.program().err_so_far();
  EXPECT_EQ(run.program().out_so_far(), crpt_line + suz_line);

  auto checks = service_.challenge_checks();
  // Exactly two checks means one signed challenge per token, asked in the order marking
  // (isSuz=false) then SUZ (isSuz=true).
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_TRUE(checks[0].ok) << checks[0].reason;
  EXPECT_TRUE(checks[1].ok) << checks[1].reason;
  EXPECT_EQ(checks[0].query, "organizationId=42&isSuz=false");
  EXPECT_EQ(checks[1].query, "organizationId=42&isSuz=true");

  // The history holds the service's dates, not the time of the refresh.
  auto history = json::parse<token_activity::Entries>(
      testing::read_file(dir_.path() / "settings" / "token-activity.json"));
  ASSERT_TRUE(history) << history.error();
  // History entries are keyed "<organization>:<kind>"; the +03:00 offset is taken off, so 03:04:05
  // local becomes 00:04:05 UTC.
  EXPECT_EQ(history->at("42:crpt").last_success_at, 1767312245u);  // 2026-01-02T00:04:05Z
  // The .789 fraction is cut to whole seconds: 04:05:06.789 is stored as 04:05:06.
  EXPECT_EQ(history->at("42:suz").last_success_at, 1767326706u);   // 2026-01-02T04:05:06Z
  EXPECT_EQ(history->at("42:crpt").last_error, std::nullopt);
  EXPECT_EQ(history->at("42:suz").last_error, std::nullopt);
  // Nothing with the program's prefix on standard error means the run logged no message there.
  EXPECT_EQ(run.program().err_so_far().find("Plomix.tray: "), std::string::npos)
      << run.program().err_so_far();
}

}  // namespace
}  // namespace plomix
