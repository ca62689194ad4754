#pragma once

// Stand-in helper programs: small shell scripts written at test time and started through the
// same runner as the real helper, and checks that a process has gone.

#include <chrono>
#include <filesystem>
#include <string>

namespace plomix::testing {

// Writes an executable "#!/bin/sh" script with `body` into `folder`; its absolute path.
std::string write_script(const std::filesystem::path& folder, const std::string& name,
                         const std::string& body);

// True once the process `pid` no longer exists (or is only a zombie that is not ours), waiting
// up to `limit`.
bool process_gone(int pid, std::chrono::milliseconds limit = std::chrono::seconds(5));

// True when `pid`, a child of this process, has been reaped already (it is no child of ours any
// more). Reaps it when it was a zombie, and then says false.
bool reaped_child(int pid);

// The number of open file descriptors of this process.
int open_descriptor_count();

// The pid that a stand-in wrote into `file` (0 when none).
int read_pid(const std::filesystem::path& file);

}  // namespace plomix::testing
