#include "platform/browser.hpp"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace plomix::platform {

namespace {
constexpr const char* kOpener = "/usr/bin/xdg-open";
}  // namespace

void open_in_browser(const std::string& url) {
  detail::open_with(kOpener, url);
}

void detail::open_with(const char* opener_path, const std::string& url) {
  // Two forks: the intermediate child ends at once and is reaped here, so the opener is adopted
  // by init and nothing of it is left for this process to wait for.
  const pid_t child = fork();
  if (child < 0)
    return;
  if (child == 0) {
    setsid();
    const pid_t opener = fork();
    if (opener == 0) {
      const char* argv[] = {opener_path, url.c_str(), nullptr};
      execv(opener_path, const_cast<char* const*>(argv));  // NOLINT: execv's historical signature
      _exit(127);
    }
    _exit(opener < 0 ? 1 : 0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace plomix::platform
