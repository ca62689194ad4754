// documents::run: the lock, the journal, and a pass every interval or at a wake-up.

#include <chrono>
#include <memory>
#include <set>
#include <system_error>
#include <utility>
#include <variant>

#include "auth/auth_manager.hpp"
#include "diagnostics/diagnostics.hpp"
#include "documents/documents.hpp"
#include "documents/signing_targets.hpp"
#include "platform/file_lock.hpp"
#include "platform/file_ops.hpp"
#include "runtime/async_mutex.hpp"

namespace plomix::documents {

namespace {

constexpr std::string_view kApiPath = "/api/";
constexpr std::string_view kLockOpenFailed = "Не удалось открыть блокировку подписи документов: ";
constexpr std::string_view kPreviousStillRunning =
    "Предыдущая задача подписи документов ещё не завершилась; ждём её";

void record(std::string_view message) {
  diagnostics::record(SOURCE, message);
}

using HeldLock = std::shared_ptr<const platform::LockedFile>;

// What keeps the lock from being taken, or the locked file.
std::variant<HeldLock, std::string> try_lock(const std::filesystem::path& file) {
  if (file.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    if (error)
      return std::string(kLockOpenFailed) + util::os_error_text(error.value());
  }
  auto attempt = platform::LockedFile::lock(file);
  if (auto* locked = std::get_if<HeldLock>(&attempt))
    return std::move(*locked);
  const auto& failed = std::get<platform::LockedFile::Failed>(attempt);
  if (failed.problem == platform::LockedFile::Problem::Held)
    return std::string(LOCK_HELD);
  return std::string(kLockOpenFailed) + failed.error;
}

// One document loop of this process works at a time. The supervisor starts a task that replaces
// a cancelled one without waiting for the old one to end; the new task waits here until the old
// one has unwound and closed the lock file, rather than taking that lock for another copy of the
// program and waiting a whole interval.
runtime::AsyncMutex& loop_in_this_process() {
  static runtime::AsyncMutex mutex;
  return mutex;
}

// Waits the interval, or less when a wake-up comes first (one that came earlier ends it at once).
runtime::Task<void> pause(std::chrono::seconds interval, runtime::Notify& wakeup) {
  auto waiting = runtime::timeout(interval, wakeup.notified());
  co_await std::move(waiting);
}

// The lock file, taken before the journal is read: while another copy of the program holds it,
// the attempt is repeated after every interval. The problem is recorded once, and again only
// when it changes. Nothing when its path cannot be found.
runtime::Task<HeldLock> hold_lock(std::chrono::seconds interval, runtime::Notify& wakeup) {
  auto file = config::state_file_path(LOCK_FILE_NAME);
  if (!file) {
    record("Журнал отправки: " + file.error());
    co_return nullptr;
  }
  std::string recorded;
  for (;;) {
    auto attempt = try_lock(*file);
    if (auto* locked = std::get_if<HeldLock>(&attempt))
      co_return std::move(*locked);
    auto& problem = std::get<std::string>(attempt);
    if (problem != recorded) {
      record(problem);
      recorded = std::move(problem);
    }
    auto pausing = pause(interval, wakeup);
    co_await std::move(pausing);
  }
}

// The state of one task between passes.
struct Loop {
  runtime::Handle rt;
  platform::http::Client client;
  DocumentConfig documents;
  std::vector<MarkingOrganization> organizations;
  std::shared_ptr<auth::AuthManager> auth;
  SubmissionJournal journal;
  // Organisations already reported as lacking a certificate, for the task's life.
  std::set<std::uint64_t> reported;
};

runtime::Task<void> one_pass(Loop& loop) {
  auto opening = loop.auth->cabinet();
  auto cabinet = co_await std::move(opening);
  if (!cabinet) {
    record("JWT недоступен: " + cabinet.error());
    co_return;
  }
  auto base = cabinet->route_api_base(loop.documents.api_base, kApiPath);
  Result<url::Url> base_url = base ? url::parse(*base) : base.failure();
  if (!base_url) {
    record("Не удалось получить организации: " + base_url.error());
    co_return;
  }
  auto listing = cabinet->organizations();
  auto available = co_await std::move(listing);
  if (!available) {
    record("Не удалось получить организации: " + available.error());
    co_return;
  }

  SigningTargets chosen = connected_signing_targets(*available, loop.organizations);
  for (std::uint64_t id : chosen.lacking_certificate) {
    if (loop.reported.insert(id).second)
      record("Организация " + std::to_string(id) + ": выберите сертификат CryptoPro");
  }
  const Connection connection{loop.rt, loop.client, std::move(*base_url), cabinet->token()};
  for (const MarkingOrganization& target : chosen.targets) {
    auto polling = poll_organization(connection, target, loop.journal);
    if (Status polled = co_await std::move(polling); !polled)
      record("Опрос организации " + std::to_string(target.id) + ": " + polled.error());
  }
}

}  // namespace

runtime::Task<void> run(runtime::Handle rt, DocumentConfig documents,
                        std::vector<MarkingOrganization> organizations,
                        std::shared_ptr<auth::AuthManager> auth,
                        std::shared_ptr<runtime::Notify> signature_wakeup) {
  auto client = platform::http::Client::create({platform::http::DOCUMENT_TIMEOUT});
  if (!client) {
    record("HTTP-клиент: " + client.error());
    co_return;
  }
  const std::chrono::seconds interval(documents.interval_seconds);

  // Both held in this frame, so they last exactly as long as the task; the lock file is closed
  // before the next task of this process is let in. A previous task that does not end keeps
  // this one waiting: said once when it lasts longer than an interval.
  auto entering = loop_in_this_process().lock(interval, [] { record(kPreviousStillRunning); });
  runtime::AsyncMutexLock alone_in_process = co_await std::move(entering);
  auto locking = hold_lock(interval, *signature_wakeup);
  HeldLock lock = co_await std::move(locking);
  if (!lock)
    co_return;

  auto journal = SubmissionJournal::load();
  if (!journal) {
    record("Журнал отправки: " + journal.error());
    co_return;
  }
  if (const std::size_t waiting = journal->entries().size(); waiting > 0) {
    record(std::to_string(waiting) + " отправок требуют проверки статуса в " +
           journal->path().string());
  }

  Loop loop{rt,
            std::move(*client),
            std::move(documents),
            std::move(organizations),
            auth,
            std::move(*journal),
            {}};
  for (;;) {
    auto passing = one_pass(loop);
    co_await std::move(passing);
    auto pausing = pause(interval, *signature_wakeup);
    co_await std::move(pausing);
  }
}

}  // namespace plomix::documents
