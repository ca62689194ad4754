#pragma once

// The document loop: signs, on the user's behalf, the marking documents and SUZ orders that wait
// in the service for an organisation's signature, and delivers each signature at most once.
//
// Every pass takes the organisations of the account that have a SUZ connection and a configured
// certificate, pages through their documents in status "CREATED", signs each eligible one with a
// detached CMS signature, submits it where its type says and checks the service's confirmation;
// then it does the same for the pending SUZ orders. A submission's key is saved in the
// SubmissionJournal before it is sent and removed only once the service confirmed it, so one
// whose outcome is unknown is never repeated. The loop holds "signing-pending.lock" for its whole
// life, so two running copies of the program never sign and submit the same document.
//
// Problems are recorded under "Подпись документов"; each confirmed submission prints one line to
// standard output.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "documents/submission_journal.hpp"
#include "platform/http_client.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"
#include "util/url.hpp"

namespace plomix::auth {
class AuthManager;
}  // namespace plomix::auth

namespace plomix::documents {

inline constexpr std::string_view SOURCE = "Подпись документов";
inline constexpr std::string_view LOCK_FILE_NAME = "signing-pending.lock";
// Documents asked for per page, and the most pages (and order lists) fetched per target and pass.
inline constexpr std::size_t PAGE_ROWS = 50;
inline constexpr std::size_t MAX_PAGES = 10;

inline constexpr std::string_view NO_CONTENT = "document has no content";
inline constexpr std::string_view REJECTED = "Plomix rejected the signed document";
inline constexpr std::string_view NOT_CONFIRMED = "Plomix has not confirmed the signed document";
inline constexpr std::string_view INVALID_ORDER = "invalid signature order document";
inline constexpr std::string_view LOCK_HELD = "Другой экземпляр Tray уже подписывает документы";

// The task body, started by the background supervisor while document signing is enabled. Lives
// until it is cancelled, or ends at its start when its client, lock path or journal fails.
runtime::Task<void> run(runtime::Handle rt, DocumentConfig documents,
                        std::vector<MarkingOrganization> organizations,
                        std::shared_ptr<auth::AuthManager> auth,
                        std::shared_ptr<runtime::Notify> signature_wakeup);

// Makes the detached signature of `content` with the certificate `thumbprint`; blocking.
using Signer =
    std::function<Result<std::string>(const std::string& thumbprint, const std::string& content)>;

// The signer of the program: marking::sign_with_cryptopro, detached.
[[nodiscard]] Signer cryptopro_signer();

// What one target's pass needs: the runtime (for the signing jobs), the loop's own client, the
// documents base URL (ending with "/"), the cabinet session's access token and the signer.
struct Connection {
  runtime::Handle rt;
  platform::http::Client client;
  url::Url base;
  std::string token;
  Signer sign = cryptopro_signer();
};

// One target in one pass: its documents, then its pending orders. A failure to fetch a page or an
// order list ends the target's pass and is returned; a failure of one document or order is
// recorded and the next one is taken.
runtime::Task<Status> poll_organization(const Connection& connection,
                                        const MarkingOrganization& target,
                                        SubmissionJournal& journal);

// Signs and submits the eligible document `document_id` of `target` under `key`: fetched afresh
// and checked again, signed, its key saved, submitted and confirmed, its key removed.
runtime::Task<Status> sign_document(const Connection& connection, const MarkingOrganization& target,
                                    std::uint64_t document_id, const std::string& key,
                                    SubmissionJournal& journal);

// Signs and submits the pending SUZ order `order_id` of `target` under `key` the same way.
runtime::Task<Status> sign_order(const Connection& connection, const MarkingOrganization& target,
                                 std::uint64_t order_id, const std::string& key,
                                 SubmissionJournal& journal);

// The Base64 detached signature of the UTF-8 bytes of `content`, made on the blocking pool.
runtime::Task<Result<std::string>> sign(runtime::Handle rt, std::string thumbprint,
                                        std::string content);

// sign with another signer; a signing job that ends without a result gives SIGNING_TASK_FAILED.
runtime::Task<Result<std::string>> sign_with(runtime::Handle rt, Signer signer,
                                             std::string thumbprint, std::string content);

}  // namespace plomix::documents
