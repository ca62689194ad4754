// The remote print journal on a real folder: its exact text, the load limits at their edges, the
// damaged and unreadable cases that must stop the gateway without touching the file, and the lock
// file's exclusion (also between two handles of one process, and ended at once even while a child
// still holds a copy).

#include "gateway/journal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/lock_probe.hpp"
#include "support/temp_dir.hpp"

namespace plomix::gateway {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

const std::string kKey =
    "3:7:6f1c2d3e-0000-4000-8000-00000000000a:9a8b7c6d-1111-4222-8333-444455556666";
const std::string kHeld = "Другой экземпляр Tray уже обрабатывает удалённую печать";
const std::string kDamaged = "Журнал удалённой печати повреждён; нужна проверка заданий";

std::string load_text(const fs::path& file) {
  auto journal = Journal::load_from(file);
  return journal ? journal->to_file_text() : journal.error();
}

// A journal text with `count` written-ahead entries.
std::string entries_text(std::size_t count) {
  std::string text = R"({"pending":{)";
  for (std::size_t i = 0; i < count; ++i) {
    text += (i ? "," : "") + std::string(R"("k)") + std::to_string(i) +
            R"(":{"status":"REVIEW_REQUIRED","error_code":"print_result_unknown"})";
  }
  return text + "}}";
}

// The names in `folder`, sorted.
std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder))
    out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(GatewayJournal, LivesBesideTheConfigurationFile) {
  testing::TempDir dir;
  testing::ScopedEnv env("PLOMIX_TRAY_CONFIG_PATH", (dir / "sub/settings.json").c_str());
  auto path = Journal::path();
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, dir / "sub/remote-print-pending.json");
  // A missing file is an empty journal, and loading makes no file.
  auto loaded = Journal::load();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_TRUE(loaded->pending.empty());
  EXPECT_FALSE(fs::exists(dir / "sub"));
}

TEST(GatewayJournal, SavesCompactlyAndByteExactlyInMapOrder) {
  testing::TempDir dir;
  auto journal = Journal::load_from(dir / "remote-print-pending.json");
  ASSERT_TRUE(journal.ok());
  journal->pending[kKey] = Pending::result_unknown();
  ASSERT_TRUE(journal->save().ok());
  EXPECT_EQ(read_file(dir / "remote-print-pending.json"),
            R"({"pending":{")" + kKey +
                R"(":{"status":"REVIEW_REQUIRED","error_code":"print_result_unknown"}}})");

  journal->pending["1:1:a:b"] = Pending::printed();
  journal->pending["2:1:a:b"] = Pending::print_failed();
  ASSERT_TRUE(journal->save().ok());
  EXPECT_EQ(read_file(dir / "remote-print-pending.json"),
            R"({"pending":{"1:1:a:b":{"status":"PRINTED","error_code":null},)"
            R"("2:1:a:b":{"status":"REVIEW_REQUIRED","error_code":"print_failed"},")" +
                kKey + R"(":{"status":"REVIEW_REQUIRED","error_code":"print_result_unknown"}}})");
  EXPECT_EQ(load_text(dir / "remote-print-pending.json"),
            read_file(dir / "remote-print-pending.json"));

  // Emptied, the file stays with an empty map; no temporary file is left behind.
  journal->pending.clear();
  ASSERT_TRUE(journal->save().ok());
  EXPECT_EQ(read_file(dir / "remote-print-pending.json"), R"({"pending":{}})");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"remote-print-pending.json"});
}

TEST(GatewayJournal, ReadsWhatTheRulesAllowAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::string expected;  // the journal written back, or the failure
  };
  const std::vector<Case> cases = {
      {R"({"pending":{}})", R"({"pending":{}})"},
      // An absent or null error code is none; other keys are ignored.
      {R"( {"other":1,"pending":{"a":{"status":"PRINTED","x":[1]}}} )",
       R"({"pending":{"a":{"status":"PRINTED","error_code":null}}})"},
      {R"({"pending":{"a":{"error_code":null,"status":"PRINTED"}}})",
       R"({"pending":{"a":{"status":"PRINTED","error_code":null}}})"},
      {"{}", kDamaged},
      {R"({"pending":[]})", kDamaged},
      {R"({"pending":{"a":{"error_code":"print_failed"}}})", kDamaged},
      {R"({"pending":{"a":{"status":1}}})", kDamaged},
      {R"({"pending":{"a":{"status":"PRINTED","error_code":5}}})", kDamaged},
      {R"({"pending":{"a":{"status":"PRINTED"},"a":{"status":"PRINTED"}}})", kDamaged},
      {"\xEF\xBB\xBF{\"pending\":{}}", kDamaged},
      {R"({"pending":{}} x)", kDamaged},
      {"not json", kDamaged},
      {"", kDamaged},
      {entries_text(100).substr(0, 60), kDamaged},
  };
  testing::TempDir dir;
  const fs::path file = dir / "remote-print-pending.json";
  for (const auto& c : cases) {
    write_file(file, c.text);
    EXPECT_EQ(load_text(file), c.expected) << c.text;
    EXPECT_EQ(read_file(file), c.text) << "never rewritten";
  }
}

