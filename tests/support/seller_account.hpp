#pragma once

// The account the window tests log in to on the fake service: user 7 of client 3, served from the
// cabinet root "/sb07/", with one organisation (42, ООО Ромашка, INN 7701234567, a SUZ link).

#include <cstdint>
#include <string>

#include "support/fake_service.hpp"

namespace plomix::testing {

inline constexpr std::uint64_t SELLER_CLIENT_ID = 3;
inline constexpr std::uint64_t SELLER_USER_ID = 7;
inline constexpr std::uint64_t SELLER_ORGANIZATION_ID = 42;
inline constexpr const char* SELLER_INN = "7701234567";
// The cabinet's print-gateway registration path for this account.
inline constexpr const char* SELLER_REGISTRATION_PATH = "/sb07/api/print-gateways";

// Routes for the current user and the account's organisations.
inline void serve_seller_account(FakeService& service) {
  service.set_route("GET", "/auth/user",
                    Answer::json(200, R"({"userId":7,"client":{"clientId":3,"host":{"name":")" +
                                          service.origin() + R"(/sb07"}}})"));
  service.set_route(
      "GET", "/sb07/api/knowledge/getApplicationData",
      Answer::json(200, std::string(R"({"user":{"client":{"clientOrganizations":[{"id":42,)") +
                            R"("deleted":false,"organization":{"name":"ООО Ромашка","inn":")" +
                            SELLER_INN + R"("},"omsConnection":"oms-1"}]}}})"));
}

}  // namespace plomix::testing
