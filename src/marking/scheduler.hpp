#pragma once

// The background task that keeps the Chestny ZNAK and SUZ tokens of the tracked organisations
// fresh. Each pass reads the account's organisations, refreshes the tokens that are due one
// after the other, and sleeps until the earliest time a token that was not refreshed becomes
// due (at most the configured interval), or 60 s after any error.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "cabinet/records.hpp"
#include "config/config.hpp"
#include "marking/token_refresh.hpp"
#include "runtime/runtime.hpp"

namespace plomix {

namespace auth {
class AuthManager;
}  // namespace auth

namespace marking {

// A token is renewed this long after its date at the latest, whatever the interval.
inline constexpr std::uint64_t RENEWAL_CAP_SECONDS = 32'400;
inline constexpr std::chrono::seconds ERROR_BACKOFF{60};

// Seconds until the token of `organization` must be renewed; 0 means it is due now. The SUZ
// token is due when the service says it holds no SUZ client token; a token without a valid date
// (RFC 3339, not before 1970) is due; otherwise it is due at its date plus the smaller of the
// interval and the 9-hour cap.
[[nodiscard]] std::uint64_t renewal_delay(const cabinet::AvailableOrganization& organization,
                                          bool is_suz, std::uint64_t interval_hours,
                                          std::uint64_t now);

// Runs until cancelled; returns only when its HTTPS client cannot be built. Writes one line to
// standard output for every successful refresh.
runtime::Task<void> run(runtime::Handle rt, MarkingConfig marking,
                        std::vector<MarkingOrganization> tracked,
                        std::shared_ptr<auth::AuthManager> auth);

namespace detail {

// What the scheduler meets the world through; run() uses the real ones.
struct SchedulerWorld {
  Signer sign;
  std::function<std::uint64_t()> now;  // Unix seconds, 0 before 1970
  std::function<runtime::Task<void>(std::chrono::seconds)> sleep;
  std::function<void(std::string_view line)> print;  // one line, without its line end
  platform::http::ClientOptions client_options;
};

[[nodiscard]] SchedulerWorld real_world();

runtime::Task<void> run_in(SchedulerWorld world, runtime::Handle rt, MarkingConfig marking,
                           std::vector<MarkingOrganization> tracked,
                           std::shared_ptr<auth::AuthManager> auth);

}  // namespace detail

}  // namespace marking
}  // namespace plomix
