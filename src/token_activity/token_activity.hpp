#pragma once

// The history of the marking-token refreshes: for each organisation and each of its two tokens
// ("crpt" for Chestny ZNAK, "suz" for the order station SUZ) when a refresh was last attempted,
// the token date the last successful one reported, the last error with its time, and whether a
// refresh runs right now. Kept in one process-wide map under one mutex, loaded on first use from
// "token-activity.json" beside config.json and written back whole after every change; the
// running flag lives only in memory.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace plomix {

namespace json {
class Reader;
class Writer;
}  // namespace json

namespace token_activity {

inline constexpr std::string_view FILE_NAME = "token-activity.json";
// The failure an attempt ends with when it is dropped without being finished.
inline constexpr std::string_view ABORTED = "Операция прервана до получения ответа";
inline constexpr std::size_t MAX_ERROR_CHARACTERS = 500;
inline constexpr std::string_view SOURCE = "Токены";
inline constexpr std::string_view NO_SETTINGS_FOLDER = "Не найден каталог настроек";

// The history of one token. All times are Unix seconds.
struct TokenActivity {
  std::optional<std::uint64_t> last_attempt_at;  // when the last attempt began
  // The token date the service reported at the last success (not the time of the refresh).
  std::optional<std::uint64_t> last_success_at;
  std::optional<std::uint64_t> last_error_at;  // when the last failed attempt ended
  std::optional<std::string> last_error;       // its first 500 characters
  bool in_progress = false;                    // never saved

  bool operator==(const TokenActivity&) const = default;
};

// The map's key: the organisation id in decimal, ":" and "crpt" or "suz" ("42:suz").
using Entries = std::map<std::string, TokenActivity>;
[[nodiscard]] std::string key(std::uint64_t organization_id, bool is_suz);

// The guard of one refresh attempt. Dropping it unfinished finishes it as the failure ABORTED.
class Attempt {
 public:
  // Records the start (last_attempt_at = now, in_progress), creating the entry when it is new,
  // and writes the file.
  [[nodiscard]] static Attempt begin(std::uint64_t organization_id, bool is_suz);

  // Records the end: `result` is the token date, or the failure's text. A success sets
  // last_success_at and clears both error fields; a failure sets last_error_at = now and
  // last_error and keeps last_success_at. The file is written; a second finish does nothing.
  void finish(const Result<std::uint64_t>& result) noexcept;

  Attempt(Attempt&& other) noexcept;
  Attempt& operator=(Attempt&&) = delete;
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;
  ~Attempt();

 private:
  Attempt(std::uint64_t organization_id, bool is_suz)
      : organization_id_(organization_id), is_suz_(is_suz) {}

  std::uint64_t organization_id_;
  bool is_suz_;
  bool finished_ = false;
};

// A copy of one token's history; an empty one when there is none (or the map is broken).
[[nodiscard]] TokenActivity snapshot(std::uint64_t organization_id, bool is_suz);

// The number of successful attempts since the process started. Read without the mutex.
[[nodiscard]] std::uint64_t success_revision();

// The full path of "token-activity.json", or nothing when the settings folder is unknown.
[[nodiscard]] std::optional<std::filesystem::path> path();

// Writes `entries` to the file. Never fails towards its caller: a failure is recorded under
// "Токены" as "Не удалось сохранить историю: {}".
void persist(const Entries& entries);

// The file's text: pretty JSON, each value with its four keys in order, nulls written out.
[[nodiscard]] std::string file_text(const Entries& entries);

void read_json(json::Reader& reader, TokenActivity& out);
void write_json(json::Writer& writer, const TokenActivity& value);

namespace detail {
// Forgets the map and mends its lock; the next use loads the file again. For tests.
void reset_for_tests();
// Breaks the map's lock, as a holder that failed while holding it would. For tests.
void break_lock_for_tests();
}  // namespace detail

}  // namespace token_activity
}  // namespace plomix
