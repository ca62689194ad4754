/*
 * Reads, parses, caps and saves the remote print journal, and takes its lock file. Loading tells a
 * missing file, which is an empty journal, apart from one that cannot be inspected or read, is too
 * big, or is damaged, and each of those is a failure. The text is checked and built by the detail
 * functions. Saving writes the whole map through a temporary file, and each failed step has its
 * own message. The lock sits in the journal's folder and is never waited for.
 */
#include "gateway/journal.hpp"

#include <system_error>
#include <utility>
#include <variant>

#include "config/config.hpp"
#include "gateway/journal_detail.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_lock.hpp"
#include "platform/file_ops.hpp"
#include "util/json.hpp"

namespace plomix::gateway {

namespace {

constexpr std::string_view kFileName = "remote-print-pending.json";
// replace_extension turns "remote-print-pending.json" into "remote-print-pending.lock".
constexpr std::string_view kLockExtension = "lock";

constexpr std::string_view kNoFolder = "Не найден каталог журнала удалённой печати";
constexpr std::string_view kUnreadable = "Не удалось прочитать журнал удалённой печати";
constexpr std::string_view kTooBig = "Журнал удалённой печати слишком велик";
constexpr std::string_view kDamaged = "Журнал удалённой печати повреждён; нужна проверка заданий";
constexpr std::string_view kTooManyEntries = "Слишком много неподтверждённых заданий печати";

constexpr std::string_view kNoSaveFolder = "Не найден каталог журнала печати";
constexpr std::string_view kCreateFolderFailed = "Не удалось создать каталог журнала печати";
constexpr std::string_view kSaveFailed = "Не удалось сохранить журнал печати";
constexpr std::string_view kFlushFailed = "Не удалось записать журнал печати на диск";
constexpr std::string_view kReplaceFailed = "Не удалось заменить журнал печати";

constexpr std::string_view kOpenFolderFailed = "Не удалось открыть журнал печати";
constexpr std::string_view kOpenLockFailed = "Не удалось открыть блокировку печати";
// Any lock failure other than one in opening the file is reported with this text.
constexpr std::string_view kLockHeld = "Другой экземпляр Tray уже обрабатывает удалённую печать";

// The file's top-level object.
struct JournalFile {
  std::map<std::string, Pending> pending;
};
// The "pending" member is required, so a file without it fails to parse and loading reports it as
// damaged.
void read_json(json::Reader& r, JournalFile& v) {
  r.read_struct("JournalFile", {json::required("pending", v.pending)});
}

std::string_view save_failure_text(platform::ReplaceStep step) {
  switch (step) {
    case platform::ReplaceStep::CreateTemp:
    case platform::ReplaceStep::Write:
      return kSaveFailed;
    case platform::ReplaceStep::Flush:
    // The new file is in place, but it is not known to survive a power cut: the caller must not
    // act on it as if it were saved.
    case platform::ReplaceStep::FlushFolder:
      return kFlushFailed;
    case platform::ReplaceStep::Rename:
      return kReplaceFailed;
  }
  // Reached only for a value outside the listed cases.
  return kSaveFailed;
}

}  // namespace

Pending Pending::result_unknown() {
  // A print failure has the same status, so only error_code tells the two apart.
  return {std::string(STATUS_REVIEW_REQUIRED), std::string(ERROR_RESULT_UNKNOWN)};
}
Pending Pending::printed() {
  return {std::string(STATUS_PRINTED), std::nullopt};
}
Pending Pending::print_failed() {
  return {std::string(STATUS_REVIEW_REQUIRED), std::string(ERROR_PRINT_FAILED)};
}

void read_json(json::Reader& r, Pending& v) {
  r.read_struct("Pending",
                {json::required("status", v.status), json::field("error_code", v.error_code)});
}

void write_json(json::Writer& w, const Pending& v) {
  w.begin_object();
  w.member("status", v.status);
  w.member("error_code", v.error_code);
  w.end_object();
}

Result<std::filesystem::path> Journal::path() {
  // Found as every other state file is: a configuration path without a folder part names the
  // current folder.
  auto file = config::state_file_path(kFileName);
  if (!file)
    return fail(std::string(kNoFolder));
  return file;
}

Result<Journal> Journal::load() {
  auto file = path();
  if (!file)
    return file.failure();
  return load_from(std::move(*file));
}

Result<Journal> Journal::load_from(std::filesystem::path file) {
  // Only a journal that is not there is empty: a journal that cannot be inspected may hold
  // outcomes, and treating it as empty would let the next save overwrite them.
  std::error_code error;
  // The not_found type is tested before `error`, because a missing file also sets `error` and must
  // load as an empty journal.
  const auto status = std::filesystem::status(file, error);
  if (status.type() == std::filesystem::file_type::not_found)
    return Journal(std::move(file));
  if (error)
    return fail(std::string(kUnreadable));
  // The size is checked before the read, so an oversized file is never read into memory.
  const auto size = std::filesystem::file_size(file, error);
  if (error)
    return fail(std::string(kUnreadable));
  if (size > MAX_JOURNAL_BYTES)
    return fail(std::string(kTooBig));
  auto text = platform::read_whole_file(file);
  if (!text)
    return fail(std::string(kUnreadable));
  auto pending = detail::read_journal_text(*text);
  if (!pending)
    return pending.failure();
  // The constructor leaves the map empty, so the parsed entries are moved in afterwards.
  Journal journal(std::move(file));
  journal.pending = std::move(*pending);
  return journal;
}

std::string Journal::to_file_text() const {
  return detail::journal_text(pending);
}

namespace detail {

Result<std::map<std::string, Pending>> read_journal_text(std::string_view text) {
  // The file may have grown since its size was taken.
  if (text.size() > MAX_JOURNAL_BYTES)
    return fail(std::string(kTooBig));
  auto parsed = json::parse<JournalFile>(text);
  if (!parsed)
    return fail(std::string(kDamaged));
  // For example, 100 entries load and 101 fail with kTooManyEntries.
  if (parsed->pending.size() > MAX_JOURNAL_ENTRIES)
    return fail(std::string(kTooManyEntries));
  return std::move(parsed->pending);
}

std::string journal_text(const std::map<std::string, Pending>& pending) {
  json::Writer writer;
  writer.begin_object();
  writer.key("pending");
  writer.begin_object();
  // std::map yields its keys in sorted order, so the same entries always give the same text.
  for (const auto& [key, entry] : pending)
    writer.member(key, entry);
  writer.end_object();
  writer.end_object();
  return writer.take();
}

}  // namespace detail

Status Journal::save() const {
  const auto folder = file_.parent_path();
  // parent_path is empty when the path has no folder part, and then no save is tried.
  if (folder.empty())
    return fail(std::string(kNoSaveFolder));
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error)
    return fail(std::string(kCreateFolderFailed));
  // replace_file_atomically reports the failed step through `step`, which save_failure_text turns
  // into a message.
  auto step = platform::ReplaceStep::CreateTemp;
  if (!platform::replace_file_atomically(file_, to_file_text(), true, &step))
    return fail(std::string(save_failure_text(step)));
  return {};
}

Result<JournalLock> lock_journal(const std::filesystem::path& journal_path) {
  const auto folder = journal_path.parent_path();
  if (folder.empty())
    return fail(std::string(kNoSaveFolder));
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error)
    return fail(std::string(kOpenFolderFailed));
  auto lock_path = journal_path;
  // For example, ".../remote-print-pending.json" locks ".../remote-print-pending.lock".
  lock_path.replace_extension(kLockExtension);
  auto locked = platform::LockedFile::lock(lock_path);
  if (auto* failed = std::get_if<platform::LockedFile::Failed>(&locked)) {
    if (failed->problem == platform::LockedFile::Problem::Open)
      return fail(std::string(kOpenLockFailed));
    return fail(std::string(kLockHeld));
  }
  // The only other alternative of the variant is the held lock.
  return std::get<JournalLock>(std::move(locked));
}

}  // namespace plomix::gateway
