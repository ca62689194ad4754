#pragma once

// Separate processes for the tests of lock files: one that tries a file's lock whenever asked,
// and one that holds copies of this process's descriptors the way a child that is being started
// does until it runs its program. Both are forked from the test process and make only
// async-signal-safe calls there.

#include <sys/types.h>

#include <filesystem>

#include "platform/linux/unique_fd.hpp"

namespace plomix::testing {

// A process that, on every ask, opens `file`, tries its exclusive lock without waiting and lets
// it go again. Make it before the test takes any lock, so that it holds no copy of one.
class LockProbe {
 public:
  explicit LockProbe(const std::filesystem::path& file);
  ~LockProbe();  // ends the process and reaps it
  LockProbe(const LockProbe&) = delete;
  LockProbe& operator=(const LockProbe&) = delete;

  // True when the probe took the lock at once; false when it was held (or the probe is gone).
  [[nodiscard]] bool takes_lock();

 private:
  pid_t pid_ = -1;
  platform::UniqueFd ask_;
  platform::UniqueFd answer_;
};

// A child forked now that keeps its copy of every descriptor this process has open, none of
// them closed on exec since it never runs a program, until the object goes.
class DescriptorCopies {
 public:
  DescriptorCopies();
  ~DescriptorCopies();  // ends the child and reaps it
  DescriptorCopies(const DescriptorCopies&) = delete;
  DescriptorCopies& operator=(const DescriptorCopies&) = delete;

  [[nodiscard]] bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace plomix::testing
