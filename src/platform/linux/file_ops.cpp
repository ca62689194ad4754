/*
 * Wraps Linux file calls for creating, writing, reading, stamping, renaming, syncing and clearing
 * out files, and turns errno into a message of system text plus number. OutputFile owns one
 * descriptor, which close or the destructor closes once, and a move hands it over;
 * create_exclusive makes one. Reads and writes are retried when a signal interrupts them.
 */
#include "platform/file_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <memory>

#include <cerrno>
#include <cstring>
#include <string>

namespace plomix::util {

// The result is copied into the string, so the buffer need only outlive the call; for example it
// yields the system text then " (os error 13)".
std::string os_error_text(int error_number) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be in `buffer`.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace plomix::util

namespace plomix::platform {
namespace {

Failure last_os_error() {
  return fail(util::os_error_text(errno));
}

}  // namespace

OutputFile::OutputFile(OutputFile&& other) noexcept : descriptor_(other.descriptor_) {
  other.descriptor_ = -1;
}

// Closes the descriptor held so far before taking over; the self check keeps a self-move from
// closing the one it would keep.
OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0)
      ::close(descriptor_);
    descriptor_ = other.descriptor_;
    other.descriptor_ = -1;
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (descriptor_ >= 0)
    ::close(descriptor_);
}

// write may take fewer bytes than asked: with 10 bytes and a first write of 4, the next is asked
// for 6. A zero-byte write would never progress, so it fails.
Status OutputFile::write_all(std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(descriptor_, data, left);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return last_os_error();
    }
    if (written == 0)
      return fail("failed to write whole buffer");
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return {};
}

Status OutputFile::sync() {
  if (::fsync(descriptor_) != 0)
    return last_os_error();
  return {};
}

// Marked closed before the call, so the destructor never closes the number again, error or not.
Status OutputFile::close() {
  const int descriptor = descriptor_;
  descriptor_ = -1;
  // Linux closes the descriptor even when close reports an error, so it is never retried.
  if (descriptor >= 0 && ::close(descriptor) != 0 && errno != EINTR)
    return last_os_error();
  return {};
}

// O_EXCL fails on an existing name, so a file already there is never truncated; the mode is
// further narrowed by the umask.
Result<OutputFile> create_exclusive(const std::filesystem::path& path, bool* already_exists,
                                    FileAccess access) {
  const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0666;
  int descriptor = -1;
  do {
    descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  } while (descriptor < 0 && errno == EINTR);
  // Set on every call, false on success; errno is only read here, so last_os_error still reports
  // the open's error.
  if (already_exists != nullptr)
    *already_exists = descriptor < 0 && errno == EEXIST;
  if (descriptor < 0)
    return last_os_error();
  return OutputFile(descriptor);
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  int descriptor = -1;
  do {
    descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0)
    return last_os_error();
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const ssize_t count = ::read(descriptor, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0) {
      const int error = errno;
      ::close(descriptor);
      return fail(util::os_error_text(error));
    }
    if (count == 0)
      break;
    bytes.append(chunk, static_cast<std::size_t>(count));
  }
  ::close(descriptor);
  return bytes;
}

Result<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // A missing file, or a path through something that is not a folder, yields a default stamp
    // instead of an error.
    if (errno == ENOENT || errno == ENOTDIR)
      return FileStamp{};
    return last_os_error();
  }
  // 1 s and 500000000 ns give modified_ns 1500000000.
  constexpr std::int64_t NS_PER_SECOND = 1'000'000'000;
  return FileStamp{.exists = true,
                   .device = static_cast<std::uint64_t>(info.st_dev),
                   .inode = static_cast<std::uint64_t>(info.st_ino),
                   .size = static_cast<std::uint64_t>(info.st_size),
                   .modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * NS_PER_SECOND +
                                  info.st_mtim.tv_nsec};
}

Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return last_os_error();
  return {};
}

void remove_file(const std::filesystem::path& path) noexcept {
  ::unlink(path.c_str());
}

// fsync on the folder itself makes entries created or renamed in it durable, which syncing the
// file alone does not.
Status sync_directory(const std::filesystem::path& folder) {
  const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0)
    return last_os_error();
  const int result = ::fsync(descriptor);
  const int sync_error = errno;
  ::close(descriptor);
  if (result != 0)
    return fail(util::os_error_text(sync_error));
  return {};
}

void remove_stale_files(const std::filesystem::path& folder,
                        const std::function<bool(std::string_view name)>& is_leftover,
                        std::chrono::seconds age) noexcept {
  struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir)
    return;
  const int folder_fd = ::dirfd(dir.get());
  const std::time_t now = std::time(nullptr);
  try {
    while (const dirent* entry = ::readdir(dir.get())) {
      if (!is_leftover(entry->d_name))
        continue;
      struct stat info {};
      if (::fstatat(folder_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        continue;
      // Only regular files of the current user are removed, without following links; with age
      // 3600, a file changed 3600 s ago stays and one changed 3601 s ago goes.
      if (!S_ISREG(info.st_mode) || info.st_uid != ::getuid() ||
          now - info.st_mtime <= static_cast<std::time_t>(age.count()))
        continue;
      ::unlinkat(folder_fd, entry->d_name, 0);
    }
  } catch (...) {
    // A predicate that fails leaves the rest in place.
  }
}

}  // namespace plomix::platform
