/*
 * Builds and sends the gateway's calls to the cabinet API and keeps its secret in the credential
 * store. credentials checks that remote printing is on and that the session's account owns the
 * gateway, and only then reads the secret through secret_entry. heartbeat and acknowledge build
 * their POST through gateway_request with the secret as token and a body from the matching *_body
 * writer. register_gateway posts without a token, checks the reply, stores the new secret through
 * secret_entry and only then returns the updated settings.
 */
#include "gateway/service.hpp"

#include <utility>

#include "auth/auth_manager.hpp"
#include "auth/session.hpp"
#include "cabinet/cabinet_session.hpp"
#include "platform/credentials.hpp"
#include "runtime/blocking_outcome.hpp"
#include "util/json.hpp"
#include "util/utf.hpp"

namespace plomix::gateway {

namespace {

constexpr std::string_view kStoreUnavailable = "Недоступно системное хранилище ключа шлюза";
constexpr std::string_view kSecretUnavailable =
    "Ключ шлюза недоступен. Зарегистрируйте компьютер заново";
constexpr std::string_view kSecretNotSaved = "Не удалось сохранить ключ шлюза";
constexpr std::string_view kWrongAccount = "Войдите в аккаунт, к которому привязан шлюз печати";
constexpr std::string_view kNotRegistered = "Зарегистрируйте компьютер как шлюз печати";
constexpr std::string_view kOrganizationChanged = "Организация шлюза изменилась";
constexpr std::string_view kBadRegistration = "Plomix вернул неверную регистрацию шлюза";

constexpr std::string_view kRegisterPath = "print-gateways";

// Any JSON document: what the acknowledgement's reply must be.
struct AnyJson {};
// The reply is skipped unread, so any well-formed JSON document counts as success and its content
// is dropped.
void read_json(json::Reader& r, AnyJson&) {
  r.skip_value();
}

// Joins the parts with slashes: gateway "G" and "heartbeat" give "print-gateways/G/heartbeat";
// `operation` may itself hold slashes, as in "jobs/J/complete".
std::string printers_path(std::string_view gateway_id, std::string_view operation) {
  std::string path(kRegisterPath);
  path += '/';
  path += gateway_id;
  path += '/';
  path += operation;
  return path;
}

}  // namespace

bool valid_id(std::string_view text) {
  return config::is_uuid_text(text);
}

// Both members are read as required.
void read_json(json::Reader& r, Gateway& v) {
  r.read_struct("Gateway",
                {json::required("id", v.id), json::required("organizationId", v.organization_id)});
}

void read_json(json::Reader& r, Registered& v) {
  r.read_struct("Registered",
                {json::required("gateway", v.gateway), json::required("secret", v.secret)});
}

// The lambda captures the service name, the store user and the secret by value, so the blocking
// job owns its data while it runs on the pool.
runtime::Task<Result<std::string>> secret_entry(runtime::Handle rt, std::string gateway_id,
                                                std::optional<std::string> secret) {
  using Outcome = Result<std::string>;
  auto job = [service = auth::detail::session_service(),
              user = std::string(SECRET_USER_PREFIX) + gateway_id,
              secret = std::move(secret)]() -> Outcome {
    auto entry = platform::CredentialEntry::open(service, user);
    if (!entry)
      return fail(std::string(kStoreUnavailable));
    // No secret given means read; the write path hands the same secret back on success.
    if (!secret) {
      auto read = entry->read();
      // Every read status other than Ok gives the same message, which asks the user to register
      // again.
      if (read.status != platform::CredentialStatus::Ok)
        return fail(std::string(kSecretUnavailable));
      return std::move(read.secret);
    }
    if (!entry->write(*secret))
      return fail(std::string(kSecretNotSaved));
    return *secret;
  };
  auto running = runtime::on_blocking_pool<Outcome>(rt, std::move(job));
  auto outcome = co_await std::move(running);
  // When the pool's outcome holds anything but the job's own result, the caller sees the same
  // failure as an unopenable store.
  if (auto* done = std::get_if<Outcome>(&outcome))
    co_return std::move(*done);
  co_return fail(std::string(kStoreUnavailable));
}

runtime::Task<Result<Credentials>> credentials(runtime::Handle rt, cabinet::CabinetSession session,
                                               RemotePrintConfig settings) {
  // A disabled section gets the wrong-account message too, so the caller cannot tell the two apart
  // from the text.
  if (!settings.enabled)
    co_return fail(std::string(kWrongAccount));
  auto owner = session.identity();
  if (!owner)
    co_return owner.failure();
  // Both the client id and the user id must match the ids saved at registration.
  if (owner->client_id != settings.client_id || owner->user_id != settings.user_id)
    co_return fail(std::string(kWrongAccount));
  if (!settings.gateway_id || !valid_id(*settings.gateway_id))
    co_return fail(std::string(kNotRegistered));
  // The credential store is reached only after every check above has passed.
  auto reading = secret_entry(rt, *settings.gateway_id, std::nullopt);
  auto secret = co_await std::move(reading);
  if (!secret)
    co_return secret.failure();
  co_return Credentials{*settings.gateway_id, std::move(*secret)};
}

Result<server_http::PreparedRequest> gateway_request(const cabinet::CabinetSession& session,
                                                     std::string_view path,
                                                     std::optional<std::string_view> secret) {
  auto request = session.post(path);
  if (!request)
    return request.failure();
  // Registration passes no secret, so its request carries no token header.
  if (secret)
    request->header(TOKEN_HEADER, *secret);
  return request;
}

// Members are written in ascending name order (enabled, name, printers); unlike registration, the
// name is sent untrimmed.
std::string heartbeat_body(const RemotePrintConfig& settings, bool enabled) {
  json::Writer w;
  w.begin_object();
  w.member("enabled", enabled);
  w.member("name", settings.name);
  w.member("printers", settings.printers);
  w.end_object();
  return w.take();
}

// "errorCode" sorts before "status", which keeps the ascending-name convention.
std::string acknowledge_body(const Pending& outcome) {
  json::Writer w;
  w.begin_object();
  w.member("errorCode", outcome.error_code);
  w.member("status", outcome.status);
  w.end_object();
  return w.take();
}

// "name" < "organizationId" < "printers" in byte order; the name alone is trimmed of surrounding
// whitespace.
std::string registration_body(const RemotePrintConfig& chosen) {
  json::Writer w;
  w.begin_object();
  w.member("name", util::trim_whitespace(chosen.name));
  w.member("organizationId", chosen.organization_id);
  w.member("printers", chosen.printers);
  w.end_object();
  return w.take();
}

runtime::Task<Status> heartbeat(cabinet::CabinetSession session, RemotePrintConfig settings,
                                std::string gateway_id, std::string secret, bool enabled) {
  auto request =
      gateway_request(session, printers_path(gateway_id, "heartbeat"), std::string_view(secret));
  if (!request)
    co_return request.failure();
  request->json_body(heartbeat_body(settings, enabled));
  // The reply must parse as a Gateway, with both members required.
  auto sending = server_http::json<Gateway>(std::move(*request));
  auto reply = co_await std::move(sending);
  if (!reply)
    co_return reply.failure();
  // The reply's id is not compared: only a change of organisation stops the gateway.
  if (reply->organization_id != settings.organization_id)
    co_return fail(std::string(kOrganizationChanged));
  co_return Status{};
}

runtime::Task<Status> acknowledge(cabinet::CabinetSession session, std::string gateway_id,
                                  std::string secret, std::string job_id, Pending outcome) {
  // The job id is inserted into the path as given: gateway G and job J give
  // "print-gateways/G/jobs/J/complete".
  auto request = gateway_request(session, printers_path(gateway_id, "jobs/" + job_id + "/complete"),
                                 std::string_view(secret));
  if (!request)
    co_return request.failure();
  request->json_body(acknowledge_body(outcome));
  // Success needs only a sent request and a JSON reply; what the reply says is ignored.
  auto sending = server_http::json<AnyJson>(std::move(*request));
  auto reply = co_await std::move(sending);
  if (!reply)
    co_return reply.failure();
  co_return Status{};
}

runtime::Task<Result<RemotePrintConfig>> register_gateway(runtime::Handle rt,
                                                          std::shared_ptr<auth::AuthManager> auth,
                                                          RemotePrintConfig chosen) {
  // The choices are validated before any session is opened or request sent.
  if (auto choices = chosen.validate_choices(); !choices)
    co_return choices.failure();
  auto opening = auth->cabinet();
  auto session = co_await std::move(opening);
  if (!session)
    co_return session.failure();
  // The identity is read before posting, so the ids recorded below are those of the account that
  // registered.
  auto owner = session->identity();
  if (!owner)
    co_return owner.failure();
  auto request = gateway_request(*session, kRegisterPath, std::nullopt);
  if (!request)
    co_return request.failure();
  request->json_body(registration_body(chosen));
  auto sending = server_http::json<Registered>(std::move(*request));
  auto reply = co_await std::move(sending);
  if (!reply)
    co_return reply.failure();
  // Accepts the reply only with a UUID-shaped id, the organisation that was asked for and a secret
  // of 1 to 256 bytes.
  if (!valid_id(reply->gateway.id) || reply->gateway.organization_id != chosen.organization_id ||
      reply->secret.empty() || reply->secret.size() > MAX_SECRET_BYTES)
    co_return fail(std::string(kBadRegistration));
  // The secret is stored before `chosen` is touched; when storing fails the new gateway id is not
  // returned.
  auto storing = secret_entry(rt, reply->gateway.id, std::move(reply->secret));
  auto stored = co_await std::move(storing);
  if (!stored)
    co_return stored.failure();
  chosen.gateway_id = std::move(reply->gateway.id);
  chosen.client_id = owner->client_id;
  chosen.user_id = owner->user_id;
  chosen.enabled = true;
  co_return chosen;
}

}  // namespace plomix::gateway
