/*
 * Creates a uniquely named temporary file in the target's folder, writes it, optionally syncs it,
 * and renames it over the target. `step` is shared by reference with write_temp_file, so whichever
 * stage fails is the one reported. On any failure before the rename completes, the temporary file
 * is removed.
 */
#include "platform/atomic_file.hpp"

#include <algorithm>
#include <string>

#include "platform/file_ops.hpp"
#include "util/random.hpp"

namespace plomix::platform {
namespace {

constexpr std::string_view kTempPrefix = ".tmp";
constexpr std::size_t kTempRandomChars = 6;
// A name that exists already is drawn again, a few times at most.
constexpr int kNameAttempts = 16;

struct TempFile {
  std::filesystem::path path;
  OutputFile file;
};

Result<TempFile> create_temp_file(const std::filesystem::path& folder) {
  Failure last{};
  // A new name is drawn only when the drawn name already exists; any other creation failure stops
  // at once. After 16 collisions the last failure is returned.
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::filesystem::path path =
        folder / (std::string(kTempPrefix) + util::random_alnum(kTempRandomChars));
    bool already_exists = false;
    auto file = create_exclusive(path, &already_exists);
    if (file)
      return TempFile{std::move(path), std::move(file).value()};
    last = file.failure();
    if (!already_exists)
      break;
  }
  return last;
}

Status write_temp_file(OutputFile& file, std::string_view bytes, bool flush_to_disk,
                       ReplaceStep& step) {
  step = ReplaceStep::Write;
  if (Status written = file.write_all(bytes); !written)
    return written;
  if (flush_to_disk) {
    step = ReplaceStep::Flush;
    if (Status synced = file.sync(); !synced)
      return synced;
  }
  // Resetting to Write after the flush makes a failed close report Write rather than Flush.
  step = ReplaceStep::Write;
  return file.close();
}

}  // namespace

bool is_temporary_file_name(std::string_view name) {
  // The name must be exactly 4 + 6 = 10 characters: ".tmpAb3xY9" passes, while ".tmp12" and
  // ".tmpAb3xY9z" fail on length.
  if (name.size() != kTempPrefix.size() + kTempRandomChars || !name.starts_with(kTempPrefix))
    return false;
  return std::all_of(
      name.begin() + static_cast<std::ptrdiff_t>(kTempPrefix.size()), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      });
}

std::filesystem::path folder_of(const std::filesystem::path& file) {
  std::filesystem::path folder = file.parent_path();
  // A bare name such as "data.json" has an empty parent, so the current folder is used instead.
  return folder.empty() ? std::filesystem::path(".") : folder;
}

Status replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                               bool flush_to_disk, ReplaceStep* failed_step) {
  ReplaceStep step = ReplaceStep::CreateTemp;
  const std::filesystem::path folder = folder_of(target);
  Status outcome = [&]() -> Status {
    auto temp = create_temp_file(folder);
    if (!temp)
      return temp.failure();
    if (Status written = write_temp_file(temp->file, bytes, flush_to_disk, step); !written) {
      platform::remove_file(temp->path);
      return written;
    }
    step = ReplaceStep::Rename;
    if (Status renamed = rename_file(temp->path, target); !renamed) {
      platform::remove_file(temp->path);
      // A caller that asks for the step words the failure itself, so it gets the system's message
      // alone.
      if (failed_step != nullptr)
        return renamed;
      return fail("failed to persist temporary file: " + renamed.error());
    }
    // Set before the folder sync, so a failure here tells the caller the target was already
    // replaced.
    step = ReplaceStep::FlushFolder;
    if (flush_to_disk)
      return platform::sync_directory(folder);
    return {};
  }();
  if (!outcome && failed_step != nullptr)
    *failed_step = step;
  return outcome;
}

}  // namespace plomix::platform
