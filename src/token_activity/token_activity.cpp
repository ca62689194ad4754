/*
 * Keeps the refresh history of each organisation's tokens in one process-wide map behind a mutex
 * that can break. The map is loaded from the file on first use, and every later change is made
 * under the same lock. `Attempt::begin` and `Attempt::finish` update one entry and write the whole
 * map back before releasing the lock, so files are written in the order of the changes. A failed
 * write never reaches the caller. `snapshot` hands out copies, and a separate atomic counter lets
 * readers spot new successes without taking the lock.
 */
#include "token_activity/token_activity.hpp"

#include <atomic>
#include <chrono>
#include <system_error>
#include <utility>

#include "config/config.hpp"
#include "diagnostics/diagnostics.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_ops.hpp"
#include "runtime/broken_mutex.hpp"
#include "util/json.hpp"
#include "util/utf.hpp"

namespace plomix::token_activity {
namespace {

struct State {
  Entries entries;
  bool loaded = false;
};

using Store = runtime::BrokenMutex<State>;

// Never destroyed, so that an attempt dropped while the process ends is still safe.
Store*& store_slot() {
  // Returned by reference to the pointer, so `reset_for_tests` can swap the store in place for
  // every later caller.
  static Store* store = new Store();
  return store;
}

std::atomic<std::uint64_t> successes{0};

std::uint64_t now_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock set before 1970 yields 0 rather than a wrapped huge value.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// A missing, unreadable or damaged file is an empty history, silently.
Entries load() {
  auto file = path();
  if (!file)
    return {};
  auto text = platform::read_whole_file(*file);
  if (!text)
    return {};
  auto parsed = json::parse<Entries>(*text);
  return parsed ? std::move(*parsed) : Entries{};
}

// The map under its lock, loaded on first use; nothing when the lock is broken.
std::optional<Store::Guard> lock_loaded() {
  auto guard = store_slot()->lock();
  // `loaded` is set even when `load` gave an empty map. A damaged file is therefore not read
  // again, and it is overwritten by the next `persist`.
  if (guard && !(*guard)->loaded) {
    (*guard)->entries = load();
    (*guard)->loaded = true;
  }
  return guard;
}

Status write_file(const Entries& entries) {
  auto file = path();
  // A bare file name with no folder is treated like an unknown settings folder.
  if (!file || !file->has_parent_path())
    return fail(std::string(NO_SETTINGS_FOLDER));
  std::error_code error;
  // The error_code overload reports a failure here instead of throwing it.
  std::filesystem::create_directories(file->parent_path(), error);
  if (error)
    return fail(util::os_error_text(error.value()));
  // The history is rewritten whole at the next change; it is not flushed to disk.
  return platform::replace_file_atomically(*file, file_text(entries), false);
}

}  // namespace

// Organisation 42 with is_suz true gives "42:suz"; with is_suz false it gives "42:crpt".
std::string key(std::uint64_t organization_id, bool is_suz) {
  return std::to_string(organization_id) + (is_suz ? ":suz" : ":crpt");
}

void read_json(json::Reader& reader, TokenActivity& out) {
  reader.read_struct("TokenActivity", {json::field("last_attempt_at", out.last_attempt_at),
                                       json::field("last_success_at", out.last_success_at),
                                       json::field("last_error_at", out.last_error_at),
                                       json::field("last_error", out.last_error)});
}

void write_json(json::Writer& writer, const TokenActivity& value) {
  writer.begin_object();
  writer.member("last_attempt_at", value.last_attempt_at);
  writer.member("last_success_at", value.last_success_at);
  writer.member("last_error_at", value.last_error_at);
  writer.member("last_error", value.last_error);
  writer.end_object();
}

std::string file_text(const Entries& entries) {
  json::Writer writer(json::Style::Pretty);
  writer.begin_object();
  // Members follow the map's string order, so "10:crpt" comes before "9:crpt". `in_progress` is
  // never written.
  for (const auto& [name, activity] : entries)
    writer.member(name, activity);
  writer.end_object();
  return writer.take();
}

std::optional<std::filesystem::path> path() {
  auto file = config::state_file_path(FILE_NAME);
  if (!file)
    return std::nullopt;
  return std::move(*file);
}

void persist(const Entries& entries) {
  // Only std::exception is turned into a failure text. Either way, a failed write ends up as one
  // journal line.
  Status written = [&]() -> Status {
    try {
      return write_file(entries);
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  }();
  if (!written)
    diagnostics::record(SOURCE, "Не удалось сохранить историю: " + written.error());
}

Attempt Attempt::begin(std::uint64_t organization_id, bool is_suz) {
  // The attempt exists before the lock is tried. Even when the history is broken, the caller gets
  // a guard whose later `finish` quietly does nothing.
  Attempt attempt(organization_id, is_suz);
  try {
    if (auto guard = lock_loaded()) {
      // `operator[]` creates a default entry for a token seen for the first time.
      TokenActivity& entry = (*guard)->entries[key(organization_id, is_suz)];
      entry.last_attempt_at = now_seconds();
      entry.in_progress = true;
      // Written while the lock is still held, so a concurrent `finish` cannot save an older map
      // after this one.
      persist((*guard)->entries);
    }
  } catch (...) {
    // The lock was broken while unwinding; the history ignores every change from now on.
  }
  return attempt;
}

void Attempt::finish(const Result<std::uint64_t>& result) noexcept {
  if (finished_)
    return;
  // Set before locking: a repeat call, or the destructor after a `finish` that threw, returns at
  // once.
  finished_ = true;
  try {
    auto guard = lock_loaded();
    if (!guard)
      return;
    TokenActivity& entry = (*guard)->entries[key(organization_id_, is_suz_)];
    entry.in_progress = false;
    if (result) {
      entry.last_success_at = *result;
      entry.last_error_at.reset();
      entry.last_error.reset();
    } else {
      entry.last_error_at = now_seconds();
      // Only the first 500 characters of the failure text are kept.
      entry.last_error = std::string(util::first_characters(result.error(), MAX_ERROR_CHARACTERS));
    }
    persist((*guard)->entries);
    // Counted only after the entry is written, and only on success. A failed write still counts,
    // because `persist` does not report failure to its caller.
    if (result)
      successes.fetch_add(1);
  } catch (...) {
    // As in begin: a broken lock, and nothing more to do.
  }
}

Attempt::Attempt(Attempt&& other) noexcept
    : organization_id_(other.organization_id_),
      is_suz_(other.is_suz_),
      finished_(std::exchange(other.finished_, true)) {}

Attempt::~Attempt() {
  // Does nothing when `finish` has already run.
  finish(fail(std::string(ABORTED)));
}

TokenActivity snapshot(std::uint64_t organization_id, bool is_suz) {
  try {
    auto guard = lock_loaded();
    if (!guard)
      return {};
    const Entries& entries = (*guard)->entries;
    auto found = entries.find(key(organization_id, is_suz));
    // A token with no history gives a default value: all fields empty and `in_progress` false.
    return found == entries.end() ? TokenActivity{} : found->second;
  } catch (...) {
    return {};
  }
}

std::uint64_t success_revision() {
  return successes.load();
}

namespace detail {

void reset_for_tests() {
  Store*& slot = store_slot();
  // Only the map is replaced, and the next use reloads the file. The success counter keeps its
  // value.
  delete slot;
  slot = new Store();
}

void break_lock_for_tests() {
  // After this, `lock()` yields nothing, so every later change and `snapshot` falls back to its
  // no-history path.
  if (auto guard = store_slot()->lock())
    guard->mark_broken();
}

}  // namespace detail

}  // namespace plomix::token_activity
