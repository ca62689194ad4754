#pragma once

// What the remote print gateway says to the service, apart from the claim of the loop itself:
// registering this computer as a print gateway of one organisation, the gateway secret in the
// credential store, the check that the logged-in account is the one the gateway belongs to, the
// heartbeat and the acknowledgement of one job's outcome.
//
// Every call is a POST to the account's cabinet API through CabinetSession::post; every call but
// registration carries the gateway secret in "X-Print-Gateway-Token"; JSON bodies are compact
// with members in ascending byte order of their names.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "gateway/journal.hpp"
#include "runtime/runtime.hpp"
#include "server_http/server_http.hpp"
#include "util/result.hpp"

namespace plomix {

namespace auth {
class AuthManager;
}  // namespace auth
namespace cabinet {
class CabinetSession;
}  // namespace cabinet

namespace gateway {

inline constexpr std::string_view TOKEN_HEADER = "X-Print-Gateway-Token";
// The credential-store user name of a gateway's secret: this prefix followed by the gateway id.
inline constexpr std::string_view SECRET_USER_PREFIX = "print-gateway:";
inline constexpr std::size_t MAX_SECRET_BYTES = 256;

// A UUID text: 36 bytes, "-" at positions 8, 13, 18 and 23, a hexadecimal digit (either case)
// everywhere else.
[[nodiscard]] bool valid_id(std::string_view text);

// The gateway as the service describes it.
struct Gateway {
  std::string id;
  std::uint64_t organization_id = 0;
};
// The registration reply.
struct Registered {
  Gateway gateway;
  std::string secret;
};
void read_json(json::Reader& reader, Gateway& out);
void read_json(json::Reader& reader, Registered& out);

// The gateway id and secret to use for this account.
struct Credentials {
  std::string gateway_id;
  std::string secret;
};

// Without `secret`, reads the stored secret of the gateway; with it, stores it (and gives it
// back). The credential store is used on the blocking pool.
runtime::Task<Result<std::string>> secret_entry(runtime::Handle rt, std::string gateway_id,
                                                std::optional<std::string> secret);

// Checks that remote printing is on and that `session` is the account the gateway belongs to,
// then reads the gateway secret (afresh on every call; nothing is cached).
runtime::Task<Result<Credentials>> credentials(runtime::Handle rt, cabinet::CabinetSession session,
                                               RemotePrintConfig settings);

// Tells the service that the gateway is on (or off) and which printers it offers; fails when the
// service names another organisation for it.
runtime::Task<Status> heartbeat(cabinet::CabinetSession session, RemotePrintConfig settings,
                                std::string gateway_id, std::string secret, bool enabled);

// Reports the outcome of one job.
runtime::Task<Status> acknowledge(cabinet::CabinetSession session, std::string gateway_id,
                                  std::string secret, std::string job_id, Pending outcome);

// Registers this computer as a print gateway with the organisation, name and printers of
// `chosen`, stores the new secret, and returns `chosen` with the new gateway id, the account's
// ids and remote printing turned on.
runtime::Task<Result<RemotePrintConfig>> register_gateway(runtime::Handle rt,
                                                          std::shared_ptr<auth::AuthManager> auth,
                                                          RemotePrintConfig chosen);

// A POST to the cabinet operation `path` by the gateway's conventions: with the token header
// when `secret` is given.
[[nodiscard]] Result<server_http::PreparedRequest> gateway_request(
    const cabinet::CabinetSession& session, std::string_view path,
    std::optional<std::string_view> secret);

// Request bodies, exactly as sent.
[[nodiscard]] std::string heartbeat_body(const RemotePrintConfig& settings, bool enabled);
[[nodiscard]] std::string acknowledge_body(const Pending& outcome);
[[nodiscard]] std::string registration_body(const RemotePrintConfig& chosen);

}  // namespace gateway
}  // namespace plomix
