/*
 * Creates a file that must not exist yet, readable only by its owner, and wraps it in a stdio
 * stream for binary writes. If fdopen fails, create closes the descriptor and removes the empty
 * file; write_all and close then work on the stream and refuse with EBADF once close has run.
 */
#include "platform/new_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace plomix::platform {
namespace {

std::string os_message(int error) {
  return std::generic_category().message(error);
}

}  // namespace

void NewFile::Closer::operator()(std::FILE* file) const {
  std::fclose(file);
}

Result<NewFile> NewFile::create(const std::filesystem::path& path) {
  // O_EXCL refuses an existing name (a link planted there included); 0600 keeps the content
  // from other users of a shared temporary folder.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return fail(os_message(errno));
  std::unique_ptr<std::FILE, Closer> file(::fdopen(fd, "wb"));
  if (!file) {
    const int error = errno;
    ::close(fd);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return fail(os_message(error));
  }
  return NewFile(std::move(file));
}

Status NewFile::write_all(std::span<const std::uint8_t> data) {
  if (!file_)
    return fail(os_message(EBADF));
  if (std::fwrite(data.data(), 1, data.size(), file_.get()) != data.size())
    return fail(os_message(errno));
  return {};
}

Status NewFile::close() {
  if (!file_)
    return fail(os_message(EBADF));
  // release hands the stream to fclose so the Closer never closes it twice; a failed flush of
  // buffered bytes shows up here.
  const int result = std::fclose(file_.release());
  if (result != 0)
    return fail(os_message(errno));
  return {};
}

}  // namespace plomix::platform
