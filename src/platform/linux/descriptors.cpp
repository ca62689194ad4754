#include "platform/descriptors.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace plomix::platform {

void set_close_on_exec(int descriptor) {
  int flags = ::fcntl(descriptor, F_GETFD);
  if (flags >= 0)
    ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
}

void open_standard_descriptors() {
  for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
    if (::fcntl(descriptor, F_GETFD) >= 0 || errno != EBADF)
      continue;
    // A new descriptor takes the lowest free number, which is this one, the lower ones being open
    // by now. Kept open for the whole run, and given to children like any standard descriptor.
    (void)::open("/dev/null", descriptor == STDIN_FILENO ? O_RDONLY : O_WRONLY);
  }
}

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::size_t descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return 1024;  // the usual default, when the limit cannot be read or is none
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace plomix::platform
