#pragma once

// ManagerOnFakeService: an AuthManager on the fake service (real HTTPS through its proxy) with a
// clock that the test sets, and the session kept in the test run's real Secret Service under a
// service name of this test alone.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "auth/auth_manager.hpp"
#include "diagnostics/diagnostics.hpp"
#include "platform/credentials.hpp"
#include "support/fake_service.hpp"
#include "support/secret_tool.hpp"
#include "util/json.hpp"

namespace plomix::auth {

inline void PrintTo(const LoginError& e, std::ostream* out) {
  *out << (e.kind == LoginError::Kind::TwoFactorRequired ? "TwoFactorRequired" : e.message);
}
inline void PrintTo(const JwtSession& s, std::ostream* out) {
  *out << json::to_string(s);
}

}  // namespace plomix::auth

namespace plomix::testing {

// The time the fixture's clock starts at.
inline constexpr std::uint64_t FIXED_NOW = 1000;

// A token answer of the service.
inline Answer token_answer(const std::string& access, const std::string& refresh,
                           std::uint64_t access_in = 3600, std::uint64_t refresh_in = 86400) {
  return Answer::json(200, R"({"accessToken":")" + access + R"(","refreshToken":")" + refresh +
                               R"(","accessTokenExpiresIn":)" + std::to_string(access_in) +
                               R"(,"refreshTokenExpiresIn":)" + std::to_string(refresh_in) +
                               R"(,"tokenType":"JWT"})");
}

class ManagerOnFakeService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!private_credential_store())
      GTEST_SKIP() << "needs the private keyring of scripts/test-env";
    service_name_ = unique_service_name(std::string(auth::CREDENTIAL_SERVICE));
    auth::detail::use_credential_service_for_tests(service_name_);
    diagnostics::detail::reset_for_tests();
    manager_ = make_manager(auth_base());
  }
  void TearDown() override { auth::detail::use_credential_service_for_tests(""); }

  [[nodiscard]] std::string auth_base() const { return service_.origin() + "/auth/jwt/"; }

  // A manager on the fixture's clock; each has a client (and connections) of its own.
  std::shared_ptr<auth::AuthManager> make_manager(const std::string& base) {
    auto made = auth::AuthManager::create(
        base, runtime_->handle(), [this]() -> Result<std::uint64_t> { return now_.load(); });
    EXPECT_TRUE(made.ok()) << (made ? "" : made.error());
    return made ? *made : nullptr;
  }

  template <class T>
  T block_on(runtime::Task<T> task) {
    return runtime_->handle().block_on(std::move(task));
  }

  // Stores the secret as the program does (in this process, through the platform store).
  void store_text(const std::string& text) {
    auto entry = platform::CredentialEntry::open(service_name_, "jwt-session");
    ASSERT_TRUE(entry.ok());
    ASSERT_TRUE(entry->write(text).ok());
  }
  void store(const auth::JwtSession& session) { store_text(json::to_string(session)); }

  // The stored session as another process reads it.
  std::optional<auth::JwtSession> stored() {
    auto text = secret_tool_lookup(service_name_, "jwt-session");
    if (!text)
      return std::nullopt;
    auto session = json::parse<auth::JwtSession>(*text);
    EXPECT_TRUE(session.ok()) << *text;
    return session ? std::optional(*session) : std::nullopt;
  }

  [[nodiscard]] std::vector<RecordedRequest> requests_to(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : service_.requests())
      if (r.path == path)
        out.push_back(r);
    return out;
  }

  // The text of access_token's outcome: the token, or the failure.
  std::string token_text() {
    auto token = block_on(manager_->access_token());
    return token ? *token : token.error();
  }

  // The journal's messages under `source`, in order.
  static std::vector<std::string> journal(const std::string& source) {
    std::vector<std::string> out;
    for (const auto& line : diagnostics::recent_errors()) {
      auto at = line.find(' ');
      if (at != std::string::npos && line.compare(at + 1, source.size() + 2, source + ": ") == 0)
        out.push_back(line.substr(at + 1 + source.size() + 2));
    }
    return out;
  }

  FakeService service_;
  ScopedServiceEnvironment env_{service_.environment()};
  std::unique_ptr<runtime::Runtime> runtime_ = std::move(*runtime::Runtime::create(4));
  std::atomic<std::uint64_t> now_{FIXED_NOW};
  std::string service_name_;
  std::shared_ptr<auth::AuthManager> manager_;
};

}  // namespace plomix::testing
