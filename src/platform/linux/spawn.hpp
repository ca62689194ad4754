#pragma once

// Starting a child program the one way this program does it (Linux only): by absolute path, with
// only the three standard descriptors given to it, default signal handling and nothing blocked.

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/unique_fd.hpp"

namespace plomix::platform {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A close-on-exec pipe whose ends sit above the standard descriptors, so that placing an end on
// 0, 1 or 2 in the child is always a real duplication (which clears close-on-exec there).
// Nothing when it cannot be made (`error` says why).
[[nodiscard]] std::optional<Pipe> make_child_pipe(int& error);

// The descriptors that become the child's standard input, output and error; -1 gives it the null
// device instead.
struct SpawnStreams {
  int input = -1;
  int output = -1;
  int error_output = -1;
};

// This process's environment with `extra` set on top (a name given there replaces the
// inherited value).
[[nodiscard]] std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& extra = {});

// Starts `program` (an absolute path, never looked up) with `arguments` after its own name and
// `environment` ("NAME=value" entries). Nothing else of this process reaches the child: not the
// local API's sockets, not the journals' files. With `own_process_group` the child leads a group
// of its own, so that it can be stopped together with anything it starts. Gives the child's
// process id, or 0 and sets `error` to the system's error number.
[[nodiscard]] pid_t spawn_program(const std::string& program,
                                  const std::vector<std::string>& arguments,
                                  std::vector<std::string> environment, SpawnStreams streams,
                                  bool own_process_group, int& error);

}  // namespace plomix::platform
