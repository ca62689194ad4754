#pragma once

// The remote print journal "remote-print-pending.json": the outcomes of claimed print jobs that
// the service has not confirmed yet. An entry is written before a job is printed ("result
// unknown"), replaced by the real outcome after the print, and removed only once the service has
// confirmed that outcome, so that a crash at any moment loses no outcome and never leads to a
// second print. Its lock file "remote-print-pending.lock" keeps every other holder away while a
// gateway task, or a print it started, is still running.

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace plomix {

namespace json {
class Reader;
class Writer;
}  // namespace json

namespace platform {
class LockedFile;
}  // namespace platform

namespace gateway {

inline constexpr std::string_view STATUS_REVIEW_REQUIRED = "REVIEW_REQUIRED";
inline constexpr std::string_view STATUS_PRINTED = "PRINTED";
inline constexpr std::string_view ERROR_RESULT_UNKNOWN = "print_result_unknown";
inline constexpr std::string_view ERROR_PRINT_FAILED = "print_failed";

inline constexpr std::size_t MAX_JOURNAL_BYTES = 131'072;
inline constexpr std::size_t MAX_JOURNAL_ENTRIES = 100;

// One outcome the service has not confirmed yet; also what an acknowledgement reports.
struct Pending {
  std::string status;
  std::optional<std::string> error_code;

  // Written before the print: the outcome is not known.
  [[nodiscard]] static Pending result_unknown();
  [[nodiscard]] static Pending printed();
  [[nodiscard]] static Pending print_failed();

  bool operator==(const Pending&) const = default;
};
void read_json(json::Reader& reader, Pending& out);
void write_json(json::Writer& writer, const Pending& value);

// The journal of one gateway task. Entry keys are "{client id}:{user id}:{gateway id}:{job id}".
class Journal {
 public:
  // The journal file: "remote-print-pending.json" beside config.json.
  [[nodiscard]] static Result<std::filesystem::path> path();
  // Loads the journal at path(); a missing file is an empty journal (no file is made).
  [[nodiscard]] static Result<Journal> load();
  [[nodiscard]] static Result<Journal> load_from(std::filesystem::path file);

  // Replaces the file with the whole map, flushed to the disk before and after the move. The
  // map is not changed; a failure leaves the file as it was.
  [[nodiscard]] Status save() const;

  // The file's exact text: {"pending":{KEY:{"status":..,"error_code":..},...}}, compact.
  [[nodiscard]] std::string to_file_text() const;

  [[nodiscard]] const std::filesystem::path& file() const { return file_; }

  std::map<std::string, Pending> pending;

 private:
  explicit Journal(std::filesystem::path file) : file_(std::move(file)) {}

  std::filesystem::path file_;
};

// The locked lock file, shared by the gateway task and every print it started; the lock ends when
// the last holder lets go.
using JournalLock = std::shared_ptr<const platform::LockedFile>;

// Takes the lock on the lock file beside `journal_path` ("remote-print-pending.lock"), creating
// the file empty when missing; never waits.
[[nodiscard]] Result<JournalLock> lock_journal(const std::filesystem::path& journal_path);

}  // namespace gateway
}  // namespace plomix
