/*
 * Keeps the approved web origins and the revoked defaults in one JSON file shared between copies
 * of the program, with an in-memory copy guarded by a mutex. Readers call take_file, which reloads
 * the sets only when the file's stamp changed. Writers go through change_on_file, which takes a
 * lock file shared between copies, reloads, applies an edit, saves and records the new stamp. A
 * request for an unapproved origin may park a one-shot sender under it; decide answers every
 * sender parked for that origin, and pending_origin picks the origin to show.
 */
#include "domains/domain_approvals.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <variant>

#include "config/config.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_lock.hpp"
#include "platform/file_ops.hpp"
#include "util/json.hpp"

namespace plomix::domains {
namespace {

namespace fs = std::filesystem;

// How long a change waits for another copy's change to end; each holds the lock only for one
// read and one write of the small file.
constexpr std::chrono::milliseconds LOCK_WAIT{2000};

// The default origin is approved unless it is in the revoked set, so it can be withdrawn without
// ever being stored as approved.
const std::string& default_origin() {
  return config::default_service_origin();
}

struct Sets {
  OriginSet origins;
  OriginSet revoked;
};

// The sets of the version `stamp` of the file: none when there is no file.
Result<Sets> read_sets(const fs::path& path, const platform::FileStamp& stamp) {
  // A missing file gives two empty sets, so only the default origin is approved.
  if (!stamp.exists)
    return Sets{};
  auto text = platform::read_whole_file(path);
  if (!text)
    return text.failure();
  // Any parse failure, including a missing origins member, fails the read instead of giving empty
  // sets.
  auto stored = json::parse<StoredOrigins>(*text);
  if (!stored)
    return stored.failure();
  return Sets{OriginSet(stored->origins.begin(), stored->origins.end()),
              OriginSet(stored->revoked_defaults.begin(), stored->revoked_defaults.end())};
}

// The folder of the file, made when it is missing.
Status make_folder(const fs::path& path) {
  fs::path folder = path.parent_path();
  if (folder.empty())
    return fail("Не найдена папка настроек");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    return fail("Не удалось создать папку настроек: " + util::os_error_text(ec.value()));
  return {};
}

}  // namespace

void read_json(json::Reader& reader, StoredOrigins& out) {
  reader.read_struct("StoredOrigins", {json::required("origins", out.origins),
                                       json::field("revoked_defaults", out.revoked_defaults)});
}

std::string stored_origins_text(const OriginSet& origins, const OriginSet& revoked) {
  // Pretty style, unlike the journal's compact text; both arrays are written even when empty.
  json::Writer writer(json::Style::Pretty);
  writer.begin_object();
  writer.key("origins");
  writer.begin_array();
  for (const std::string& origin : origins)
    writer.value(origin);
  writer.end_array();
  writer.key("revoked_defaults");
  writer.begin_array();
  for (const std::string& origin : revoked)
    writer.value(origin);
  writer.end_array();
  writer.end_object();
  return writer.take();
}

Status save(const fs::path& path, const OriginSet& origins, const OriginSet& revoked) {
  if (Status made = make_folder(path); !made)
    return made;
  // The file is small and rewritten whole on the next change; no flush to disk is asked for.
  auto step = platform::ReplaceStep::CreateTemp;
  Status replaced = platform::replace_file_atomically(path, stored_origins_text(origins, revoked),
                                                      /*flush_to_disk=*/false, &step);
  if (replaced)
    return {};
  switch (step) {
    case platform::ReplaceStep::CreateTemp:
      return fail("Не удалось создать файл сайтов: " + replaced.error());
    case platform::ReplaceStep::Write:
    case platform::ReplaceStep::Flush:
      return fail("Не удалось записать сайты: " + replaced.error());
    // Rename and folder-flush failures fall through to the general save message after the switch.
    case platform::ReplaceStep::Rename:
    case platform::ReplaceStep::FlushFolder:
      break;
  }
  return fail("Не удалось сохранить сайты: " + replaced.error());
}

DomainApprovals::DomainApprovals(fs::path path, OriginSet origins, OriginSet revoked_defaults,
                                 std::optional<platform::FileStamp> seen)
    : path_(std::move(path)),
      state_(State{std::move(origins), std::move(revoked_defaults), seen, {}, {}, {}}) {}

Result<std::shared_ptr<DomainApprovals>> DomainApprovals::load() {
  auto path = config::state_file_path(FILE_NAME);
  if (!path)
    return path.failure();
  return load_from(std::move(path).value());
}

Result<std::shared_ptr<DomainApprovals>> DomainApprovals::load_from(fs::path path) {
  auto stamp = platform::file_stamp(path);
  if (!stamp)
    return stamp.failure();
  auto sets = read_sets(path, *stamp);
  if (!sets)
    return sets.failure();
  return std::make_shared<DomainApprovals>(std::move(path), std::move(sets->origins),
                                           std::move(sets->revoked), *stamp);
}

void DomainApprovals::take_file(State& state, Look look) const {
  auto stamp = platform::file_stamp(path_);
  // WhenChanged skips the read when the stamp matches the last one seen; a failed stamp never
  // skips and is reported as unreadable.
  if (stamp && look == Look::WhenChanged && state.seen == *stamp)
    return;
  // Inspected before it is read: a file replaced in between is read in its newer version under
  // the older stamp, which only makes the next look read it again.
  Result<Sets> sets = stamp ? read_sets(path_, *stamp) : Result<Sets>(stamp.failure());
  // A failed stamp leaves no version seen, so the next WhenChanged look cannot match and reads
  // again.
  state.seen = stamp ? std::optional(*stamp) : std::nullopt;
  if (!sets) {
    // The sets stay as they were, unused: a broken file is never taken for an empty one.
    state.unreadable = "Не удалось прочитать список сайтов " + path_.string() + ": " + sets.error();
    return;
  }
  state.unreadable.reset();
  state.origins = std::move(sets->origins);
  state.revoked_defaults = std::move(sets->revoked);
}

Status DomainApprovals::change_on_file(const std::function<void(OriginSet&, OriginSet&)>& edit,
                                       const std::function<void(State&)>& then) {
  if (Status made = make_folder(path_); !made)
    return made;
  // Taken before the mutex: waiting for another copy never holds up this copy's requests.
  auto locked =
      platform::LockedFile::lock_within(fs::path(path_).replace_filename(LOCK_NAME), LOCK_WAIT);
  // Waits at most LOCK_WAIT; a lock still held then is reported as another copy's change, any
  // other failure as a lock that could not be opened.
  if (auto* failed = std::get_if<platform::LockedFile::Failed>(&locked)) {
    if (failed->problem == platform::LockedFile::Problem::Held)
      return fail("Список сайтов сейчас меняет другая копия программы, попробуйте ещё раз");
    return fail("Не удалось открыть блокировку списка сайтов: " + failed->error);
  }
  auto guard = state_.lock();
  if (!guard)
    return fail(std::string(STORE_UNAVAILABLE));
  State& state = **guard;
  // Always rereads under the lock, so a change another copy wrote since the last look is not
  // overwritten by this edit.
  take_file(state, Look::Always);
  if (state.unreadable)
    return fail(*state.unreadable);
  // The edit works on copies, so a failed save leaves the in-memory sets as they were.
  OriginSet origins = state.origins;
  OriginSet revoked = state.revoked_defaults;
  edit(origins, revoked);
  if (Status saved = save(path_, origins, revoked); !saved)
    return saved;
  // Nobody else writes while the lock is held, so this version is the one just written.
  auto written = platform::file_stamp(path_);
  state.seen = written ? std::optional(*written) : std::nullopt;
  state.origins = std::move(origins);
  state.revoked_defaults = std::move(revoked);
  // then runs still under both locks, so waiters are answered only after the change is on disk.
  then(state);
  return {};
}

void DomainApprovals::answer_waiters(State& state, std::string_view origin, bool allow) {
  auto entry = state.pending.find(origin);
  if (entry == state.pending.end())
    return;
  // The senders are moved out and the entry erased before any send, so the origin no longer counts
  // as pending.
  std::vector<runtime::OneShotSender<bool>> waiters = std::move(entry->second);
  state.pending.erase(entry);
  // In arrival order; a waiter whose request has gone is passed over.
  for (runtime::OneShotSender<bool>& waiter : waiters)
    (void)waiter.send(allow);
}

bool DomainApprovals::is_approved(const State& state, std::string_view origin) {
  // Example: with default origin D, empty origins and D in revoked, D is not approved; decide
  // allowing D takes it out of revoked and approves it again.
  return state.origins.contains(origin) ||
         (origin == default_origin() && !state.revoked_defaults.contains(origin));
}

Result<ApprovalCheck> DomainApprovals::check_or_wait(std::string_view origin, bool may_wait) {
  auto guard = state_.lock();
  if (!guard)
    return fail(std::string(STORE_UNAVAILABLE));
  State& state = **guard;
  take_file(state, Look::WhenChanged);
  // An unreadable file makes every check fail rather than answering from stale sets.
  if (state.unreadable)
    return fail(std::string(STORE_UNAVAILABLE));
  if (is_approved(state, origin))
    return ApprovalCheck{ApprovalCheck::Approved{}};
  if (!may_wait)
    return ApprovalCheck{ApprovalCheck::NotApproved{}};
  // The sender is parked under the origin and the receiver goes to the caller, who learns the
  // answer when decide is called for that origin.
  auto [sender, receiver] = runtime::oneshot_channel<bool>();
  auto entry = state.pending.find(origin);
  if (entry == state.pending.end())
    entry = state.pending.emplace(std::string(origin), std::vector<runtime::OneShotSender<bool>>{})
                .first;
  entry->second.push_back(std::move(sender));
  return ApprovalCheck{ApprovalCheck::Waiting{std::move(receiver)}};
}

std::optional<std::string> DomainApprovals::pending_origin() {
  auto guard = state_.lock();
  if (!guard)
    return std::nullopt;
  State& state = **guard;
  for (auto entry = state.pending.begin(); entry != state.pending.end();) {
    // Closed senders are pruned first, and an origin with none left is dropped, so only origins
    // that someone still waits for are shown.
    std::erase_if(entry->second,
                  [](const runtime::OneShotSender<bool>& waiter) { return waiter.is_closed(); });
    entry = entry->second.empty() ? state.pending.erase(entry) : std::next(entry);
  }
  // The origin already shown stays shown while it has waiters, so the prompt does not jump when
  // another origin arrives; otherwise the first entry is picked.
  if (state.shown && state.pending.contains(*state.shown))
    return state.shown;
  if (state.pending.empty()) {
    state.shown.reset();
    return std::nullopt;
  }
  state.shown = state.pending.begin()->first;
  return state.shown;
}

Status DomainApprovals::decide(std::string_view origin, bool allow) {
  if (allow)
    return change_on_file(
        [origin](OriginSet& origins, OriginSet& revoked) {
          origins.emplace(origin);
          if (auto found = revoked.find(origin); found != revoked.end())
            revoked.erase(found);
        },
        [origin](State& state) { answer_waiters(state, origin, true); });
  // A refusal changes no set and writes nothing.
  auto guard = state_.lock();
  if (!guard)
    return fail(std::string(STORE_UNAVAILABLE));
  // Waiters get false, and since the entry is erased, a later request for the origin waits anew.
  answer_waiters(**guard, origin, false);
  return {};
}

std::vector<std::string> DomainApprovals::approved_origins() {
  auto guard = state_.lock();
  if (!guard)
    return {};
  State& state = **guard;
  take_file(state, Look::WhenChanged);
  // An unreadable file gives an empty list, not a stale one.
  if (state.unreadable)
    return {};
  OriginSet listed = state.origins;
  // The default origin is listed unless revoked, whether or not the file stores it.
  if (!state.revoked_defaults.contains(default_origin()))
    listed.insert(default_origin());
  return {listed.begin(), listed.end()};
}

std::optional<std::string> DomainApprovals::unreadable() {
  auto guard = state_.lock();
  if (!guard)
    return std::nullopt;
  // Gives the message from the last look without looking at the file again.
  return (*guard)->unreadable;
}

Status DomainApprovals::revoke(std::string_view origin) {
  // Revoking answers no waiters; only the default origin is recorded as revoked, and any other
  // origin is only removed.
  return change_on_file(
      [origin](OriginSet& origins, OriginSet& revoked) {
        if (auto found = origins.find(origin); found != origins.end())
          origins.erase(found);
        if (origin == default_origin())
          revoked.emplace(origin);
      },
      [](State&) {});
}

std::size_t DomainApprovals::waiting_requests_for_tests(std::string_view origin) {
  auto guard = state_.lock();
  if (!guard)
    return 0;
  auto entry = (*guard)->pending.find(origin);
  if (entry == (*guard)->pending.end())
    return 0;
  // Counts only senders whose receivers are still open, without pruning the list as pending_origin
  // does.
  return static_cast<std::size_t>(std::count_if(
      entry->second.begin(), entry->second.end(),
      [](const runtime::OneShotSender<bool>& waiter) { return !waiter.is_closed(); }));
}

void DomainApprovals::break_lock_for_tests() {
  if (auto guard = state_.lock())
    guard->mark_broken();
}

}  // namespace plomix::domains
