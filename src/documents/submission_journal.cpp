/*
 * Keeps the set of submission keys in memory and writes it through to one JSON file on every
 * change. load finds the file beside the configuration, and load_from reads it through the detail
 * text functions. add and remove change the set and then call save, which replaces the whole file
 * atomically. Keys name a kind, the organisation id and the item id, so a document and an order
 * with the same numbers never collide.
 */
#include "documents/submission_journal.hpp"

#include <iterator>
#include <system_error>
#include <vector>

#include "config/config.hpp"
#include "documents/submission_journal_detail.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_ops.hpp"
#include "util/json.hpp"

namespace plomix::documents {

namespace {

constexpr std::string_view kMissingDirectory = "missing journal directory";

}  // namespace

// Example: organisation 12 and document 345 give "document:12:345".
std::string document_key(std::uint64_t organization_id, std::uint64_t document_id) {
  return "document:" + std::to_string(organization_id) + ":" + std::to_string(document_id);
}

std::string order_key(std::uint64_t organization_id, std::uint64_t order_id) {
  return "order:" + std::to_string(organization_id) + ":" + std::to_string(order_id);
}

Result<SubmissionJournal> SubmissionJournal::load() {
  auto file = config::state_file_path(JOURNAL_FILE_NAME);
  if (!file)
    return file.failure();
  return load_from(*file);
}

Result<SubmissionJournal> SubmissionJournal::load_from(const std::filesystem::path& file) {
  SubmissionJournal journal(file);
  // Only a file that is not there is an empty journal: one that cannot be inspected may hold
  // keys, and taking it for empty would sign those documents again and overwrite it.
  std::error_code error;
  const auto status = std::filesystem::status(file, error);
  // The type is tested before the error, so a missing file gives an empty journal whatever error
  // code came with it.
  if (status.type() == std::filesystem::file_type::not_found)
    return journal;
  if (error)
    return fail(util::os_error_text(error.value()));

  auto text = platform::read_whole_file(file);
  if (!text)
    return text.failure();
  auto keys = detail::read_journal_text(*text);
  if (!keys)
    return keys.failure();
  journal.entries_ = std::move(*keys);
  return journal;
}

bool SubmissionJournal::contains(std::string_view key) const {
  return entries_.find(key) != entries_.end();
}

Status SubmissionJournal::add(const std::string& key) {
  // A key that is already present still rewrites the file.
  entries_.insert(key);
  return save();
}

Status SubmissionJournal::remove(const std::string& key) {
  // A missing key is not an error; the file is rewritten either way.
  if (auto found = entries_.find(key); found != entries_.end())
    entries_.erase(found);
  return save();
}

std::string SubmissionJournal::to_file_text() const {
  return detail::journal_text(entries_);
}

Status SubmissionJournal::save() const {
  const std::filesystem::path folder = path_.parent_path();
  // A path with no folder part fails before any file is touched.
  if (folder.empty())
    return fail(std::string(kMissingDirectory));
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error)
    return fail(util::os_error_text(error.value()));
  // A key saved before a submission must survive a crash: flushed before the rename.
  return platform::replace_file_atomically(path_, to_file_text(), /*flush_to_disk=*/true);
}

namespace detail {

Result<SubmissionJournal::Keys> read_journal_text(std::string_view text) {
  auto keys = json::parse<std::vector<std::string>>(text);
  if (!keys)
    return keys.failure();
  // The set sorts and drops duplicates, so a key that stands twice in the file is written back
  // once, in sorted order, on the next save.
  return SubmissionJournal::Keys(std::make_move_iterator(keys->begin()),
                                 std::make_move_iterator(keys->end()));
}

std::string journal_text(const SubmissionJournal::Keys& keys) {
  // Compact style over the set's sorted order makes the text depend only on the keys: the same set
  // always gives the same file.
  json::Writer writer(json::Style::Compact);
  writer.begin_array();
  for (const auto& key : keys)
    writer.value(key);
  writer.end_array();
  return writer.take();
}

}  // namespace detail
}  // namespace plomix::documents
