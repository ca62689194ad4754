#pragma once

// GatewayOnFakeService: the gateway's calls against the fake service over real HTTPS, with a
// logged-in session and the gateway secret in the test run's real Secret Service (under a
// service name of this test alone), and a state folder of its own for the journal.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cabinet/cabinet_session.hpp"
#include "config/config.hpp"
#include "support/manager_fixture.hpp"
#include "support/secret_tool.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"

namespace plomix::gateway::testing_support {

using plomix::testing::Answer;

inline const std::string kGatewayId = "6F1C2D3E-aaaa-4bbb-8ccc-0123456789ab";
inline const std::string kSecret = "gateway-secret-1";
inline constexpr std::uint64_t kClientId = 3;
inline constexpr std::uint64_t kUserId = 7;
inline constexpr std::uint64_t kOrganizationId = 42;

// A claim object as the service sends it.
inline std::string job_json(const std::string& id, const std::string& printer, int copies,
                            const std::string& pdf_bytes) {
  return R"({"id":")" + id + R"(","printer":")" + printer + R"(","copies":)" +
         std::to_string(copies) + R"(,"pdf":")" + util::base64_encode(pdf_bytes) + R"("})";
}

// The n-th job id of a test: a UUID text.
inline std::string job_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "9a8b7c6d-1111-4222-8333-%012d", n);
  return text;
}

class GatewayOnFakeService : public plomix::testing::ManagerOnFakeService {
 protected:
  void SetUp() override {
    ManagerOnFakeService::SetUp();
    if (IsSkipped())
      return;
    store({"tok", "ref", plomix::testing::FIXED_NOW + 3600, plomix::testing::FIXED_NOW + 86400});
    set_user(kClientId, kUserId);
  }

  // The account the service reports as logged in.
  void set_user(std::uint64_t client_id, std::uint64_t user_id) {
    service_.set_route("GET", "/auth/user", user_answer(client_id, user_id));
  }
  [[nodiscard]] Answer user_answer(std::uint64_t client_id, std::uint64_t user_id) const {
    return Answer::json(200, R"({"userId":)" + std::to_string(user_id) +
                                 R"(,"client":{"clientId":)" + std::to_string(client_id) +
                                 R"(,"host":{"name":")" + service_.origin() + R"("}}})");
  }
  // A current user without an owner (no client and user ids).
  [[nodiscard]] Answer ownerless_user() const {
    return Answer::json(200, R"({"client":{"host":{"name":")" + service_.origin() + R"("}}})");
  }

  // Remote printing registered for the fixture's account, offering `printers`.
  static RemotePrintConfig settings(std::vector<std::string> printers = {"Label"}) {
    RemotePrintConfig s;
    s.enabled = true;
    s.gateway_id = kGatewayId;
    s.client_id = kClientId;
    s.user_id = kUserId;
    s.organization_id = kOrganizationId;
    s.name = "Склад 1";
    s.printers = std::move(printers);
    return s;
  }

  // The gateway secret as the program keeps it.
  void store_secret(const std::string& gateway_id, const std::string& secret) {
    auto entry = platform::CredentialEntry::open(service_name_, "print-gateway:" + gateway_id);
    ASSERT_TRUE(entry.ok());
    ASSERT_TRUE(entry->write(secret).ok());
  }
  std::optional<std::string> stored_secret(const std::string& gateway_id) const {
    return plomix::testing::secret_tool_lookup(service_name_, "print-gateway:" + gateway_id);
  }

  cabinet::CabinetSession session() {
    auto opened = block_on(manager_->cabinet());
    EXPECT_TRUE(opened.ok()) << (opened ? "" : opened.error());
    return std::move(*opened);
  }

  // The recorded requests whose path ends with `suffix`.
  std::vector<plomix::testing::RecordedRequest> requests_ending(const std::string& suffix) const {
    std::vector<plomix::testing::RecordedRequest> out;
    for (auto& r : service_.requests())
      if (r.path.ends_with(suffix))
        out.push_back(r);
    return out;
  }

  [[nodiscard]] std::string gateway_path(const std::string& operation) const {
    return "/api/print-gateways/" + kGatewayId + "/" + operation;
  }
  [[nodiscard]] std::string label(const std::string& operation) const {
    return service_.origin() + gateway_path(operation);
  }
};

}  // namespace plomix::gateway::testing_support
