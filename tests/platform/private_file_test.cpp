/*
 * Tests create_exclusive with owner-only access. A fixture makes a fresh, randomly named folder in
 * the system temporary directory for each test and removes it afterwards. One test writes binary
 * data in two pieces and checks the bytes and the permissions. The other checks that an existing
 * file or a dangling symlink is refused and left untouched, and that a missing parent folder gives
 * an error.
 */
#include "platform/file_ops.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

#include "util/random.hpp"

namespace plomix::platform {
namespace {

namespace fs = std::filesystem;

// The buffer is sized from file_size and then cut to what was actually read, so a shorter read
// leaves no trailing NULs.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes(fs::file_size(file), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

class PrivateNewFile : public ::testing::Test {
 protected:
  PrivateNewFile()
      : folder_(fs::temp_directory_path() / ("plomix-private-file-" + util::random_alnum(10))) {
    fs::create_directory(folder_);
  }
  // The error_code overload keeps the destructor from throwing; a failed cleanup is ignored.
  ~PrivateNewFile() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  fs::path folder_;
};

TEST_F(PrivateNewFile, WritesAFileOnlyTheUserCanRead) {
  const fs::path path = folder_ / "label.pdf";
  auto file = create_exclusive(path, nullptr, FileAccess::OwnerOnly);
  ASSERT_TRUE(file.ok()) << file.error();
  // The explicit length of 11 keeps the embedded NUL and 0xFF bytes. The 200000-byte tail makes
  // the write large.
  const std::string data = std::string("%PDF-1.4\n\0\xFF", 11) + std::string(200000, 'x');
  ASSERT_TRUE(file->write_all(data).ok());
  // The second write must append after the first, as the expected content data + "tail" shows.
  ASSERT_TRUE(file->write_all("tail").ok());
  ASSERT_TRUE(file->close().ok());
  EXPECT_EQ(read_file(path), data + "tail");
  // The permissions must be exactly owner read and write, with nothing for group or others.
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(PrivateNewFile, NeverReusesAnExistingName) {
  const fs::path existing = folder_ / "existing.pdf";
  std::ofstream(existing) << "someone else's";
  const fs::path target = folder_ / "target";
  const fs::path link = folder_ / "link.pdf";
  fs::create_symlink(target, link);  // dangling: following it would create `target`

  // Both paths must fail with the same error. The symlink counts as an existing name even though
  // its target does not exist.
  for (const fs::path& path : {existing, link}) {
    SCOPED_TRACE(path.string());
    const auto file = create_exclusive(path, nullptr, FileAccess::OwnerOnly);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error(), "File exists (os error 17)");
  }
  EXPECT_EQ(read_file(existing), "someone else's");
  // No `target` file means the link was not followed.
  EXPECT_FALSE(fs::exists(target));

  // The parent folder is not created, so the call fails with the OS's own message.
  const auto nowhere =
      create_exclusive(folder_ / "missing" / "x.pdf", nullptr, FileAccess::OwnerOnly);
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace plomix::platform
