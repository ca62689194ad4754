// plomix-tray runs signed in from sign-in to shutdown, and every few seconds something talks to
// the service: the gateway's claims and heartbeats, the document loop's passes (and the signing
// helper it starts for each document), the event stream, the login session read from the
// credential store and refreshed. The program is driven through a few hundred such cycles, each
// woken at once by a "reconcile" event, and what it holds after them (resident memory,
// descriptors, threads) is set against what it held after a warm-up.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "auth/session.hpp"
#include "config/config.hpp"
#include "support/document_service.hpp"
#include "support/fake_service.hpp"
#include "support/headless_program.hpp"
#include "support/process_counts.hpp"
#include "support/program.hpp"
#include "support/raw_http.hpp"
#include "support/sanitized_build.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
#include "support/wait_until.hpp"
#include "util/json.hpp"

namespace plomix {
namespace {

using namespace std::chrono_literals;
using testing::Answer;

constexpr int kWarmUpCycles = 30;
constexpr int kCycles = 250;
// Well above what allocator noise and the HTTPS clients' connection caches move between two
// readings, well below a leak of a few KiB per cycle.
constexpr std::int64_t kAllowedGrowth = 1536 * 1024;
constexpr int kAllowedDescriptors = 4;  // connections being opened or closed at the reading
constexpr int kAllowedThreads = 2;
constexpr int kSignEvery = 10;  // cycles; each of those signs one new document

const std::string kGatewayId = "6f1c2d3e-aaaa-4bbb-8ccc-0123456789ab";
const std::string kApi = "/sb07/api/";

using LongRunRemote = testing::SignedInProgramTest;

TEST_F(LongRunRemote, WhatTheProgramHoldsComesBackAfterHundredsOfRemoteCycles) {
  testing::TestPki pki;
  const testing::Leaf leaf = pki.issue({{{"C", "RU"}, {"CN", "ООО Ромашка"}}});
  testing::write_file(dir_.path() / "root.pem", pki.root_pem());
  testing::put_in_certificate_store(dir_.path() / "keyring", "romashka.pem", pki, leaf);
  service_.set_route("GET", "/auth/user",
                     Answer::json(200, R"({"userId":7,"client":{"clientId":3,"host":{"name":")" +
                                           service_.origin() + R"(/sb07"}}})"));
  // Every token handed out is already due for a refresh, so each use of the session reads it
  // from the credential store, refreshes it and stores the new pair.
  service_.set_route("POST", "/auth/jwt/refresh",
                     Answer::json(200, R"({"accessToken":"tok","refreshToken":"ref",)"
                                       R"("accessTokenExpiresIn":60,)"
                                       R"("refreshTokenExpiresIn":86400,"tokenType":"JWT"})"));
  service_.set_route("GET", kApi + "knowledge/getApplicationData",
                     Answer::json(200, R"({"user":{"client":{"clientOrganizations":[)"
                                       R"({"id":5,"organization":{"name":"Ромашка"},)"
                                       R"("omsConnection":"c"}]}}})"));
  testing::set_documents(service_, kApi, (dir_.path() / "root.pem").string(), {});
  testing::GatewayScript gateway;
  gateway.id = kGatewayId;
  gateway.organization_id = 42;
  gateway.secret = "long-run-secret";
  service_.set_gateway(gateway);
  Answer events;
  events.push_stream = "events";
  service_.set_route("GET", kApi + "desktop-events", events);

  Config config = testing::signed_in_config();
  config.remote_print.enabled = true;
  config.remote_print.gateway_id = kGatewayId;
  config.remote_print.client_id = 3;
  config.remote_print.user_id = 7;
  config.remote_print.organization_id = 42;
  config.remote_print.name = "Склад";
  config.remote_print.printers = {"plomix-rec-1"};
  config.documents.enabled = true;
  config.organizations.push_back({5, leaf.thumbprint, false, false});
  const auto config_file = dir_.path() / "settings" / "config.json";
  testing::write_file(config_file, config.to_file_text());
  const std::string session = stored_session("tok", "ref", 60);
  testing::HeadlessWithOwnKeyring run(
      config_file, dir_.path() / "keyring",
      {{"jwt-session", session}, {"print-gateway:" + kGatewayId, gateway.secret}},
      service_.environment());
  ASSERT_TRUE(run.wait_for_start()) << run.program().err_so_far();
  ASSERT_TRUE(
      testing::wait_until([&] { return service_.push("events", ": open?\n\n").sent == 1; }, 30s))
      << run.program().err_so_far();

  // One cycle: a "reconcile" event wakes the gateway (a heartbeat and a claim) and the document
  // loop (a pass); it ends once the claim reached the service and, in a cycle with a document,
  // once its signature did.
  auto cycle = [&](int n) {
    const bool signs = n % kSignEvery == 0;
    if (signs) {
      testing::FakeDocument document;
      document.id = static_cast<std::uint64_t>(1000 + n);
      document.organization_id = 5;
      testing::set_documents(service_, kApi, (dir_.path() / "root.pem").string(), {document});
    }
    const std::size_t claims = service_.gateway_record().claims;
    ASSERT_EQ(service_.push("events", "data: {\"kind\":\"reconcile\"}\n\n").sent, 1) << n;
    ASSERT_TRUE(testing::wait_until([&] { return service_.gateway_record().claims > claims; }, 20s))
        << "cycle " << n << "\n"
        << run.program().err_so_far();
    if (signs) {
      ASSERT_TRUE(testing::wait_until(
          [&] {
            auto sent = testing::submissions(service_);
            return sent.size() == 1 && sent[0].verified;
          },
          20s))
          << "cycle " << n << "\n"
          << run.program().err_so_far();
    }
  };
  for (int n = 0; n < kWarmUpCycles; ++n)
    cycle(n);
  const auto warm = testing::process_counts(run.pid());
  ASSERT_TRUE(warm);
  for (int n = kWarmUpCycles; n < kWarmUpCycles + kCycles && !HasFatalFailure(); ++n)
    cycle(n);
  ASSERT_FALSE(HasFatalFailure());
  const auto after = testing::process_counts(run.pid());
  ASSERT_TRUE(after);

  std::printf("long run: after the warm-up %lld KiB, %d descriptors, %d threads; after %d cycles "
              "%lld KiB, %d descriptors, %d threads\n",
              static_cast<long long>(warm->resident_bytes / 1024), warm->descriptors,
              warm->threads, kCycles, static_cast<long long>(after->resident_bytes / 1024),
              after->descriptors, after->threads);
  // A sanitizer's allocator (quarantine, shadow memory) makes the resident size say nothing
  // about our own; descriptors and threads still count.
  if (!testing::SANITIZED_BUILD) {
    EXPECT_LE(after->resident_bytes, warm->resident_bytes + kAllowedGrowth)
        << "after the warm-up " << warm->resident_bytes / 1024 << " KiB, after " << kCycles
        << " cycles " << after->resident_bytes / 1024 << " KiB";
  }
  EXPECT_LE(after->descriptors, warm->descriptors + kAllowedDescriptors)
      << "after the warm-up " << warm->descriptors;
  EXPECT_LE(after->threads, warm->threads + kAllowedThreads) << "after the warm-up "
                                                              << warm->threads;
  // The session was refreshed and stored again all along.
  auto stored = run.stored("jwt-session");
  ASSERT_TRUE(stored);
  auto kept = json::parse<auth::JwtSession>(*stored);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_GT(kept->access_expires_at, now_ + 60);
}

}  // namespace
}  // namespace plomix
