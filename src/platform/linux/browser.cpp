#include "platform/browser.hpp"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/linux/spawn.hpp"

namespace plomix::platform {

namespace {
constexpr const char* kOpener = "/usr/bin/xdg-open";

// Waits for the opener to end, so that it leaves no zombie behind; it may wait as long as the
// browser it started stays open, so nobody waits for this thread.
void reap_in_background(pid_t opener) {
  try {
    std::thread([opener] {
      int status = 0;
      while (::waitpid(opener, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the ended opener stays a zombie until this process ends.
  }
}
}  // namespace

void open_in_browser(const std::string& url) {
  detail::open_with(kOpener, url);
}

void detail::open_with(const char* opener_path, const std::string& url) {
  // A process group of its own keeps the opener and the browser it starts out of the signals
  // sent to this program's group. It gets this program's standard error for its complaints and
  // the null device for the rest, so nothing it writes mixes with this program's output.
  SpawnStreams streams;
  streams.error_output = STDERR_FILENO;
  int error = 0;
  const pid_t opener = spawn_program(opener_path, {url}, child_environment(), streams, true, error);
  if (opener > 0)
    reap_in_background(opener);
}

}  // namespace plomix::platform
