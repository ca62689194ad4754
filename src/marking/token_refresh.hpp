#pragma once

// The refresh of one marking token of one configured organisation: its Chestny ZNAK token
// ("crpt") or its token for the order station SUZ. The service holds the tokens; the program
// proves the organisation's identity by signing the marking API's authentication challenge with
// the organisation's certificate (an attached CMS signature) and posting it back. The service
// answers with the date of the token it now holds, which is the result. Only one refresh runs at
// a time in the process, and every attempt is kept in the token history.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "platform/http_client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"
#include "util/result.hpp"

namespace plomix {

namespace auth {
class AuthManager;
}  // namespace auth

namespace json {
class Reader;
class Writer;
}  // namespace json

namespace marking {

// One refresh at a time, background or manual; waiters are served in the order they asked.
extern runtime::Semaphore REFRESH_LOCK;

inline constexpr std::string_view REFRESH_BUSY = "Другое обновление токена уже выполняется";
inline constexpr std::string_view EMPTY_CHALLENGE = "empty CRPT authentication challenge";
inline constexpr std::string_view NO_TOKEN_DATE = "Plomix не вернул дату получения токена";
inline constexpr std::string_view BAD_TOKEN_DATE = "Plomix вернул неверную дату токена";
inline constexpr std::string_view CRPT_SOURCE = "Честный знак";
inline constexpr std::string_view SUZ_SOURCE = "СУЗ";

// The path of the marking API under the cabinet root.
inline constexpr std::string_view MARKING_API_PATH = "/api/client/";

// The challenge call's answer; both members must be non-empty to be used.
struct AuthChallenge {
  std::string data;
  std::string uuid;
};

// The token call's body: the Base64 signature, the challenge's uuid, and whether this is the
// Chestny ZNAK token (true) or the SUZ token (false).
struct SignedChallenge {
  std::string data;
  std::string uuid;
  bool united = false;
};

// The token call's answer: the dates (RFC 3339) of the two tokens the service holds.
struct TokenResponseDate {
  std::optional<std::string> token_created_date;
  std::optional<std::string> suz_token_date;
};

void read_json(json::Reader& reader, AuthChallenge& out);
void write_json(json::Writer& writer, const SignedChallenge& value);
void read_json(json::Reader& reader, TokenResponseDate& out);

// The source label of a token kind's journal lines: "СУЗ" or "Честный знак".
[[nodiscard]] std::string_view source_of(bool is_suz);

// The token date of the answer in Unix seconds: "suzTokenDate" for SUZ, "tokenCreatedDate"
// otherwise, with its offset, fractions of a second dropped, not before 1970.
[[nodiscard]] Result<std::uint64_t> token_date(const TokenResponseDate& answer, bool is_suz);

// The options of every client that token refreshes are sent with: the service's 30 s total
// time-out (like every client, it speaks https only and follows no redirects).
[[nodiscard]] platform::http::ClientOptions refresh_client_options();

// Refreshes one token of `organization`, sending with `client` and taking the marking API base
// from `marking`. A manual refresh fails at once with REFRESH_BUSY while another refresh runs
// (and leaves no trace); any other waits for its turn. A failure is also recorded under the
// kind's source. Cancelling it releases the lock and leaves the history with the abort text.
runtime::Task<Result<std::uint64_t>> refresh_tracked(runtime::Handle rt,
                                                     platform::http::Client client,
                                                     MarkingConfig marking,
                                                     MarkingOrganization organization,
                                                     std::shared_ptr<auth::AuthManager> auth,
                                                     bool is_suz, bool manual);

namespace detail {

// Makes the attached signature of `content` with the certificate `thumbprint`; blocking.
using Signer =
    std::function<Result<std::string>(const std::string& thumbprint, const std::string& content)>;

// The signer of the program: marking::sign_with_cryptopro, attached.
[[nodiscard]] Signer cryptopro_signer();

// refresh_tracked with another signer.
runtime::Task<Result<std::uint64_t>> refresh_with(Signer sign, runtime::Handle rt,
                                                  platform::http::Client client,
                                                  MarkingConfig marking,
                                                  MarkingOrganization organization,
                                                  std::shared_ptr<auth::AuthManager> auth,
                                                  bool is_suz, bool manual);

}  // namespace detail

}  // namespace marking
}  // namespace plomix
