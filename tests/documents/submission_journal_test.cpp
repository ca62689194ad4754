/*
 * Tests SubmissionJournal, a set of string keys kept as a JSON array in a file. It loads from a
 * given path or from beside the configuration file, writes the whole set through after every add
 * and remove, and leaves the file on disk as it was when reading or saving fails. Each test works
 * in its own TempDir and checks the file's exact text, so the sorted, compact array format is part
 * of what is tested. The document_key and order_key helpers build the keys the journal stores.
 */
#include "documents/submission_journal.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace plomix::documents {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Copies the entries in the journal's iteration order. The expected vectors are sorted, e.g.
// "document:5:17" before "order:5:9" even when it was added second.
std::vector<std::string> keys_of(const SubmissionJournal& journal) {
  return {journal.entries().begin(), journal.entries().end()};
}

// Every name in `folder`, to see that nothing (a temporary file, say) was left behind.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder))
    out.push_back(entry.path().filename().string());
  // Sorted because directory iteration order is unspecified.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SubmissionJournal, ReadsAnyArrayOfStringsAndRefusesEverythingElse) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> keys;  // when it loads
    const char* error;              // when it does not
  };
  // Error texts carry the line and column where parsing stopped. A leading byte-order mark is
  // refused, not skipped.
  const Case cases[] = {
      {"empty array", "[]", {}, nullptr},
      {"compact", R"(["document:5:17","order:5:9"])", {"document:5:17", "order:5:9"}, nullptr},
      {"white space anywhere, duplicates collapse",
       " \n[ \"order:5:9\" ,\t\"order:5:9\",\r\n\"x\" ]\n ",
       {"order:5:9", "x"},
       nullptr},
      {"an object", "{}", {}, "invalid type: map, expected a sequence at line 1 column 0"},
      {"a number inside",
       R"(["order:5:9",9])",
       {},
       "invalid type: integer `9`, expected a string at line 1 column 14"},
      {"null", "null", {}, "invalid type: null, expected a sequence at line 1 column 4"},
      {"an empty file", "", {}, "EOF while parsing a value at line 1 column 0"},
      {"trailing text", "[] []", {}, "trailing characters at line 1 column 4"},
      {"byte-order mark", "\xEF\xBB\xBF[]", {}, "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    // A fresh folder per case, so one case's file never feeds the next.
    TempDir dir;
    write_file(dir / "signing-pending.json", c.text);
    auto journal = SubmissionJournal::load_from(dir / "signing-pending.json");
    if (c.error) {
      ASSERT_FALSE(journal.ok()) << c.what;
      EXPECT_EQ(journal.error(), c.error) << c.what;
      // A file that fails to load must be left byte for byte as it was.
      EXPECT_EQ(read_file(dir / "signing-pending.json"), c.text) << c.what << ": file changed";
    } else {
      ASSERT_TRUE(journal.ok()) << c.what << ": " << journal.error();
      EXPECT_EQ(keys_of(*journal), c.keys) << c.what;
    }
  }
}

TEST(SubmissionJournal, OnlyAMissingFileIsAnEmptyJournal) {
  TempDir dir;
  auto missing = SubmissionJournal::load_from(dir / "signing-pending.json");
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_TRUE(missing->entries().empty());
  EXPECT_EQ(missing->path(), dir / "signing-pending.json");
  EXPECT_TRUE(names_in(dir.path()).empty()) << "loading created a file";

  // A missing folder is a missing file too.
  auto no_folder = SubmissionJournal::load_from(dir / "absent" / "signing-pending.json");
  ASSERT_TRUE(no_folder.ok()) << no_folder.error();

  // A journal that cannot be inspected may hold keys: it is an error, not an empty journal.
  fs::create_symlink("signing-pending.json", dir / "signing-pending.json");
  // The link's relative target resolves beside the link, so the link points at itself and
  // resolving it loops.
  auto loop = SubmissionJournal::load_from(dir / "signing-pending.json");
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error(), "Too many levels of symbolic links (os error 40)");

  fs::create_directory(dir / "folder");
  auto folder = SubmissionJournal::load_from(dir / "folder");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
}

