#pragma once

// The sites whose pages may list printers and print through the local API: the approved origins,
// whether the user revoked the service's own origin (approved from the start), and the requests
// that wait for the user's decision about an origin. Stored in "print-origins.json" beside
// "config.json", which is the one truth about them: two running copies of the program share it.
// Every change is made on the file as it is at that moment, under the lock "print-origins.lock"
// beside it, and is in the file before it is in memory; before a request is decided or the list
// is shown, a change that another copy made is taken from the file. A file that cannot be read
// or is not valid while the program runs admits no site and is never written over.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/file_ops.hpp"
#include "runtime/broken_mutex.hpp"
#include "runtime/oneshot.hpp"
#include "util/result.hpp"

namespace plomix {
namespace json {
class Reader;
class Writer;
}  // namespace json

namespace domains {

inline constexpr std::string_view FILE_NAME = "print-origins.json";
inline constexpr std::string_view LOCK_NAME = "print-origins.lock";
inline constexpr std::string_view STORE_UNAVAILABLE = "Ошибка доступа к списку сайтов";

using OriginSet = std::set<std::string, std::less<>>;

// The content of "print-origins.json".
struct StoredOrigins {
  std::vector<std::string> origins;           // required
  std::vector<std::string> revoked_defaults;  // empty when absent
};
void read_json(json::Reader& reader, StoredOrigins& out);

// The file's exact text: pretty JSON, two-space indent, "origins" then "revoked_defaults", each
// sorted, no line break at the end.
[[nodiscard]] std::string stored_origins_text(const OriginSet& origins, const OriginSet& revoked);

// Replaces the file at `path` with the two sets, through a temporary file in its folder.
[[nodiscard]] Status save(const std::filesystem::path& path, const OriginSet& origins,
                          const OriginSet& revoked);

// The outcome of DomainApprovals::check_or_wait.
struct ApprovalCheck {
  struct Approved {};
  // A new waiter was registered: its answer arrives here (true admits the request).
  struct Waiting {
    runtime::OneShotReceiver<bool> answer;
  };
  struct NotApproved {};

  std::variant<Approved, Waiting, NotApproved> state;
};

class DomainApprovals {
 public:
  // Reads "print-origins.json" beside the configuration file; a missing file is an empty store,
  // and a file that cannot be inspected or read, or is not valid, is a failure.
  [[nodiscard]] static Result<std::shared_ptr<DomainApprovals>> load();
  [[nodiscard]] static Result<std::shared_ptr<DomainApprovals>> load_from(
      std::filesystem::path path);

  // Under one hold of the lock, on the file's sets as they are now: Approved, or (when the caller
  // may wait) Waiting with a newly registered waiter, or NotApproved; "Ошибка доступа к списку
  // сайтов" when the lock is broken or the file cannot be taken.
  [[nodiscard]] Result<ApprovalCheck> check_or_wait(std::string_view origin, bool may_wait);

  // The origin to ask the user about now: the one asked about last while any request of it still
  // waits, else the smallest waiting origin in byte order; waiters whose request is gone are
  // dropped first. Nothing when none waits or the lock is broken.
  [[nodiscard]] std::optional<std::string> pending_origin();

  // The user's answer for `origin`. An approval is made on the file first (one that cannot be
  // made changes nothing and leaves the origin waiting); then every waiter of the origin gets
  // the answer in arrival order.
  [[nodiscard]] Status decide(std::string_view origin, bool allow);

  // The approved origins as the file has them now, sorted, with the service's own origin unless
  // it was revoked; none while the file cannot be taken.
  [[nodiscard]] std::vector<std::string> approved_origins();

  // Why the file cannot be taken, as the last look at it found; nothing while it can.
  [[nodiscard]] std::optional<std::string> unreadable();

  // Withdraws the approval of `origin` (for the service's own origin: records its revocation),
  // on the file as it is now.
  [[nodiscard]] Status revoke(std::string_view origin);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // How many requests of `origin` wait for an answer now. For tests.
  [[nodiscard]] std::size_t waiting_requests_for_tests(std::string_view origin);

  // Marks the lock as broken, as when a holder failed while holding it. For tests.
  void break_lock_for_tests();

  // A store whose sets came from the version `seen` of the file; without it the first look
  // reads the file.
  DomainApprovals(std::filesystem::path path, OriginSet origins, OriginSet revoked_defaults,
                  std::optional<platform::FileStamp> seen = std::nullopt);

 private:
  struct State {
    OriginSet origins;
    OriginSet revoked_defaults;
    // The version of the file that the sets (or `unreadable`) come from; nothing when the last
    // look could not inspect the file, so that the next one reads it.
    std::optional<platform::FileStamp> seen;
    // Why the last look could not take the file; while it is set no site is approved and
    // nothing is written.
    std::optional<std::string> unreadable;
    std::map<std::string, std::vector<runtime::OneShotSender<bool>>, std::less<>> pending;
    // The origin that pending_origin returned last, so that a newer origin never takes the
    // prompt's place while the user reads it.
    std::optional<std::string> shown;
  };

  [[nodiscard]] static bool is_approved(const State& state, std::string_view origin);
  // Takes the file into `state` when its version is not the one seen last, or always.
  enum class Look { WhenChanged, Always };
  void take_file(State& state, Look look) const;
  // Makes a change of the sets on the file as it is now: under the file's lock and the mutex the
  // file is read, `edit` changes copies of its sets, and they are written whole and taken into
  // memory; `then` runs after that, still under the mutex.
  [[nodiscard]] Status change_on_file(const std::function<void(OriginSet&, OriginSet&)>& edit,
                                      const std::function<void(State&)>& then);
  static void answer_waiters(State& state, std::string_view origin, bool allow);

  std::filesystem::path path_;
  runtime::BrokenMutex<State> state_;
};

}  // namespace domains
}  // namespace plomix
