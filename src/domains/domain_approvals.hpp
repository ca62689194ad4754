#pragma once

// The sites whose pages may list printers and print through the local API: the approved origins,
// whether the user revoked the service's own origin (approved from the start), and the requests
// that wait for the user's decision about an origin. Stored in "print-origins.json" beside
// "config.json"; every change is in the file before it is in memory.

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
  // Reads "print-origins.json" beside the configuration file; a missing file is an empty store.
  [[nodiscard]] static Result<std::shared_ptr<DomainApprovals>> load();
  [[nodiscard]] static Result<std::shared_ptr<DomainApprovals>> load_from(
      std::filesystem::path path);

  // Under one hold of the lock: Approved, or (when the caller may wait) Waiting with a newly
  // registered waiter, or NotApproved; "Ошибка доступа к списку сайтов" when the lock is broken.
  [[nodiscard]] Result<ApprovalCheck> check_or_wait(std::string_view origin, bool may_wait);

  // The origin to ask the user about now: the one asked about last while any request of it still
  // waits, else the smallest waiting origin in byte order; waiters whose request is gone are
  // dropped first. Nothing when none waits or the lock is broken.
  [[nodiscard]] std::optional<std::string> pending_origin();

  // The user's answer for `origin`. An approval is saved first (a failed save changes nothing and
  // leaves the origin waiting); then every waiter of the origin gets the answer in arrival order.
  [[nodiscard]] Status decide(std::string_view origin, bool allow);

  // The approved origins, sorted, with the service's own origin unless it was revoked.
  [[nodiscard]] std::vector<std::string> approved_origins();

  // Withdraws the approval of `origin` (for the service's own origin: records its revocation).
  [[nodiscard]] Status revoke(std::string_view origin);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // How many requests of `origin` wait for an answer now. For tests.
  [[nodiscard]] std::size_t waiting_requests_for_tests(std::string_view origin);

  // Marks the lock as broken, as when a holder failed while holding it. For tests.
  void break_lock_for_tests();

  DomainApprovals(std::filesystem::path path, OriginSet origins, OriginSet revoked_defaults);

 private:
  struct State {
    OriginSet origins;
    OriginSet revoked_defaults;
    std::map<std::string, std::vector<runtime::OneShotSender<bool>>, std::less<>> pending;
    // The origin that pending_origin returned last, so that a newer origin never takes the
    // prompt's place while the user reads it.
    std::optional<std::string> shown;
  };

  [[nodiscard]] static bool is_approved(const State& state, std::string_view origin);

  std::filesystem::path path_;
  runtime::BrokenMutex<State> state_;
};

}  // namespace domains
}  // namespace plomix
