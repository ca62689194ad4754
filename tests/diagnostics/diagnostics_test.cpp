/*
 * Checks the diagnostics journal. record prints each entry to standard error after the prefix
 * "Plomix.tray: " and keeps the last 100 as "<seconds> <source>: <message>" lines. recent_errors
 * returns those kept lines oldest first. reset_for_tests runs both before and after each test, so
 * kept lines never carry over into another test.
 */
#include "diagnostics/diagnostics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace plomix {
namespace {

class Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override { diagnostics::detail::reset_for_tests(); }
  void TearDown() override { diagnostics::detail::reset_for_tests(); }
};

// The seconds field, checked to be a plausible current time, and the rest of the line.
std::string after_seconds(const std::string& line) {
  auto space = line.find(' ');
  EXPECT_NE(space, std::string::npos);
  // A stamp above 1,700,000,000 seconds counts as plausibly the current time.
  EXPECT_GT(std::stoll(line.substr(0, space)), 1'700'000'000LL) << line;
  return line.substr(space + 1);
}

TEST_F(Diagnostics, KeepsTheLast100LinesOldestFirst) {
  EXPECT_TRUE(diagnostics::recent_errors().empty());
  ::testing::internal::CaptureStderr();
  // 101 records into a capacity of 100 push out m1, so m2 is the oldest one kept.
  for (int i = 1; i <= 101; ++i)
    diagnostics::record("Локальный API", "m" + std::to_string(i));
  std::string printed = ::testing::internal::GetCapturedStderr();

  auto lines = diagnostics::recent_errors();
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(after_seconds(lines.front()), "Локальный API: m2");
  EXPECT_EQ(after_seconds(lines.back()), "Локальный API: m101");
  // Every record reached standard error, the first one included.
  EXPECT_EQ(printed.rfind("Plomix.tray: ", 0), 0u);
  EXPECT_NE(printed.find("Локальный API: m1\n"), std::string::npos);
  EXPECT_NE(printed.find("Локальный API: m101\n"), std::string::npos);
}

TEST_F(Diagnostics, LineFormEdgeCases) {
  struct Case {
    long long seconds;
    std::string source, message, line;
  };
  const Case cases[] = {
      {1700000000, "Токены", "сбой", "1700000000 Токены: сбой"},
      {-5, "Токены", "before 1970", "0 Токены: before 1970"},
      {42, "СУЗ", "", "42 СУЗ: "},
      {7, "Настройки", "two\nlines", "7 Настройки: two\nlines"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diagnostics::format_line(c.seconds, c.source, c.message), c.line);
  }

  ::testing::internal::CaptureStderr();
  diagnostics::record("Настройки", "two\nlines");
  std::string printed = ::testing::internal::GetCapturedStderr();
  auto lines = diagnostics::recent_errors();
  ASSERT_EQ(lines.size(), 1u);  // a line break does not split the entry
  EXPECT_EQ(after_seconds(lines[0]), "Настройки: two\nlines");
  EXPECT_EQ(printed, "Plomix.tray: " + lines[0] + "\n");
}

TEST_F(Diagnostics, BrokenLockStillPrintsButKeepsNothing) {
  diagnostics::record("Токены", "kept");
  // Once the lock is broken, record still prints, but recent_errors returns nothing, not even the
  // entry kept earlier.
  diagnostics::detail::break_lock_for_tests();
  ::testing::internal::CaptureStderr();
  diagnostics::record("Токены", "printed only");
  std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("Токены: printed only\n"), std::string::npos);
  EXPECT_TRUE(diagnostics::recent_errors().empty());
}

TEST_F(Diagnostics, ConcurrentRecordsAreAllKept) {
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 25; ++i)
        diagnostics::record("Шлюз печати", std::to_string(t));
    });
  }
  for (auto& thread : threads)
    thread.join();
  (void)::testing::internal::GetCapturedStderr();
  // Four threads of 25 records each exactly fill the 100 slots, so any record lost under
  // contention would show as a shortfall.
  EXPECT_EQ(diagnostics::recent_errors().size(), 100u);
}

}  // namespace
}  // namespace plomix
