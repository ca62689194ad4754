#pragma once

// The few file-system calls that need more control than std::filesystem gives: creating a file
// that must not exist yet, writing it whole, flushing a file or a folder to disk, and renaming
// over an existing file in one step. Failures are the operating system's message in the form
// "{description} (os error {number})".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace plomix::platform {

class OutputFile;

// Who may read and write a new file: everyone the umask allows (the usual mode of a new file),
// or only the current user (for files in a folder that other users share, such as /tmp).
enum class FileAccess { Usual, OwnerOnly };

// Creates `path` for writing; fails when anything exists there already, a link included (and
// then sets `*already_exists`).
[[nodiscard]] Result<OutputFile> create_exclusive(const std::filesystem::path& path,
                                                  bool* already_exists = nullptr,
                                                  FileAccess access = FileAccess::Usual);

// A file open for writing; closed when dropped.
class OutputFile {
 public:
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Writes all of `bytes`, repeating interrupted and partial writes; a write that accepts no
  // bytes fails with "failed to write whole buffer".
  [[nodiscard]] Status write_all(std::string_view bytes);
  // Flushes the file's data and metadata to the disk.
  [[nodiscard]] Status sync();
  // Closes the file, reporting a failure that the close itself sees.
  [[nodiscard]] Status close();

 private:
  explicit OutputFile(int descriptor) : descriptor_(descriptor) {}
  friend Result<OutputFile> create_exclusive(const std::filesystem::path& path,
                                             bool* already_exists, FileAccess access);

  int descriptor_ = -1;
};

// Reads a whole file. A failure (missing file, a folder in its place, a read error) is the
// operating system's message.
[[nodiscard]] Result<std::string> read_whole_file(const std::filesystem::path& path);

// What tells one version of a file from another without reading it: which file it is (a file
// put in place by a rename is another one), its size and the time of its last change to the
// nanosecond. A path with no file has the stamp of `exists` false and nothing else.
struct FileStamp {
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path`, links followed: one call to the system, for a check that runs
// often. No file there (nor a folder on the way to it) is not a failure; any other failure to
// inspect it is the operating system's message.
[[nodiscard]] Result<FileStamp> file_stamp(const std::filesystem::path& path);

// Moves `from` to `to`, replacing a file at `to` in one step.
[[nodiscard]] Status rename_file(const std::filesystem::path& from,
                                 const std::filesystem::path& to);

// Removes a file if it is there; failures are ignored (used for clean-up after a failure).
void remove_file(const std::filesystem::path& path) noexcept;

// Flushes a folder's entries (a rename inside it, for example) to the disk.
[[nodiscard]] Status sync_directory(const std::filesystem::path& folder);

// Removes the files of `folder` that `is_leftover` names, that are plain files (not links) of the
// current user, and that were last changed longer than `age` ago: what a killed run left
// behind. Failures are ignored.
void remove_stale_files(const std::filesystem::path& folder,
                        const std::function<bool(std::string_view name)>& is_leftover,
                        std::chrono::seconds age) noexcept;

}  // namespace plomix::platform

namespace plomix::util {

// The operating system's text for an error number: "Permission denied (os error 13)".
[[nodiscard]] std::string os_error_text(int error_number);

}  // namespace plomix::util
