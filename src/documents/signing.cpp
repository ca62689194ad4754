// One target's pass: its documents page by page, then its pending SUZ orders, each signed and
// submitted under a journal key that stays until the service confirmed the submission.

#include <algorithm>
#include <cstdio>
#include <utility>
#include <variant>

#include "diagnostics/diagnostics.hpp"
#include "documents/documents.hpp"
#include "documents/records.hpp"
#include "marking/cryptopro.hpp"
#include "runtime/blocking_outcome.hpp"
#include "server_http/authorization.hpp"
#include "server_http/server_http.hpp"

namespace plomix::documents {

namespace {

constexpr std::string_view kFindPath = "document/marking/find";
constexpr std::string_view kDocumentPath = "document/getDocumentById";
constexpr std::string_view kPendingOrdersPath = "document/pending-signature-orders";
constexpr std::string_view kOrderPath = "document/getSuzDocument";
constexpr std::string_view kSendOrderPath = "document/sendSuzOrder";
constexpr std::string_view kBadAddress = "Неверный адрес документов Plomix";

// A request to `path` under the documents base, carrying the session's token.
Result<server_http::PreparedRequest> request(const Connection& connection, std::string method,
                                             std::string_view path) {
  // A path the base cannot take becomes a fixed bad-address text instead of the parser's own
  // message.
  auto target = connection.base.join(path);
  if (!target)
    return fail(std::string(kBadAddress));
  server_http::PreparedRequest prepared(connection.client, std::move(method), std::move(*target));
  // Every request carries the session's token, which loop.cpp takes from the cabinet opened at the
  // start of the pass.
  prepared.header(server_http::AUTHORIZATION_HEADER,
                  server_http::authorization_value(connection.token));
  return prepared;
}

// Callers hand a failed request here unchanged, so a bad address surfaces as the fetch's failure
// without a separate check.
template <class T>
runtime::Task<Result<T>> get_json(Result<server_http::PreparedRequest> prepared) {
  if (!prepared)
    co_return prepared.failure();
  auto fetching = server_http::json<T>(std::move(*prepared));
  co_return co_await std::move(fetching);
}

runtime::Task<Result<Document>> fetch_document(const Connection& connection,
                                               std::uint64_t document_id) {
  auto prepared = request(connection, "GET", kDocumentPath);
  // The query is added only when the request was built; a failure goes on to get_json as it is.
  if (prepared)
    prepared->query("documentId", std::to_string(document_id));
  auto fetching = get_json<Document>(std::move(prepared));
  co_return co_await std::move(fetching);
}

// Sends a submission; the answer, whose status was a success.
runtime::Task<Result<platform::http::Response>> submit(const Connection& connection,
                                                       std::string_view path, std::string body) {
  auto prepared = request(connection, "POST", path);
  if (!prepared)
    co_return prepared.failure();
  prepared->json_body(std::move(body));
  auto sending = server_http::send(std::move(*prepared));
  co_return co_await std::move(sending);
}

// A confirmed submission's line on standard output (a starter without one gets nothing).
void print_confirmed(std::string_view what, std::uint64_t id) {
  // Example: confirming document 42 writes "Plomix.tray: signed document 42" and a newline.
  const std::string line =
      "Plomix.tray: signed " + std::string(what) + " " + std::to_string(id) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushed at once, so a process reading the pipe sees each confirmation when it happens rather
  // than when the buffer fills.
  std::fflush(stdout);
}

// Whether the service confirmed a document submission sent to `path`.
runtime::Task<Status> confirmation(const Connection& connection, std::string_view path,
                                   std::uint64_t document_id, platform::http::Response answer) {
  // A false verdict fails with REJECTED, and a body that is not a boolean fails too; either way
  // the caller leaves the key in the journal.
  if (path == SIGN_PATH) {
    auto reading = server_http::response_json<bool>(std::move(answer));
    auto accepted = co_await std::move(reading);
    if (!accepted)
      co_return accepted.failure();
    if (!*accepted)
      co_return fail(std::string(REJECTED));
    co_return Status{};
  }
  // These routes answer nothing of use: the document's status, read back, tells.
  answer.close();
  auto fetching = fetch_document(connection, document_id);
  auto fresh = co_await std::move(fetching);
  if (!fresh)
    co_return fresh.failure();
  // A document still CREATED after its submission is not confirmed; any other status counts as
  // confirmation, whatever it is.
  if (fresh->status == CREATED)
    co_return fail(std::string(NOT_CONFIRMED));
  co_return Status{};
}

}  // namespace

Signer cryptopro_signer() {
  return [](const std::string& thumbprint, const std::string& content) {
    // A detached signature is sent apart from the content it signs.
    return marking::sign_with_cryptopro(thumbprint, content, /*detached=*/true);
  };
}

runtime::Task<Result<std::string>> sign(runtime::Handle rt, std::string thumbprint,
                                        std::string content) {
  // Signs with CryptoPro; sign_with takes any Signer, and the signing paths below use the one
  // carried in Connection::sign.
  return sign_with(std::move(rt), cryptopro_signer(), std::move(thumbprint), std::move(content));
}

runtime::Task<Result<std::string>> sign_with(runtime::Handle rt, Signer signer,
                                             std::string thumbprint, std::string content) {
  // The job owns its signer, thumbprint and content by move, so nothing it reads lives in this
  // coroutine's frame.
  auto job = [signer = std::move(signer), thumbprint = std::move(thumbprint),
              content = std::move(content)] { return signer(thumbprint, content); };
  // The signer blocks, so it runs on the blocking pool rather than in the coroutine.
  auto running = runtime::on_blocking_pool<Result<std::string>>(rt, std::move(job));
  auto outcome = co_await std::move(running);
  // Any outcome of the pool other than the signer's own Result becomes SIGNING_TASK_FAILED.
  if (auto* signature = std::get_if<Result<std::string>>(&outcome))
    co_return std::move(*signature);
  co_return fail(std::string(marking::SIGNING_TASK_FAILED));
}

runtime::Task<Status> sign_document(const Connection& connection, const MarkingOrganization& target,
                                    std::uint64_t document_id, const std::string& key,
                                    SubmissionJournal& journal) {
  // The row from the page is not what gets signed: the document is fetched again so that its
  // current content and type are used.
  auto fetching = fetch_document(connection, document_id);
  auto fresh = co_await std::move(fetching);
  if (!fresh)
    co_return fresh.failure();
  // The document may have changed since its page was read: then it is left alone.
  if (fresh->id != document_id || !is_eligible(*fresh, target.id))
    co_return Status{};
  // An eligible document without content fails before anything is journaled, so it is tried again
  // on the next pass.
  if (!fresh->content)
    co_return fail(std::string(NO_CONTENT));

  auto signing =
      sign_with(connection.rt, connection.sign, target.certificate_thumbprint, *fresh->content);
  auto signature = co_await std::move(signing);
  if (!signature)
    co_return signature.failure();
  const std::string_view path = submission_path(fresh->type);

  // From here until the service confirmed it, the submission's outcome is unknown: its key is
  // on the disk first, so no failure, crash or cancellation ever leads to a second one.
  if (Status saved = journal.add(key); !saved)
    co_return saved;
  // Any failure from here on returns with the key still in the journal, so poll_organization skips
  // this document on every later pass.
  auto sending = submit(connection, path, document_submission(fresh->id, *signature));
  auto answer = co_await std::move(sending);
  if (!answer)
    co_return answer.failure();
  auto confirming = confirmation(connection, path, fresh->id, std::move(*answer));
  if (Status confirmed = co_await std::move(confirming); !confirmed)
    co_return confirmed;
  // Removed only after confirmation; if this save fails, the file still holds the key and a later
  // start of the program still skips the document.
  if (Status removed = journal.remove(key); !removed)
    co_return removed;
  // Printed only after the key is gone, so each line stands for a submission that was both
  // confirmed and cleared.
  print_confirmed("document", fresh->id);
  co_return Status{};
}

runtime::Task<Status> sign_order(const Connection& connection, const MarkingOrganization& target,
                                 std::uint64_t order_id, const std::string& key,
                                 SubmissionJournal& journal) {
  auto prepared = request(connection, "GET", kOrderPath);
  if (prepared)
    prepared->query("suzOrderId", std::to_string(order_id));
  auto fetching = get_json<OrderDocument>(std::move(prepared));
  auto order = co_await std::move(fetching);
  if (!order)
    co_return order.failure();
  // An answer for another id, or one with empty text, fails before anything is signed or
  // journaled.
  if (order->id != order_id || order->document.empty())
    co_return fail(std::string(INVALID_ORDER));

  auto signing =
      sign_with(connection.rt, connection.sign, target.certificate_thumbprint, order->document);
  auto signature = co_await std::move(signing);
  if (!signature)
    co_return signature.failure();

  // As with documents, the key is on the disk before the request, so a submission with no answer
  // is never sent twice.
  if (Status saved = journal.add(key); !saved)
    co_return saved;
  auto sending = submit(connection, kSendOrderPath, order_submission(order_id, *signature));
  auto answer = co_await std::move(sending);
  if (!answer)
    co_return answer.failure();
  // Any success status confirms; the body says nothing more.
  answer->close();
  if (Status removed = journal.remove(key); !removed)
    co_return removed;
  print_confirmed("order", order_id);
  co_return Status{};
}

runtime::Task<Status> poll_organization(const Connection& connection,
                                        const MarkingOrganization& target,
                                        SubmissionJournal& journal) {
  const std::string organization = std::to_string(target.id);
  // Pages count from 1 and stop at MAX_PAGES, so one pass looks at no more than MAX_PAGES times
  // PAGE_ROWS documents.
  for (std::size_t page = 1; page <= MAX_PAGES; ++page) {
    auto prepared = request(connection, "GET", kFindPath);
    if (prepared) {
      prepared->query("organizationId", organization)
          .query("status", CREATED)
          .query("sortBy", "ID")
          .query("ascending", "true")
          .query("limit", std::to_string(PAGE_ROWS))
          .query("page", std::to_string(page));
    }
    auto fetching = get_json<DocumentPage>(std::move(prepared));
    auto listed = co_await std::move(fetching);
    if (!listed)
      co_return listed.failure();
    for (const Document& row : listed->rows) {
      // The listing already asks for CREATED, but each row is checked again for organisation,
      // status, number, service and type.
      if (!is_eligible(row, target.id))
        continue;
      const std::string key = document_key(target.id, row.id);
      // A key still in the journal marks a submission whose outcome is unknown; the loop never
      // retries it.
      if (journal.contains(key))
        continue;
      auto signing = sign_document(connection, target, row.id, key, journal);
      // One document's failure is recorded and the page goes on; only a failed listing ends this
      // target's pass.
      if (Status done = co_await std::move(signing); !done)
        diagnostics::record(SOURCE, "Документ " + std::to_string(row.id) + ": " + done.error());
    }
    // A short page is the last one; a full page asks for the next, which may come back empty.
    if (listed->rows.size() < PAGE_ROWS)
      break;
  }

  // Orders are read by cursor: each request asks for ids after the largest one seen so far,
  // starting from 0.
  std::uint64_t after_id = 0;
  for (std::size_t list = 0; list < MAX_PAGES; ++list) {
    auto prepared = request(connection, "GET", kPendingOrdersPath);
    if (prepared)
      prepared->query("organizationId", organization).query("afterId", std::to_string(after_id));
    auto fetching = get_json<std::vector<std::uint64_t>>(std::move(prepared));
    auto ids = co_await std::move(fetching);
    if (!ids)
      co_return ids.failure();
    for (std::uint64_t id : *ids) {
      // The list is not sorted: the next one starts after the largest id seen.
      after_id = std::max(after_id, id);
      const std::string key = order_key(target.id, id);
      if (journal.contains(key))
        continue;
      // A failed order does not hold the cursor back, since after_id has already moved past its
      // id.
      auto signing = sign_order(connection, target, id, key, journal);
      if (Status done = co_await std::move(signing); !done)
        diagnostics::record(SOURCE, "Заказ " + std::to_string(id) + ": " + done.error());
    }
    // A list shorter than PAGE_ROWS is the last; no more than MAX_PAGES lists are asked for in one
    // pass.
    if (ids->size() < PAGE_ROWS)
      break;
  }
  // A pass with failed documents or orders still succeeds, since those failures were recorded
  // above.
  co_return Status{};
}

}  // namespace plomix::documents
