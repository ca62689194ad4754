#include "gateway/loop.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "auth/auth_manager.hpp"
#include "cabinet/cabinet_session.hpp"
#include "diagnostics/diagnostics.hpp"
#include "printing/printing.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/blocking_outcome.hpp"
#include "server_http/server_http.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace plomix::gateway {

runtime::Semaphore PRINT_LOCK{1};

namespace {

constexpr std::string_view kBacklog = "Проверьте неподтверждённые задания печати";
constexpr std::string_view kBadJournalId = "Повреждён идентификатор в журнале печати";
constexpr std::string_view kAccountChanged = "Аккаунт изменился до начала печати";
constexpr std::string_view kPrintUnknown = "Неизвестен результат отправки принтеру";
constexpr std::string_view kBadJob = "Недопустимое задание удалённой печати";
constexpr std::string_view kBadData = "Повреждены данные удалённой печати";
constexpr std::string_view kBadPdf = "Недопустимый PDF для печати";
constexpr std::string_view kPrintFailedNote =
    "Сбой передачи принтеру; проверьте результат перед повтором";

constexpr std::string_view kPdfMagic = "%PDF-";

std::string claim_path(const std::string& gateway_id) {
  return "print-gateways/" + gateway_id + "/claim";
}

// Puts `outcome` under `key` and saves the journal; the map keeps it even when the save fails.
Status journal_put(Journal& journal, const std::string& key, Pending outcome) {
  journal.pending.insert_or_assign(key, std::move(outcome));
  return journal.save();
}

Status journal_remove(Journal& journal, const std::string& key) {
  journal.pending.erase(key);
  return journal.save();
}

// The gateway's checks that precede every exchange: the account's session, the gateway's
// credentials and a heartbeat with `enabled`.
struct Checked {
  cabinet::CabinetSession session;
  Credentials gateway;
};
runtime::Task<Result<Checked>> checked_session(runtime::Handle rt,
                                               std::shared_ptr<auth::AuthManager> auth,
                                               RemotePrintConfig settings, bool enabled) {
  auto opening = auth->cabinet();
  auto session = co_await std::move(opening);
  if (!session)
    co_return session.failure();
  auto reading = credentials(rt, *session, settings);
  auto gateway = co_await std::move(reading);
  if (!gateway)
    co_return gateway.failure();
  auto beating = heartbeat(*session, settings, gateway->gateway_id, gateway->secret, enabled);
  auto beat = co_await std::move(beating);
  if (!beat)
    co_return beat.failure();
  co_return Checked{std::move(*session), std::move(*gateway)};
}

// The print on the blocking pool. The job owns the permit and a reference to the lock file, and
// gives back the lock reference and then the permit as soon as the print has returned, whether or
// not this task still waits for it.
runtime::Task<runtime::JobResult<Status>> print_on_blocking_pool(
    runtime::Handle rt, Printer print, runtime::SemaphorePermit permit, JournalLock lock,
    std::string printer, std::string data, std::uint16_t copies) {
  auto job = [print = std::move(print), permit = std::optional(std::move(permit)),
              lock = std::move(lock), printer = std::move(printer), data = std::move(data),
              copies]() mutable -> Status {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    Status printed = print(printer, std::span(bytes, data.size()), copies);
    lock.reset();
    permit.reset();
    return printed;
  };
  auto running = runtime::on_blocking_pool<Status>(rt, std::move(job));
  co_return co_await std::move(running);
}

// One gateway task of this process holds the lock file at a time. The supervisor starts the task
// that replaces a cancelled one without waiting for the old one to end, and the old one's prints
// keep the lock until they return; the new task waits here for all of them rather than taking the
// lock for another copy of the program and trying again a cycle later.
runtime::AsyncMutex& gateway_in_this_process() {
  static runtime::AsyncMutex mutex;
  return mutex;
}

// The lock file together with this process's turn: shared like the lock, the file is closed
// before the turn passes on.
JournalLock with_turn(runtime::AsyncMutexLock turn, JournalLock file) {
  struct Held {
    runtime::AsyncMutexLock turn;
    JournalLock file;
  };
  auto held = std::make_shared<const Held>(Held{std::move(turn), std::move(file)});
  const platform::LockedFile* locked = held->file.get();
  return JournalLock(std::move(held), locked);
}

}  // namespace

