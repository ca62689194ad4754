#pragma once

// The write-ahead journal of signature submissions, "signing-pending.json" beside config.json.
// A key is saved here before a signed document or order is sent to the service and removed only
// after the service confirmed it; a key that stays means the submission may have reached the
// service unconfirmed, so the document loop never signs or submits it again by itself.
//
// The file is one compact JSON array of strings (no spaces, no line break at the end). Every
// change is written through at once, flushed to the disk before the file is replaced and the
// folder after it, so a key saved before a submission survives a crash or a power cut.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace plomix::documents {

inline constexpr std::string_view JOURNAL_FILE_NAME = "signing-pending.json";

// The key of a marking document: "document:{organisation id}:{document id}".
[[nodiscard]] std::string document_key(std::uint64_t organization_id, std::uint64_t document_id);
// The key of a SUZ order: "order:{organisation id}:{order id}".
[[nodiscard]] std::string order_key(std::uint64_t organization_id, std::uint64_t order_id);

class SubmissionJournal {
 public:
  // Each key at most once; heterogeneous lookup lets a view be looked up without a copy.
  using Keys = std::set<std::string, std::less<>>;

  // The journal beside config.json (config::path's failure passes on with its own text).
  [[nodiscard]] static Result<SubmissionJournal> load();
  // The journal in `file`: empty when the file does not exist; any other failure to read it, or
  // a file that is not a JSON array of strings, is an error (and the file is left alone).
  [[nodiscard]] static Result<SubmissionJournal> load_from(const std::filesystem::path& file);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] const Keys& entries() const { return entries_; }

  [[nodiscard]] bool contains(std::string_view key) const;
  // Inserts the key and saves. When the save fails the key stays in memory.
  [[nodiscard]] Status add(const std::string& key);
  // Removes the key and saves. When the save fails the key stays removed from memory.
  [[nodiscard]] Status remove(const std::string& key);
  // Replaces the file with the whole set, flushed to the disk.
  [[nodiscard]] Status save() const;

  // The file's exact text for the set.
  [[nodiscard]] std::string to_file_text() const;

 private:
  explicit SubmissionJournal(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
  Keys entries_;
};

}  // namespace plomix::documents
