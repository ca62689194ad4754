// What a killed run left behind is removed at the next start: temporary files of interrupted
// saves beside config.json, and the program's own print files in the temporary folder.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/leftovers.hpp"
#include "printing/printing.hpp"
#include "support/temp_dir.hpp"

namespace plomix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_aged(const fs::path& file, std::chrono::seconds age) {
  testing::write_file(file, "left over");
  fs::last_write_time(file, fs::file_time_type::clock::now() - age);
}

TEST(Leftovers, InterruptedSavesBesideTheConfigurationAreRemovedOnceOld) {
  testing::TempDir dir;
  write_aged(dir / ".tmpAbC123", 2h);   // an interrupted save
  write_aged(dir / ".tmpXyZ789", 10s);  // maybe another copy saving right now
  write_aged(dir / ".tmpAbC1234", 2h);  // not a name the writer makes
  write_aged(dir / "config.json", 2h);
  fs::create_symlink(dir / "config.json", dir / ".tmpLnk123");
  config::remove_stale_temporary_files(dir.path());
  EXPECT_FALSE(fs::exists(dir / ".tmpAbC123"));
  EXPECT_TRUE(fs::exists(dir / ".tmpXyZ789"));
  EXPECT_TRUE(fs::exists(dir / ".tmpAbC1234"));
  EXPECT_TRUE(fs::exists(dir / "config.json"));
  EXPECT_TRUE(fs::is_symlink(dir / ".tmpLnk123"));
}

TEST(Leftovers, OldPrintFilesOfTheProgramAreRemoved) {
  testing::TempDir dir;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  write_aged(dir / "plomix-tray-AbC123.pdf", 2h);
  write_aged(dir / "plomix-tray-XyZ789.pdf", 10s);  // a print in progress
  write_aged(dir / "plomix-tray-AbC123.txt", 2h);
  write_aged(dir / "other-AbC123.pdf", 2h);
  printing::remove_stale_print_files();
  ::unsetenv("TMPDIR");
  EXPECT_FALSE(fs::exists(dir / "plomix-tray-AbC123.pdf"));
  EXPECT_TRUE(fs::exists(dir / "plomix-tray-XyZ789.pdf"));
  EXPECT_TRUE(fs::exists(dir / "plomix-tray-AbC123.txt"));
  EXPECT_TRUE(fs::exists(dir / "other-AbC123.pdf"));
}

}  // namespace
}  // namespace plomix
