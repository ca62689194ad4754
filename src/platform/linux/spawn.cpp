/*
 * Starts child programs with posix_spawn and prepares what they inherit: a close-on-exec pipe
 * whose ends sit above the standard descriptors, an environment copied from this process with
 * chosen variables replaced, and stdin, stdout and stderr each either duplicated from a given
 * descriptor or opened on /dev/null. Every other descriptor is closed in the child, and its signal
 * handling and mask are reset to defaults.
 */
#include "platform/linux/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

extern char** environ;

namespace plomix::platform {
namespace {

struct SpawnActions {
  posix_spawn_file_actions_t value;
  SpawnActions() { posix_spawn_file_actions_init(&value); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&value); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

struct SpawnAttributes {
  posix_spawnattr_t value;
  SpawnAttributes() { posix_spawnattr_init(&value); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// Returns pointers into the given strings plus a closing null, as argv and envp need; the strings
// must stay alive and unchanged while the pointers are used.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts)
    pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// A negative descriptor gives the child /dev/null on that standard stream.
void place(SpawnActions& actions, int descriptor, int target, int null_mode) {
  if (descriptor >= 0) {
    posix_spawn_file_actions_adddup2(&actions.value, descriptor, target);
  } else {
    posix_spawn_file_actions_addopen(&actions.value, target, "/dev/null", null_mode, 0);
  }
}

}  // namespace

std::optional<Pipe> make_child_pipe(int& error) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = errno;
    return std::nullopt;
  }
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd* end : {&pipe.read, &pipe.write}) {
    // The spawn actions write onto descriptors 0 to 2, so an end already sitting there could be
    // overwritten before use; it is moved to 3 or above, keeping close-on-exec.
    if (end->get() > STDERR_FILENO)
      continue;
    int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) {
      error = errno;
      return std::nullopt;
    }
    *end = UniqueFd(moved);
  }
  return pipe;
}

std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // The name runs up to the first '='; an entry without one is taken whole, since find returns
    // npos.
    std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    // A variable named in extra replaces the inherited one: with LANG=C in extra, an inherited
    // LANG entry is dropped and LANG=C is appended at the end.
    for (const auto& [extra_name, value] : extra)
      replaced = replaced || extra_name == name;
    if (!replaced)
      entries.emplace_back(text);
  }
  for (const auto& [name, value] : extra)
    entries.push_back(name + "=" + value);
  return entries;
}

pid_t spawn_program(const std::string& program, const std::vector<std::string>& arguments,
                    std::vector<std::string> environment, SpawnStreams streams,
                    bool own_process_group, int& error) {
  SpawnActions actions;
  place(actions, streams.input, STDIN_FILENO, O_RDONLY);
  place(actions, streams.output, STDOUT_FILENO, O_WRONLY);
  place(actions, streams.error_output, STDERR_FILENO, O_WRONLY);
  // Closes every descriptor above stderr in the child, so only the three standard streams are
  // passed on.
  posix_spawn_file_actions_addclosefrom_np(&actions.value, STDERR_FILENO + 1);

  SpawnAttributes attributes;
  sigset_t all_signals;
  sigset_t no_signals;
  sigfillset(&all_signals);
  sigemptyset(&no_signals);
  // A full SETSIGDEF set resets every signal to its default action and an empty SETSIGMASK set
  // unblocks all, so ignored or blocked signals are not inherited.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child the leader of a new process group whose id is its own pid.
    posix_spawnattr_setpgroup(&attributes.value, 0);
  }
  posix_spawnattr_setflags(&attributes.value, flags);
  posix_spawnattr_setsigdefault(&attributes.value, &all_signals);
  posix_spawnattr_setsigmask(&attributes.value, &no_signals);

  std::vector<std::string> argument_texts{program};
  argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv = pointers_to(argument_texts);
  std::vector<char*> envp = pointers_to(environment);

  pid_t pid = 0;
  error = ::posix_spawn(&pid, program.c_str(), &actions.value, &attributes.value, argv.data(),
                        envp.data());
  // posix_spawn returns an error number instead of setting errno; on failure the pid returned is 0
  // and the number is left in error.
  return error == 0 ? pid : 0;
}

}  // namespace plomix::platform
