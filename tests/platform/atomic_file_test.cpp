/*
 * Tests `replace_file_atomically` inside a fresh temporary folder for each case. Each case writes
 * through the function, reads the target back byte for byte, and lists the folder to check that
 * nothing is left beside the target. The fixture makes a uniquely named folder under the system
 * temp directory in `SetUp` and removes it recursively in `TearDown`, so the listings only show
 * what the test itself made. Failure cases compare the exact text in the returned `Status`,
 * including the OS error number.
 */
#include "platform/atomic_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "util/random.hpp"

namespace plomix::platform {
namespace {

namespace fs = std::filesystem;

// A fresh folder of its own for each test, removed afterwards.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random ten-character suffix keeps concurrent test runs from sharing, or removing, each
    // other's folder.
    folder_ = fs::temp_directory_path() / ("plomix-atomic-" + util::random_alnum(10));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  static std::string read(const fs::path& path) {
    // The buffer is sized from the file first, so an empty file reads as an empty string with a
    // zero-byte read.
    std::string bytes(fs::file_size(path), '\0');
    std::ifstream(path, std::ios::binary)
        .read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  }
  static void write(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // Every name in `folder`, sorted.
  static std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder))
      out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path folder_;
};

TEST_F(TempDir, CreatesAndReplacesTheWholeFile) {
  const fs::path target = folder_ / "config.json";
  ASSERT_TRUE(replace_file_atomically(target, "first version, rather long", false).ok());
  EXPECT_EQ(read(target), "first version, rather long");
  const auto perms = fs::status(target).permissions();
  // The new file must be readable and writable by its owner, but not executable.
  EXPECT_NE(perms & fs::perms::owner_read, fs::perms::none);
  EXPECT_NE(perms & fs::perms::owner_write, fs::perms::none);
  EXPECT_EQ(perms & fs::perms::owner_exec, fs::perms::none);

  ASSERT_TRUE(replace_file_atomically(target, "second", true).ok());
  EXPECT_EQ(read(target), "second");
  // Empty content must truncate the target to zero bytes rather than leave "second" behind.
  ASSERT_TRUE(replace_file_atomically(target, "", false).ok());
  EXPECT_EQ(read(target), "");
  // Only the target is listed, so no temporary file outlived a successful replacement.
  EXPECT_EQ(names(folder_), std::vector<std::string>{"config.json"});
}

TEST_F(TempDir, ReplacesLargeContentExactly) {
  // The size is 5 MiB plus 3 bytes, and each byte is `i * 31 % 251` (byte 9 is 279 % 251 = 28), so
  // a lost, repeated or reordered chunk changes the content.
  std::string bytes(5 * 1024 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(i * 31 % 251);
  const fs::path target = folder_ / "remote-print-pending.json";
  ASSERT_TRUE(replace_file_atomically(target, bytes, true).ok());
  EXPECT_EQ(read(target), bytes);
}

TEST_F(TempDir, FailedRenameLeavesTheTargetAndNoTemporaryFile) {
  // A folder in the target's place cannot be replaced by a file (even for root).
  const fs::path target = folder_ / "config.json";
  fs::create_directory(target);
  write(target / "inside", "kept");
  // Creating and writing the temporary file succeeds here; only the final rename onto a folder
  // fails, and the error names that step.
  const Status result = replace_file_atomically(target, "new", true);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "failed to persist temporary file: Is a directory (os error 21)");
  EXPECT_EQ(read(target / "inside"), "kept");
  // After the failed rename, the temporary file must be gone too.
  EXPECT_EQ(names(folder_), std::vector<std::string>{"config.json"});
}

TEST_F(TempDir, UncreatableTemporaryFileReportsTheSystemMessage) {
  const fs::path not_a_folder = folder_ / "plain-file";
  write(not_a_folder, "old");
  // Both targets have a parent that cannot hold a new file: a plain file and a missing folder. So
  // the failure comes before any temporary file exists.
  const struct {
    fs::path target;
    std::string_view error;
  } cases[] = {
      {not_a_folder / "config.json", "Not a directory (os error 20)"},
      {folder_ / "missing" / "config.json", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    const Status result = replace_file_atomically(c.target, "new", false);
    ASSERT_FALSE(result.ok()) << c.target;
    EXPECT_EQ(result.error(), c.error) << c.target;
  }
  EXPECT_EQ(read(not_a_folder), "old");
  // The plain file keeps its content, and no "missing" folder was created along the way.
  EXPECT_EQ(names(folder_), std::vector<std::string>{"plain-file"});
}

}  // namespace
}  // namespace plomix::platform