Printer installed_printer() {
  return [](const std::string& printer, std::span<const std::uint8_t> pdf, std::uint16_t copies) {
    return printing::print(printer, false, pdf, copies);
  };
}

void read_json(json::Reader& r, Claim& v) {
  r.read_struct("Claim", {json::required("id", v.id), json::required("printer", v.printer),
                          json::required("copies", v.copies), json::required("pdf", v.pdf)});
}

std::string entry_prefix(const RemotePrintConfig& settings, const std::string& gateway_id) {
  return std::to_string(settings.client_id) + ":" + std::to_string(settings.user_id) + ":" +
         gateway_id + ":";
}

Result<std::string> print_data(const Claim& claim, const RemotePrintConfig& settings) {
  const bool configured = std::find(settings.printers.begin(), settings.printers.end(),
                                    claim.printer) != settings.printers.end();
  if (!valid_id(claim.id) || !configured || claim.copies < 1 || claim.copies > MAX_COPIES ||
      claim.pdf.size() > MAX_PDF_BASE64_CHARS)
    return fail(std::string(kBadJob));
  auto data = util::base64_decode(claim.pdf);
  if (!data)
    return fail(std::string(kBadData));
  if (data->size() < kPdfMagic.size() || data->size() > MAX_PDF_BYTES ||
      !data->starts_with(kPdfMagic))
    return fail(std::string(kBadPdf));
  return std::move(*data);
}

runtime::Task<Status> resume(GatewayTask& task, const cabinet::CabinetSession& session,
                             const Credentials& gateway, const std::string& prefix) {
  // A copy: the map changes while it is walked.
  const auto entries = task.journal.pending;
  for (const auto& [key, outcome] : entries) {
    if (!key.starts_with(prefix))
      continue;
    std::string_view job_id = key;
    while (job_id.starts_with(prefix))
      job_id.remove_prefix(prefix.size());
    if (!valid_id(job_id))
      co_return fail(std::string(kBadJournalId));
    auto sending =
        acknowledge(session, gateway.gateway_id, gateway.secret, std::string(job_id), outcome);
    auto sent = co_await std::move(sending);
    if (!sent)
      co_return sent;
    if (auto removed = journal_remove(task.journal, key); !removed)
      co_return removed;
  }
  co_return Status{};
}

runtime::Task<Result<bool>> reconcile(GatewayTask& task) {
  auto checking = checked_session(task.rt, task.auth, task.settings, true);
  auto checked = co_await std::move(checking);
  if (!checked)
    co_return checked.failure();
  const Credentials& gateway = checked->gateway;
  const std::string prefix = entry_prefix(task.settings, gateway.gateway_id);

  auto resuming = resume(task, checked->session, gateway, prefix);
  if (auto resumed = co_await std::move(resuming); !resumed)
    co_return resumed.failure();
  if (task.journal.pending.size() >= MAX_OUTSTANDING)
    co_return fail(std::string(kBacklog));

  auto request = gateway_request(checked->session, claim_path(gateway.gateway_id), gateway.secret);
  if (!request)
    co_return request.failure();
  auto claiming = server_http::json<std::vector<Claim>>(std::move(*request));
  auto claims = co_await std::move(claiming);
  if (!claims)
    co_return claims.failure();
  if (claims->empty())
    co_return false;
  // One job per cycle; the rest of the reply is left to the service to hand out again.
  Claim claim = std::move(claims->front());
  claims->clear();

  auto data = print_data(claim, task.settings);
  if (!data)
    co_return data.failure();

  // Write-ahead: from here on a crash leaves "result unknown", never a second print.
  const std::string key = prefix + claim.id;
  if (auto saved = journal_put(task.journal, key, Pending::result_unknown()); !saved)
    co_return saved.failure();

  auto reopening = task.auth->cabinet();
  auto now = co_await std::move(reopening);
  if (!now)
    co_return now.failure();
  auto owner_before = checked->session.identity();
  if (!owner_before)
    co_return owner_before.failure();
  auto owner_now = now->identity();
  if (!owner_now)
    co_return owner_now.failure();
  if (*owner_before != *owner_now)
    co_return fail(std::string(kAccountChanged));

  auto acquiring = PRINT_LOCK.acquire();
  auto permit = co_await std::move(acquiring);
  auto printing = print_on_blocking_pool(task.rt, task.print, std::move(permit), task.lock,
                                         std::move(claim.printer), std::move(*data), claim.copies);
  auto job = co_await std::move(printing);
  const auto* printed = std::get_if<Status>(&job);
  if (printed == nullptr)
    co_return fail(std::string(kPrintUnknown));

  Pending outcome = Pending::printed();
  if (!printed->ok()) {
    // The printer's own words are not kept: the service needs only the fact.
    diagnostics::record(SOURCE, kPrintFailedNote);
    outcome = Pending::print_failed();
  }
  if (auto saved = journal_put(task.journal, key, outcome); !saved)
    co_return saved.failure();

  auto sending = acknowledge(*now, gateway.gateway_id, gateway.secret, claim.id, outcome);
  if (auto sent = co_await std::move(sending); !sent)
    co_return sent.failure();
  if (auto removed = journal_remove(task.journal, key); !removed)
    co_return removed.failure();
  co_return true;
}