TEST(GatewayJournal, LimitsAtTheirEdges) {
  testing::TempDir dir;
  const fs::path file = dir / "remote-print-pending.json";

  write_file(file, entries_text(100));
  auto hundred = Journal::load_from(file);
  ASSERT_TRUE(hundred.ok()) << hundred.error();
  EXPECT_EQ(hundred->pending.size(), 100u);
  write_file(file, entries_text(101));
  EXPECT_EQ(load_text(file), "Слишком много неподтверждённых заданий печати");

  // Padded with white space to the exact size: 131,072 bytes load, one more is too big.
  const std::string body = R"({"pending":{}})";
  write_file(file, body + std::string(MAX_JOURNAL_BYTES - body.size(), ' '));
  EXPECT_EQ(load_text(file), body);
  write_file(file, body + std::string(MAX_JOURNAL_BYTES + 1 - body.size(), ' '));
  EXPECT_EQ(load_text(file), "Журнал удалённой печати слишком велик");
  // Size is checked before content: a big file of garbage is too big, not damaged.
  write_file(file, std::string(MAX_JOURNAL_BYTES + 1, 'x'));
  EXPECT_EQ(load_text(file), "Журнал удалённой печати слишком велик");
}

TEST(GatewayJournal, AJournalThatCannotBeReadIsNeverTakenAsEmpty) {
  testing::TempDir dir;
  // A folder where the file should be: it exists but cannot be read.
  fs::create_directories(dir / "remote-print-pending.json/inside");
  EXPECT_EQ(load_text(dir / "remote-print-pending.json"),
            "Не удалось прочитать журнал удалённой печати");
}

TEST(GatewayJournal, SaveFailuresLeaveTheOldFile) {
  testing::TempDir dir;
  write_file(dir / "plain", "a file, not a folder");
  auto journal = Journal::load_from(dir / "plain/sub/remote-print-pending.json");
  ASSERT_TRUE(journal.ok());
  journal->pending[kKey] = Pending::printed();
  auto saved = journal->save();
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Не удалось создать каталог журнала печати");
  EXPECT_EQ(journal->pending.size(), 1u);

  // The target turns into a folder that is not empty: the move over it fails, and the temporary
  // file goes again.
  auto other = Journal::load_from(dir / "busy/remote-print-pending.json");
  ASSERT_TRUE(other.ok());
  fs::create_directories(dir / "busy/remote-print-pending.json/inside");
  other->pending[kKey] = Pending::printed();
  auto replaced = other->save();
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error(), "Не удалось заменить журнал печати");
  EXPECT_EQ(names(dir / "busy"), std::vector<std::string>{"remote-print-pending.json"});
}

TEST(GatewayJournalLock, IsExclusivePerOpenFileAndLastsWhileAnyCopyIsHeld) {
  testing::TempDir dir;
  const fs::path journal = dir / "state/remote-print-pending.json";
  auto first = lock_journal(journal);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(fs::exists(dir / "state/remote-print-pending.lock"));

  // A second open of the same file in this very process is refused.
  auto second = lock_journal(journal);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), kHeld);

  // A print keeps its own copy: dropping the task's copy does not end the lock.
  JournalLock print_copy = *first;
  first = fail("dropped");
  auto while_printing = lock_journal(journal);
  ASSERT_FALSE(while_printing.ok());
  EXPECT_EQ(while_printing.error(), kHeld);
  print_copy.reset();

  auto after = lock_journal(journal);
  ASSERT_TRUE(after.ok()) << after.error();
  // The lock file is empty and stays.
  after = fail("dropped");
  EXPECT_TRUE(fs::exists(dir / "state/remote-print-pending.lock"));
  EXPECT_EQ(fs::file_size(dir / "state/remote-print-pending.lock"), 0u);
}

TEST(GatewayJournalLock, NeverTruncatesTheLockFileAndEndsWhileAChildStillHoldsACopy) {
  testing::TempDir dir;
  write_file(dir / "remote-print-pending.lock", "left by hand");
  auto lock = lock_journal(dir / "remote-print-pending.json");
  ASSERT_TRUE(lock.ok()) << lock.error();
  EXPECT_EQ(read_file(dir / "remote-print-pending.lock"), "left by hand");

  // A child made while the lock is held has a copy of the locked descriptor until it runs its
  // program; this one never does. Letting go still ends the lock at once.
  testing::DescriptorCopies child;
  ASSERT_TRUE(child.running());
  lock = fail("dropped");
  auto again = lock_journal(dir / "remote-print-pending.json");
  EXPECT_TRUE(again.ok()) << (again ? "" : again.error());
}

TEST(GatewayJournalLock, FailsWhereNoLockFileCanBeOpened) {
  testing::TempDir dir;
  fs::create_directories(dir / "remote-print-pending.lock/inside");
  auto lock = lock_journal(dir / "remote-print-pending.json");
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error(), "Не удалось открыть блокировку печати");

  write_file(dir / "plain", "x");
  auto no_folder = lock_journal(dir / "plain/sub/remote-print-pending.json");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error(), "Не удалось открыть журнал печати");
}

}  // namespace
}  // namespace plomix::gateway
