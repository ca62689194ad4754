#include "platform/descriptors.hpp"

#include <fcntl.h>

namespace plomix::platform {

void set_close_on_exec(int descriptor) {
  int flags = ::fcntl(descriptor, F_GETFD);
  if (flags >= 0)
    ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace plomix::platform
