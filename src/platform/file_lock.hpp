#pragma once

// An exclusive lock on a whole file, owned by one open file (not by the process): a second open of
// the same file fails to lock it even in the same process, the lock is never inherited by a child
// program, and it ends when the file is closed, so a crashed holder never leaves it behind.

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "util/result.hpp"

namespace plomix::platform {

class LockedFile {
 public:
  // How a lock attempt failed.
  enum class Problem {
    Open,  // the file could not be opened or created
    Held,  // the lock is held through another open file (or could not be taken at all)
  };
  struct Failed {
    Problem problem = Problem::Open;
    std::string error;  // the operating system's message
  };

  // Opens `path` for reading and writing, creating it empty when missing but never truncating
  // it, and takes the lock without waiting. The locked file is shared: the lock lasts until the
  // last holder lets go.
  [[nodiscard]] static std::variant<std::shared_ptr<const LockedFile>, Failed> lock(
      const std::filesystem::path& path);

  // Owns `descriptor`, already open and locked (made by lock).
  explicit LockedFile(int descriptor) : descriptor_(descriptor) {}
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  ~LockedFile();  // closes the file, which ends the lock

 private:
  int descriptor_ = -1;
};

}  // namespace plomix::platform
