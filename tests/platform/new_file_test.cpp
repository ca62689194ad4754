/*
 * Tests NewFile, which creates a file at a given path and writes bytes to it: the file holds every
 * byte written, across several writes, and only its owner may read and write it. Creation fails
 * with the system's error text when the name already exists, also as a dangling symbolic link, or
 * when its folder is missing. Each test gets a fresh folder with a random name under the temp
 * directory, removed with its contents afterwards.
 */
#include "platform/new_file.hpp"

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

// Views the characters of text as bytes without copying, so the span is valid only while the
// viewed string lives.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Sizes the buffer from file_size, then shrinks it to what the read returned; binary mode keeps
// every byte as it is.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes(fs::file_size(file), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

class NewFileTest : public ::testing::Test {
 protected:
  NewFileTest()
      : folder_(fs::temp_directory_path() / ("plomix-new-file-" + util::random_alnum(10))) {
    fs::create_directory(folder_);
  }
  ~NewFileTest() override {
    // The error_code overload keeps a failed clean-up from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  fs::path folder_;
};

TEST_F(NewFileTest, WritesAFileOnlyTheUserCanRead) {
  const fs::path path = folder_ / "label.pdf";
  auto file = NewFile::create(path);
  ASSERT_TRUE(file.ok()) << file.error();
  // The 11-byte head is 9 characters, a NUL and a 0xFF byte, which a C string or text mode could
  // lose; the 200000 bytes after it make a large write.
  const std::string data = std::string("%PDF-1.4\n\0\xFF", 11) + std::string(200000, 'x');
  ASSERT_TRUE(file->write_all(bytes(data)).ok());
  // A second write must append after the first.
  ASSERT_TRUE(file->write_all(bytes("tail")).ok());
  ASSERT_TRUE(file->close().ok());
  EXPECT_EQ(read_file(path), data + "tail");
  // Exactly owner read and write, with no bits for group or others.
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(NewFileTest, NeverReusesAnExistingName) {
  const fs::path existing = folder_ / "existing.pdf";
  std::ofstream(existing) << "someone else's";
  const fs::path target = folder_ / "target";
  const fs::path link = folder_ / "link.pdf";
  // The link points at a name that does not exist yet.
  fs::create_symlink(target, link);  // dangling: following it would create `target`

  for (const fs::path& path : {existing, link}) {
    SCOPED_TRACE(path.string());
    const auto file = NewFile::create(path);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error(), "File exists");
  }
  EXPECT_EQ(read_file(existing), "someone else's");
  // Neither the existing file nor the link target may be touched.
  EXPECT_FALSE(fs::exists(target));

  // A missing parent folder fails with its own error text instead of being created.
  const auto nowhere = NewFile::create(folder_ / "missing" / "x.pdf");
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error(), "No such file or directory");
}

}  // namespace
}  // namespace plomix::platform
