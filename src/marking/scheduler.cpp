/*
 * Keeps tracked tokens fresh in passes and decides how long each token may wait. run assembles the
 * real world (the signer, the system clock, runtime sleep, the stdout printer and the client
 * options) and hands off to run_in. run_in builds one HTTP client for its whole life, then loops.
 * Each pass lists the account's organisations through auth, computes each tracked token's delay,
 * refreshes due tokens one at a time through refresh_with, then sleeps. The sleep lasts until the
 * next token is due, is capped at one year, and becomes ERROR_BACKOFF after any failure.
 */
#include "marking/scheduler.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

#include "auth/auth_manager.hpp"
#include "diagnostics/diagnostics.hpp"
#include "util/rfc3339.hpp"
#include "util/saturating.hpp"

namespace plomix::marking {
namespace {

constexpr std::string_view kTokensSource = "Токены";
constexpr std::uint64_t kSecondsPerHour = 3600;
// Longer waits are cut to this, so that no timer overflows; passes start again after it.
constexpr std::uint64_t kLongestSleepSeconds = 365ULL * 24 * kSecondsPerHour;

using util::saturating_add;
using util::saturating_mul;

// A clock set before 1970 gives 0 rather than wrapping around as an unsigned value.
std::uint64_t system_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// The whole line is built first and written with one fwrite, then flushed, so it appears at once
// in one piece.
void print_line(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// Returns the first listed organisation with that id, or null when the account does not list it.
const cabinet::AvailableOrganization* find_listed(
    const std::vector<cabinet::AvailableOrganization>& listed, std::uint64_t id) {
  auto found = std::find_if(listed.begin(), listed.end(),
                            [id](const cabinet::AvailableOrganization& o) { return o.id == id; });
  return found == listed.end() ? nullptr : &*found;
}

std::string refreshed_line(std::uint64_t id, bool is_suz) {
  return std::string("Plomix.tray: refreshed ") + (is_suz ? "SUZ" : "marking") +
         " token for organization " + std::to_string(id);
}

}  // namespace

std::uint64_t renewal_delay(const cabinet::AvailableOrganization& organization, bool is_suz,
                            std::uint64_t interval_hours, std::uint64_t now) {
  // A SUZ token is due at once when the service reports no SUZ client token, whatever its date.
  // The marking token has no such check.
  if (is_suz && organization.has_suz_client_token == false)
    return 0;
  const auto& date = is_suz ? organization.suz_token_date : organization.token_created_date;
  if (!date)
    return 0;
  auto seconds = util::parse_rfc3339(*date);
  // A missing, unparseable or pre-1970 date makes the token due now.
  if (!seconds || *seconds < 0)
    return 0;
  // Example: an interval of 24 h gives 86400 s, cut to the cap of 32400. With a date of 1000 and a
  // now of 20000, the token is due at 33400, a delay of 13400. With an interval of 4 h (14400), it
  // would be due at 15400, which has already passed, so the delay is 0.
  const std::uint64_t span =
      std::min(saturating_mul(interval_hours, kSecondsPerHour), RENEWAL_CAP_SECONDS);
  const std::uint64_t due = saturating_add(static_cast<std::uint64_t>(*seconds), span);
  return due > now ? due - now : 0;
}

runtime::Task<void> run(runtime::Handle rt, MarkingConfig marking,
                        std::vector<MarkingOrganization> tracked,
                        std::shared_ptr<auth::AuthManager> auth) {
  return detail::run_in(detail::real_world(), std::move(rt), std::move(marking), std::move(tracked),
                        std::move(auth));
}

namespace detail {

SchedulerWorld real_world() {
  SchedulerWorld world;
  world.sign = cryptopro_signer();
  world.now = system_now;
  world.sleep = [](std::chrono::seconds pause) { return runtime::sleep_for(pause); };
  world.print = print_line;
  world.client_options = refresh_client_options();
  return world;
}

runtime::Task<void> run_in(SchedulerWorld world, runtime::Handle rt, MarkingConfig marking,
                           std::vector<MarkingOrganization> tracked,
                           std::shared_ptr<auth::AuthManager> auth) {
  // The client is built once. If that fails, the task records the error and ends; nothing inside
  // it retries.
  auto built = platform::http::Client::create(world.client_options);
  if (!built) {
    diagnostics::record(CRPT_SOURCE, "HTTP-клиент: " + built.error());
    co_return;
  }
  const platform::http::Client client = std::move(*built);

  for (;;) {
    // A listing failure skips the whole pass and retries after ERROR_BACKOFF.
    auto listing = auth->organizations();
    auto listed = co_await std::move(listing);
    if (!listed) {
      diagnostics::record(kTokensSource, "Проверка срока токенов: " + listed.error());
      auto pausing = world.sleep(ERROR_BACKOFF);
      co_await std::move(pausing);
      continue;
    }

    // The time is read once per pass, so every delay in the pass uses the same now, even though
    // refreshes await in between.
    const std::uint64_t now = world.now();
    bool failed = false;
    // Only tokens that were not refreshed in this pass shorten it: a refreshed token's new date
    // is known only at the next pass.
    std::uint64_t wait = saturating_mul(marking.interval_hours, kSecondsPerHour);

    for (const MarkingOrganization& organization : tracked) {
      const cabinet::AvailableOrganization* account = find_listed(*listed, organization.id);
      // An organisation the account no longer lists counts as a failure, so the pass ends with the
      // short backoff even if the others were fine.
      if (account == nullptr) {
        failed = true;
        diagnostics::record(kTokensSource, "Организация " + std::to_string(organization.id) +
                                               " недоступна в кабинете Plomix");
        continue;
      }
      // For each organisation the marking token comes before the SUZ token; a token is handled
      // only when its refresh flag is set.
      for (const bool is_suz : {false, true}) {
        if (!(is_suz ? organization.refresh_suz : organization.refresh_crpt))
          continue;
        const std::uint64_t delay = renewal_delay(*account, is_suz, marking.interval_hours, now);
        // A token that is not yet due shortens the wait. Example: an interval of 6 h (21600 s) and
        // one token due in 900 s give a wait of 900.
        if (delay > 0) {
          wait = std::min(wait, delay);
          continue;
        }
        // manual is false, so refresh_with waits for the refresh lock instead of failing as busy.
        auto refreshing =
            refresh_with(world.sign, rt, client, marking, organization, auth, is_suz, false);
        auto refreshed = co_await std::move(refreshing);
        if (refreshed) {
          world.print(refreshed_line(organization.id, is_suz));
        } else {
          failed = true;
          diagnostics::record(source_of(is_suz), "Организация " + std::to_string(organization.id) +
                                                     ": " + refreshed.error());
        }
      }
    }

    // After any failure the pass sleeps ERROR_BACKOFF, even when some token would be due sooner.
    // Otherwise the wait is cut to one year.
    const std::uint64_t pause = failed ? static_cast<std::uint64_t>(ERROR_BACKOFF.count())
                                       : std::min(wait, kLongestSleepSeconds);
    auto pausing = world.sleep(std::chrono::seconds(static_cast<std::int64_t>(pause)));
    co_await std::move(pausing);
  }
}

}  // namespace detail

}  // namespace plomix::marking
