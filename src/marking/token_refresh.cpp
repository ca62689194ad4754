/*
 * Performs one token refresh against the cabinet's marking API. It takes the process-wide refresh
 * semaphore, opens the cabinet session and fetches a challenge with getAuthData. It then signs the
 * challenge data on the blocking pool, posts the signature to getAuthToken and reads the new
 * token's date. refresh_with handles the lock, the diagnostics record and the token_activity
 * attempt; refresh_proper does the network and signing steps. The JSON functions define the
 * request and response bodies. Manual callers get REFRESH_BUSY instead of waiting.
 */
#include "marking/token_refresh.hpp"

#include <exception>
#include <utility>

#include "auth/auth_manager.hpp"
#include "cabinet/cabinet_session.hpp"
#include "diagnostics/diagnostics.hpp"
#include "marking/cryptopro.hpp"
#include "server_http/server_http.hpp"
#include "token_activity/token_activity.hpp"
#include "util/json.hpp"
#include "util/rfc3339.hpp"
#include "util/url.hpp"

namespace plomix::marking {

// Has one permit, so scheduled and manual refreshes never run at the same time in this process.
runtime::Semaphore REFRESH_LOCK(1);

namespace {

constexpr std::string_view kBadCabinetApi = "Неверный адрес API кабинета Plomix";

// A POST to `base` + `operation` carrying the session's token, on `client`.
Result<server_http::PreparedRequest> marking_call(const platform::http::Client& client,
                                                  const cabinet::CabinetSession& session,
                                                  const std::string& base,
                                                  std::string_view operation) {
  // The operation name is appended to the base as plain text, with no separator added. A parse
  // failure and a request-building failure both give the same text.
  auto target = url::parse(base + std::string(operation));
  if (!target)
    return fail(std::string(kBadCabinetApi));
  auto request = cabinet::detail::authorised_request(client, "POST", std::move(*target),
                                                     session.base(), session.token());
  if (!request)
    return fail(std::string(kBadCabinetApi));
  return std::move(*request);
}

// Steps between taking the lock and recording the outcome: the token date, or the failure.
runtime::Task<Result<std::uint64_t>> refresh_proper(const detail::Signer& sign, runtime::Handle rt,
                                                    platform::http::Client client,
                                                    const MarkingConfig& marking,
                                                    const MarkingOrganization& organization,
                                                    auth::AuthManager& auth, bool is_suz) {
  auto opening = auth.cabinet();
  auto session = co_await std::move(opening);
  if (!session)
    co_return session.failure();
  // The base comes from the session routing the configured marking API base with MARKING_API_PATH.
  auto base = session->route_api_base(marking.api_base, MARKING_API_PATH);
  if (!base)
    co_return base.failure();

  auto challenge_call = marking_call(client, *session, *base, "getAuthData");
  if (!challenge_call)
    co_return challenge_call.failure();
  auto asking = server_http::json<AuthChallenge>(std::move(*challenge_call));
  auto challenge = co_await std::move(asking);
  if (!challenge)
    co_return challenge.failure();
  // Both fields are required by the reader, but they may still arrive empty. An empty field ends
  // the refresh before any signing happens.
  if (challenge->data.empty() || challenge->uuid.empty())
    co_return fail(std::string(EMPTY_CHALLENGE));

  // A job that throws has ended without a result; only the await itself may throw, when this
  // task is cancelled, and that must end the task rather than become a failure text.
  auto job = [sign, thumbprint = organization.certificate_thumbprint,
              content = challenge->data]() -> Result<std::string> {
    // The job captures its inputs by value, so it does not refer to this coroutine's frame while
    // running on another thread.
    try {
      return sign(thumbprint, content);
    } catch (...) {
      return fail(std::string(SIGNING_TASK_FAILED));
    }
  };
  // Signing can block for minutes, counting the wait for the signing lock and the child's time
  // limit, so it runs on the blocking pool.
  auto signing = rt.spawn_blocking(std::move(job));
  auto signature = co_await std::move(signing);
  if (!signature)
    co_return signature.failure();

  auto token_call = marking_call(client, *session, *base, "getAuthToken");
  if (!token_call)
    co_return token_call.failure();
  // The same endpoint serves both token kinds; the query parameters select the organisation and
  // the kind.
  token_call->query("organizationId", std::to_string(organization.id));
  token_call->query("isSuz", is_suz ? "true" : "false");
  // The united flag is true for the marking token and false for the SUZ token.
  token_call->json(SignedChallenge{std::move(*signature), challenge->uuid, !is_suz});
  auto posting = server_http::json<TokenResponseDate>(std::move(*token_call));
  auto answer = co_await std::move(posting);
  if (!answer)
    co_return answer.failure();
  // The token's new date is read from the response field that matches the kind, as token_date
  // does.
  co_return token_date(*answer, is_suz);
}

}  // namespace

void read_json(json::Reader& reader, AuthChallenge& out) {
  reader.read_struct("AuthChallenge",
                     {json::required("data", out.data), json::required("uuid", out.uuid)});
}

void write_json(json::Writer& writer, const SignedChallenge& value) {
  writer.begin_object();
  writer.member("data", value.data);
  writer.member("uuid", value.uuid);
  writer.member("united", value.united);
  writer.end_object();
}

// Both fields are optional, so a response may carry only the date for the kind that was asked for.
void read_json(json::Reader& reader, TokenResponseDate& out) {
  reader.read_struct("TokenResponseDate", {json::field("tokenCreatedDate", out.token_created_date),
                                           json::field("suzTokenDate", out.suz_token_date)});
}

std::string_view source_of(bool is_suz) {
  return is_suz ? SUZ_SOURCE : CRPT_SOURCE;
}

// A missing date gives NO_TOKEN_DATE, a parse error passes through, and a pre-1970 date gives
// BAD_TOKEN_DATE. renewal_delay, by contrast, treats these cases as due rather than as failures.
Result<std::uint64_t> token_date(const TokenResponseDate& answer, bool is_suz) {
  const auto& date = is_suz ? answer.suz_token_date : answer.token_created_date;
  if (!date)
    return fail(std::string(NO_TOKEN_DATE));
  auto seconds = util::parse_rfc3339_checked(*date);
  if (!seconds)
    return seconds.failure();
  if (*seconds < 0)
    return fail(std::string(BAD_TOKEN_DATE));
  return static_cast<std::uint64_t>(*seconds);
}

platform::http::ClientOptions refresh_client_options() {
  return platform::http::ClientOptions{.timeout = platform::http::SERVICE_TIMEOUT};
}

runtime::Task<Result<std::uint64_t>> refresh_tracked(runtime::Handle rt,
                                                     platform::http::Client client,
                                                     MarkingConfig marking,
                                                     MarkingOrganization organization,
                                                     std::shared_ptr<auth::AuthManager> auth,
                                                     bool is_suz, bool manual) {
  return detail::refresh_with(detail::cryptopro_signer(), std::move(rt), std::move(client),
                              std::move(marking), std::move(organization), std::move(auth), is_suz,
                              manual);
}

namespace detail {

Signer cryptopro_signer() {
  return [](const std::string& thumbprint, const std::string& content) {
    // false selects an attached signature, with the challenge data inside it.
    return sign_with_cryptopro(thumbprint, content, false);
  };
}

runtime::Task<Result<std::uint64_t>> refresh_with(Signer sign, runtime::Handle rt,
                                                  platform::http::Client client,
                                                  MarkingConfig marking,
                                                  MarkingOrganization organization,
                                                  std::shared_ptr<auth::AuthManager> auth,
                                                  bool is_suz, bool manual) {
  // The permit lives in an optional so both branches can share it. It goes back when this
  // coroutine's frame ends, on success, failure or cancellation.
  std::optional<runtime::SemaphorePermit> permit;
  if (manual) {
    permit = REFRESH_LOCK.try_acquire();
    if (!permit)
      co_return fail(std::string(REFRESH_BUSY));
  } else {
    auto acquiring = REFRESH_LOCK.acquire();
    permit.emplace(co_await std::move(acquiring));
  }

  // Cancelled from here on, the attempt is dropped unfinished (the abort text, no journal line)
  // and the permit goes back.
  auto attempt = token_activity::Attempt::begin(organization.id, is_suz);
  auto refreshing =
      refresh_proper(sign, std::move(rt), std::move(client), marking, organization, *auth, is_suz);
  Result<std::uint64_t> result = co_await std::move(refreshing);
  // The failure is recorded here under the kind's source. The scheduler records it again with the
  // organisation prefix, so a scheduled failure gives two entries.
  if (!result)
    diagnostics::record(source_of(is_suz), result.error());
  // The attempt is finished with the same result that is returned, so the activity log matches
  // what the caller sees.
  attempt.finish(result);
  co_return result;
}

}  // namespace detail

}  // namespace plomix::marking