runtime::Task<void> keep_alive(runtime::Handle rt, RemotePrintConfig settings,
                               std::shared_ptr<auth::AuthManager> auth,
                               std::shared_ptr<runtime::Notify> print_wakeup) {
  for (;;) {
    auto passing = checked_session(rt, auth, settings, true);
    if (auto pass = co_await std::move(passing); !pass)
      diagnostics::record(KEEP_ALIVE_SOURCE, pass.error());
    print_wakeup->notify_one();
    co_await runtime::sleep_for(CYCLE_PAUSE);
  }
}

runtime::Task<void> pause(runtime::Handle rt, std::shared_ptr<auth::AuthManager> auth,
                          RemotePrintConfig previous) {
  auto pass = [](runtime::Handle handle, std::shared_ptr<auth::AuthManager> manager,
                 RemotePrintConfig settings) -> runtime::Task<void> {
    auto passing = checked_session(handle, manager, settings, false);
    // Whatever the pass gives is dropped: the settings it was for are gone.
    (void)co_await std::move(passing);
  };
  auto limited = runtime::timeout(PAUSE_LIMIT, pass(rt, std::move(auth), std::move(previous)));
  (void)co_await std::move(limited);
}

runtime::Task<void> run(runtime::Handle rt, RemotePrintConfig settings,
                        std::shared_ptr<auth::AuthManager> auth,
                        std::shared_ptr<runtime::Notify> print_wakeup) {
  if (!settings.enabled)
    co_return;
  auto entering = gateway_in_this_process().lock();
  runtime::AsyncMutexLock turn = co_await std::move(entering);
  std::filesystem::path journal_path;
  JournalLock lock;
  for (;;) {
    auto path = Journal::path();
    auto locked = path ? lock_journal(*path) : Result<JournalLock>(path.failure());
    if (locked) {
      journal_path = std::move(*path);
      lock = with_turn(std::move(turn), std::move(*locked));
      break;
    }
    diagnostics::record(SOURCE, locked.error());
    co_await runtime::sleep_for(CYCLE_PAUSE);
  }

  AbortTask keeping_alive = rt.spawn(keep_alive(rt, settings, auth, print_wakeup));
  auto journal = Journal::load_from(journal_path);
  if (!journal) {
    diagnostics::record(SOURCE, journal.error());
    co_return;
  }
  GatewayTask task{rt, std::move(settings), std::move(auth), std::move(lock), std::move(*journal)};
  for (;;) {
    auto cycling = reconcile(task);
    auto cycle = co_await std::move(cycling);
    if (cycle && *cycle)
      continue;
    if (!cycle)
      diagnostics::record(SOURCE, cycle.error());
    // A wake-up sent during the cycle is still pending in the signal and ends this wait at once.
    auto waiting = runtime::timeout(CYCLE_PAUSE, print_wakeup->notified());
    (void)co_await std::move(waiting);
  }
}

}  // namespace plomix::gateway
