#pragma once

// An exclusive lock on a whole file, owned by one open file (not by the process): a second open of
// the same file fails to lock it even in the same process. Letting go unlocks the file before
// closing it, so the lock ends at that moment even while a child that is being started still
// holds a copy of the descriptor (it keeps one until it runs its program, which gets none).
// The system ends the lock of a holder that crashed once its descriptor and such copies are
// closed, so it is never left behind.

#include <chrono>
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
  // The same, waiting up to `limit` while the lock is held through another open file (for a lock
  // that every holder keeps only for a moment); Held once the time has passed.
  [[nodiscard]] static std::variant<std::shared_ptr<const LockedFile>, Failed> lock_within(
      const std::filesystem::path& path, std::chrono::milliseconds limit);

  // Owns `descriptor`, already open and locked (made by lock).
  explicit LockedFile(int descriptor) : descriptor_(descriptor) {}
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  ~LockedFile();  // unlocks and closes the file

 private:
  int descriptor_ = -1;
};

}  // namespace plomix::platform
