// The token refresh history: its transitions, its file beside config.json, and what it does when
// the file is damaged, the folder is unknown or the lock is broken.

#include "token_activity/token_activity.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "diagnostics/diagnostics.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace plomix::token_activity {

// Declared in the namespace of TokenActivity so gtest finds it when printing a failed comparison.
// The running flag is added by hand because it is not part of the JSON.
inline void PrintTo(const TokenActivity& a, std::ostream* out) {
  *out << json::to_string(a) << (a.in_progress ? " running" : " idle");
}

namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Whole seconds of the system clock since the epoch, the unit the stored times are compared in.
std::uint64_t now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Drops everything up to and including the first space of each journal line. A line without a
// space is kept whole, since npos + 1 wraps to 0.
std::vector<std::string> journal_lines() {
  std::vector<std::string> out;
  for (const auto& line : diagnostics::recent_errors())
    out.push_back(line.substr(line.find(' ') + 1));
  return out;
}

class TokenActivityTest : public ::testing::Test {
 protected:
  // The token state and the journal start empty for every test; the token state is cleared again
  // on the way out.
  TokenActivityTest() { reset(); }
  ~TokenActivityTest() override { detail::reset_for_tests(); }

  static void reset() {
    detail::reset_for_tests();
    diagnostics::detail::reset_for_tests();
  }

  // The history as a fresh process would load it from the file.
  static Entries saved(const fs::path& file) {
    // A file that does not parse fails the test and yields an empty map, so the caller's at() then
    // throws instead of reading garbage.
    auto parsed = json::parse<Entries>(read_file(file));
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed ? *parsed : Entries{};
  }

  testing::TempDir dir_;
  // Declared after dir_, so dir_ already exists when this path and the config variable are built
  // from it. The settings folder itself is never created here.
  fs::path file_ = dir_ / "settings" / "token-activity.json";
  testing::ScopedEnv config_{"PLOMIX_TRAY_CONFIG_PATH",
                             (dir_ / "settings" / "config.json").c_str()};
};

// Far enough in the past to tell a given date apart from a "now" time.
constexpr std::uint64_t kOldDate = 1'600'000'000;  // years before now

