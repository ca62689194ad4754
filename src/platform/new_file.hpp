#pragma once

// A file that this process has just created and writes: nobody else's file is ever reused or
// overwritten, and only the current user may read it.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>

#include "util/result.hpp"

namespace plomix::platform {

class NewFile {
 public:
  // Creates `path`; fails when anything exists there already. A failure is the operating
  // system's message.
  [[nodiscard]] static Result<NewFile> create(const std::filesystem::path& path);

  // Writes all of `data` after what was written before.
  [[nodiscard]] Status write_all(std::span<const std::uint8_t> data);
  // Closes the file; a write that the system could not complete shows here.
  [[nodiscard]] Status close();

 private:
  struct Closer {
    void operator()(std::FILE* file) const;
  };
  explicit NewFile(std::unique_ptr<std::FILE, Closer> file) : file_(std::move(file)) {}

  std::unique_ptr<std::FILE, Closer> file_;
};

}  // namespace plomix::platform
