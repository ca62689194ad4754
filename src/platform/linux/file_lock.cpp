#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/file_ops.hpp"

namespace plomix::platform {

std::variant<std::shared_ptr<const LockedFile>, LockedFile::Failed> LockedFile::lock(
    const std::filesystem::path& path) {
  return lock_within(path, std::chrono::milliseconds(0));
}

std::variant<std::shared_ptr<const LockedFile>, LockedFile::Failed> LockedFile::lock_within(
    const std::filesystem::path& path, std::chrono::milliseconds limit) {
  // A holder lets go within milliseconds; looking this often costs nothing while it does.
  constexpr std::chrono::milliseconds LOOK_AGAIN_AFTER{2};
  int descriptor = -1;
  do {
    // flock locks belong to the open file description, so a second open in this process is
    // refused too. O_CLOEXEC keeps the descriptor out of the programs children run; a child
    // still holds a copy from the moment it is made until it runs its program.
    descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0)
    return Failed{Problem::Open, util::os_error_text(errno)};
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR)
      continue;
    if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= give_up) {
      ::close(descriptor);
      return Failed{Problem::Held, util::os_error_text(error)};
    }
    std::this_thread::sleep_for(LOOK_AGAIN_AFTER);
  }
  return std::make_shared<const LockedFile>(descriptor);
}

LockedFile::~LockedFile() {
  if (descriptor_ < 0)
    return;
  // Unlocked explicitly first: closing alone ends the lock only once every copy of the
  // descriptor is closed, and a child being started at this moment may still hold one.
  ::flock(descriptor_, LOCK_UN);
  ::close(descriptor_);
}

}  // namespace plomix::platform