TEST(SubmissionJournal, EveryChangeIsWrittenThroughCompactly) {
  TempDir dir;
  const fs::path file = dir / "state" / "signing-pending.json";
  auto journal = SubmissionJournal::load_from(file);
  ASSERT_TRUE(journal.ok());

  // The folder "state" does not exist yet. Saving an empty journal creates it and writes "[]".
  ASSERT_TRUE(journal->save().ok());
  EXPECT_EQ(read_file(file), "[]");

  ASSERT_TRUE(journal->add("order:5:9").ok());
  ASSERT_TRUE(journal->add("document:5:17").ok());
  // Adding a key that is already present still succeeds and leaves a single copy in the file.
  ASSERT_TRUE(journal->add("order:5:9").ok());
  EXPECT_EQ(read_file(file), R"(["document:5:17","order:5:9"])");
  EXPECT_TRUE(journal->contains("order:5:9"));
  EXPECT_FALSE(journal->contains("order:5:1"));

  auto again = SubmissionJournal::load_from(file);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(keys_of(*again), keys_of(*journal));

  ASSERT_TRUE(journal->remove("document:5:17").ok());
  ASSERT_TRUE(journal->remove("order:5:9").ok());
  EXPECT_EQ(read_file(file), "[]");
  // After the last remove only the journal file is in the folder, so saves leave no temporary file
  // behind.
  EXPECT_EQ(names_in(dir / "state"), std::vector<std::string>{"signing-pending.json"});
}

TEST(SubmissionJournal, AFailedSaveKeepsTheChangeInMemoryAndTheOldFile) {
  TempDir dir;
  const fs::path file = dir / "state" / "signing-pending.json";
  write_file(file, R"(["order:5:9"])");
  auto journal = SubmissionJournal::load_from(file);
  ASSERT_TRUE(journal.ok());

  // The folder is gone and a file stands in its place: no save can succeed.
  fs::rename(dir / "state", dir / "moved");
  // The journal keeps its path, so after the folder is renamed away its saves aim at a path whose
  // parent is now a regular file.
  write_file(dir / "state", "not a folder");

  auto added = journal->add("document:5:17");
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error(), "Not a directory (os error 20)");
  // The in-memory change is kept when the save fails, for add and remove alike, while the file in
  // the moved folder keeps its old content.
  EXPECT_TRUE(journal->contains("document:5:17")) << "a failed add forgets the key";

  auto removed = journal->remove("order:5:9");
  ASSERT_FALSE(removed.ok());
  EXPECT_FALSE(journal->contains("order:5:9")) << "a failed remove keeps the key";
  EXPECT_EQ(read_file(dir / "moved" / "signing-pending.json"), R"(["order:5:9"])");
}

TEST(SubmissionJournal, APathWithoutAFolderCannotBeSaved) {
  // A bare file name has no parent folder. Loading treats it as missing and succeeds, but any save
  // is refused.
  auto journal = SubmissionJournal::load_from("signing-pending-nowhere.json");
  ASSERT_TRUE(journal.ok()) << journal.error();
  auto saved = journal->add("order:1:2");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "missing journal directory");
}

TEST(SubmissionJournal, LivesBesideTheConfigurationFile) {
  TempDir dir;
  // The configuration path comes from this variable, and the journal takes that file's folder with
  // the name signing-pending.json.
  testing::ScopedEnv config("PLOMIX_TRAY_CONFIG_PATH", (dir / "cfg" / "config.json").c_str());
  write_file(dir / "cfg" / "signing-pending.json", R"(["order:1:2"])");
  auto journal = SubmissionJournal::load();
  ASSERT_TRUE(journal.ok()) << journal.error();
  EXPECT_EQ(journal->path(), dir / "cfg" / "signing-pending.json");
  EXPECT_TRUE(journal->contains("order:1:2"));
}

TEST(SubmissionJournal, KeysNameTheOrganisationAndTheDocumentOrOrder) {
  EXPECT_EQ(document_key(5, 17), "document:5:17");
  EXPECT_EQ(order_key(5, 9), "order:5:9");
  // The largest uint64 value is written out in full decimal.
  EXPECT_EQ(order_key(18446744073709551615u, 0), "order:18446744073709551615:0");
}

}  // namespace
}  // namespace plomix::documents
