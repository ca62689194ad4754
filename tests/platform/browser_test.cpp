#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/browser.hpp"
#include "support/temp_dir.hpp"

namespace plomix::platform {
namespace {

using plomix::testing::read_file;
using plomix::testing::TempDir;
using plomix::testing::write_file;

// An opener that takes its time and then writes the one argument it got.
std::filesystem::path slow_opener(const TempDir& dir) {
  const auto script = dir / "opener.sh";
  write_file(script, "#!/bin/sh\nsleep 1\nprintf '%s' \"$1\" > \"" + (dir / "got").string() +
                         ".tmp\"\nmv \"" + (dir / "got").string() + ".tmp\" \"" +
                         (dir / "got").string() + "\"\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

TEST(OpenInBrowser, HandsTheAddressOverAsOneArgumentWithoutWaiting) {
  TempDir dir;
  const auto opener = slow_opener(dir);
  // Shell syntax in the address must reach the opener untouched.
  const std::string url = "https://example.org/a?b=1&c=$(touch x);d `e` 'f'";

  const auto started = std::chrono::steady_clock::now();
  detail::open_with(opener.c_str(), url);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));

  const auto got = dir / "got";
  for (int i = 0; i < 100 && !std::filesystem::exists(got); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(std::filesystem::exists(got));
  EXPECT_EQ(read_file(got), url);
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
}

TEST(OpenInBrowser, AnOpenerThatCannotStartChangesNothing) {
  detail::open_with("/nonexistent/opener", "https://example.org/");
  SUCCEED();
}

}  // namespace
}  // namespace plomix::platform