TEST_F(TokenActivityTest, EachStepOfAnAttemptAsTheTokenAndTheFileSeeIt) {
  const std::string long_text(600, 'x');
  // Each "ж" is two bytes in UTF-8, so 600 of them are 1200 bytes. Their first 500 characters are
  // substr(0, 1000), which shows the limit counts characters, not bytes.
  const std::string cyrillic_600 = [] {
    std::string s;
    for (int i = 0; i < 600; ++i)
      s += "ж";
    return s;
  }();
  struct Step {
    const char* what;
    std::function<void()> act;
    TokenActivity expected;  // times: 0 stands for "now" (checked within the test's span)
  };
  // Holds the first attempt open across steps. It stays in progress until the second step finishes
  // it.
  std::optional<Attempt> running;
  // The steps run in order on one key, each seeing what the last one left. The unfinished attempt
  // is a temporary destroyed at the end of its statement, which leaves ABORTED as the error.
  const Step steps[] = {
      {"first attempt of a new key",
       [&] { running.emplace(Attempt::begin(42, true)); },
       {0, std::nullopt, std::nullopt, std::nullopt, true}},
      {"success with a date days before now",
       [&] { running->finish(kOldDate); },
       {0, kOldDate, std::nullopt, std::nullopt, false}},
      {"failure after the success keeps its date",
       [&] { Attempt::begin(42, true).finish(fail("нет связи")); },
       {0, kOldDate, 0, "нет связи", false}},
      {"a success clears both error fields",
       [&] { Attempt::begin(42, true).finish(kOldDate + 5); },
       {0, kOldDate + 5, std::nullopt, std::nullopt, false}},
      {"600 characters keep their first 500",
       [&] { Attempt::begin(42, true).finish(fail(long_text)); },
       {0, kOldDate + 5, 0, std::string(500, 'x'), false}},
      {"Cyrillic characters count one each",
       [&] { Attempt::begin(42, true).finish(fail(cyrillic_600)); },
       {0, kOldDate + 5, 0, cyrillic_600.substr(0, 1000), false}},
      {"an attempt dropped unfinished",
       [&] { (void)Attempt::begin(42, true); },
       {0, kOldDate + 5, 0, std::string(ABORTED), false}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // before and after bracket the action, so any time it stamps must fall inside this span of
    // whole seconds.
    const std::uint64_t before = now();
    step.act();
    const std::uint64_t after = now();

    TokenActivity seen = snapshot(42, true);
    auto near_now = [&](const std::optional<std::uint64_t>& t) {
      return t && *t >= before && *t <= after;
    };
    EXPECT_TRUE(near_now(seen.last_attempt_at));
    // last_error_at is checked and zeroed only when the step expects one; otherwise it must stay
    // empty to match expected.
    if (step.expected.last_error_at) {
      EXPECT_TRUE(near_now(seen.last_error_at));
      seen.last_error_at = 0;
    }
    seen.last_attempt_at = 0;
    EXPECT_EQ(seen, step.expected);

    // The file holds the same, without the running flag.
    TokenActivity stored = saved(file_).at("42:suz");
    stored.last_attempt_at = 0;
    if (stored.last_error_at)
      stored.last_error_at = 0;
    TokenActivity expected_on_file = step.expected;
    // The file never holds the running flag, so what is stored compares as idle.
    expected_on_file.in_progress = false;
    EXPECT_EQ(stored, expected_on_file);
  }
  // Only the one key was touched, and nothing was journalled.
  EXPECT_EQ(saved(file_).size(), 1u);
  // The same id with the other flag is a separate entry and stays untouched.
  EXPECT_EQ(snapshot(42, false), TokenActivity{});
  EXPECT_TRUE(diagnostics::recent_errors().empty());
}

TEST_F(TokenActivityTest, TheFileIsPrettyWithFourKeysInOrderAndNullsWrittenOut) {
  // finish for a failure stamps both last_attempt_at and last_error_at. begin saves at once, so
  // attempt 42 is already on file while still running.
  Attempt::begin(7, false).finish(fail("первая \"ошибка\""));
  auto running = Attempt::begin(42, true);
  const std::string text = read_file(file_);
  const auto attempt_7 = std::to_string(*snapshot(7, false).last_attempt_at);
  const auto error_7 = std::to_string(*snapshot(7, false).last_error_at);
  const auto attempt_42 = std::to_string(*snapshot(42, true).last_attempt_at);
  // Two-space indent, all four keys in this order, null written out for empty fields, inner quotes
  // escaped, and no trailing newline. "42:suz" comes first although it was written second, which
  // matches string order.
  EXPECT_EQ(text,
            "{\n"
            "  \"42:suz\": {\n"
            "    \"last_attempt_at\": " +
                attempt_42 +
                ",\n"
                "    \"last_success_at\": null,\n"
                "    \"last_error_at\": null,\n"
                "    \"last_error\": null\n"
                "  },\n"
                "  \"7:crpt\": {\n"
                "    \"last_attempt_at\": " +
                attempt_7 +
                ",\n"
                "    \"last_success_at\": null,\n"
                "    \"last_error_at\": " +
                error_7 +
                ",\n"
                "    \"last_error\": \"первая \\\"ошибка\\\"\"\n"
                "  }\n"
                "}");
  // No temporary file is left beside it.
  std::vector<std::string> names;
  // Only the history file is in the folder, so no temporary file is left after the save.
  for (const auto& entry : fs::directory_iterator(file_.parent_path()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"token-activity.json"});
}

TEST_F(TokenActivityTest, TheHistorySurvivesARestartButNoTokenCountsAsRunning) {
  Attempt::begin(5, false).finish(kOldDate);
  auto running = Attempt::begin(5, true);
  const TokenActivity crpt = snapshot(5, false);
  const TokenActivity suz = snapshot(5, true);
  ASSERT_TRUE(suz.in_progress);

  // Reloading keeps every stored time but cannot know of running attempts, so in_progress comes
  // back false.
  detail::reset_for_tests();  // as a new process
  EXPECT_EQ(snapshot(5, false), crpt);
  TokenActivity restarted_suz = suz;
  restarted_suz.in_progress = false;
  EXPECT_EQ(snapshot(5, true), restarted_suz);
}

TEST_F(TokenActivityTest, TheRevisionCountsSuccessesOnly) {
  const std::uint64_t start = success_revision();
  Attempt::begin(1, false).finish(fail("нет"));
  (void)Attempt::begin(1, false);
  // Neither a failure nor a dropped attempt moves the revision.
  EXPECT_EQ(success_revision(), start);
  Attempt::begin(1, false).finish(10);
  Attempt::begin(2, true).finish(20);
  EXPECT_EQ(success_revision(), start + 2);

  // A second finish of the same attempt changes nothing.
  auto attempt = Attempt::begin(3, false);
  attempt.finish(30);
  // The second finish is ignored: the revision stays at start + 3, and no error text is written
  // over the success.
  attempt.finish(fail("поздно"));
  EXPECT_EQ(success_revision(), start + 3);
  EXPECT_EQ(snapshot(3, false).last_success_at, 30u);
  EXPECT_EQ(snapshot(3, false).last_error, std::nullopt);
}

TEST_F(TokenActivityTest, ADamagedFileIsAnEmptyHistoryReplacedAtTheNextSave) {
  const std::string valid_other = R"({"9:crpt": {"last_success_at": 77, "extra": [1]}})";
  struct Case {
    const char* what;
    std::string text;
    bool keeps_9;
  };
  // Any file that fails to parse counts as an empty history and is not journalled. Missing and
  // unknown keys still parse, as the last case shows.
  const Case cases[] = {
      {"the text null", "null", false},
      {"an array", "[]", false},
      {"a byte-order mark", "\xEF\xBB\xBF{}", false},
      {"trailing text", "{} x", false},
      {"a value of the wrong type", R"({"9:crpt": {"last_success_at": "soon"}})", false},
      {"a negative time", R"({"9:crpt": {"last_success_at": -1}})", false},
      {"missing keys and unknown keys are fine", valid_other, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the loaded state, so each case reads its own file again.
    reset();
    write_file(file_, c.text);
    EXPECT_EQ(snapshot(9, false).last_success_at,
              c.keeps_9 ? std::optional<std::uint64_t>(77) : std::nullopt);
    Attempt::begin(1, true).finish(100);
    Entries stored = saved(file_);
    // The next save rewrites the whole file: a damaged file is replaced by the single new entry,
    // and a valid one keeps entry 9 next to it.
    EXPECT_EQ(stored.size(), c.keeps_9 ? 2u : 1u);
    EXPECT_EQ(stored.at("1:suz").last_success_at, 100u);
    EXPECT_TRUE(diagnostics::recent_errors().empty());
  }
}

TEST_F(TokenActivityTest, AConfigurationPathWithoutAFolderKeepsTheHistoryInTheCurrentFolder) {
  // "config.json" names a file of the current folder; every state file lies beside it there.
  const fs::path before = fs::current_path();
  // "config.json" is resolved against the current folder, so the test moves into the temp folder
  // first.
  fs::current_path(dir_.path());
  testing::ScopedEnv config("PLOMIX_TRAY_CONFIG_PATH", "config.json");
  // Clears any state loaded under the fixture's path before the relative path is used.
  reset();
  Attempt::begin(4, false).finish(fail("сбой"));
  // Checked before the folder is restored, because the name is relative to the current folder.
  const bool saved_here = fs::exists("token-activity.json");
  fs::current_path(before);
  EXPECT_TRUE(saved_here);
  EXPECT_TRUE(journal_lines().empty());
  EXPECT_EQ(snapshot(4, false).last_error, "сбой");
}

TEST_F(TokenActivityTest, AFolderThatCannotBeWrittenIsJournalledWithTheSystemsWords) {
  // A file where the settings folder should be.
  write_file(dir_ / "settings", "not a folder");
  Attempt::begin(4, true).finish(12);
  auto lines = journal_lines();
  // Two lines, one for each failed save: the one made by begin and the one made by finish.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("Токены: Не удалось сохранить историю: ")) << lines[0];
  EXPECT_NE(lines[0].find("(os error"), std::string::npos) << lines[0];
  // The success stays in memory even though it could not be saved.
  EXPECT_EQ(snapshot(4, true).last_success_at, 12u);
}

TEST_F(TokenActivityTest, ABrokenLockIgnoresEveryChangeAndReadsEmpty) {
  Attempt::begin(8, false).finish(50);
  const std::string before = read_file(file_);
  const std::uint64_t revision = success_revision();
  // Once the lock is broken, reads give an empty entry, changes are dropped, the file is left as
  // it was, and nothing is journalled.
  detail::break_lock_for_tests();

  EXPECT_EQ(snapshot(8, false), TokenActivity{});
  {
    auto attempt = Attempt::begin(8, false);
    attempt.finish(60);
  }
  (void)Attempt::begin(9, true);
  EXPECT_EQ(read_file(file_), before);
  EXPECT_EQ(success_revision(), revision);
  EXPECT_TRUE(diagnostics::recent_errors().empty());
}

}  // namespace
}  // namespace plomix::token_activity
