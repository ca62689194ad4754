// The approved-sites store: its file, the approval rule, the waiting requests and the decisions.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "config/config.hpp"
#include "domains/domain_approvals.hpp"
#include "support/served_router.hpp"
#include "support/temp_dir.hpp"

namespace plomix::domains {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The configured service origin. Every store approves it without a file entry until it is listed
// in revoked_defaults.
const std::string& service() {
  return config::default_service_origin();
}

// Each test gets a fresh temporary folder, an approvals file path inside it that is not created up
// front, and a runtime for awaiting answers.
class DomainApprovalsTest : public ::testing::Test {
 protected:
  // On failure the load error is recorded as a test failure and nullptr is returned.
  std::shared_ptr<DomainApprovals> load() {
    auto loaded = DomainApprovals::load_from(file);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? *loaded : nullptr;
  }

  // Registers a waiter for `origin` and returns its receiving end.
  static runtime::OneShotReceiver<bool> wait_for(DomainApprovals& store,
                                                 const std::string& origin) {
    // Passing true lets the store register a waiter when the origin is not approved. The test
    // expects the Waiting state and moves its receiver out. GoneWaitersAreForgotten shows that the
    // waiter counts only while this receiver exists.
    auto checked = store.check_or_wait(origin, true);
    EXPECT_TRUE(checked);
    auto* waiting = std::get_if<ApprovalCheck::Waiting>(&checked->state);
    EXPECT_NE(waiting, nullptr);
    return std::move(waiting->answer);
  }

  // Blocks the test thread on the runtime until the receiver yields.
  std::optional<bool> answer_of(runtime::OneShotReceiver<bool>& receiver) {
    return runtime.handle().block_on(receiver.receive());
  }

  // Checks with false, which never registers a waiter, so asking whether an origin is approved
  // leaves pending_origin unchanged.
  bool approved(DomainApprovals& store, const std::string& origin) {
    auto checked = store.check_or_wait(origin, false);
    EXPECT_TRUE(checked);
    return std::holds_alternative<ApprovalCheck::Approved>(checked->state);
  }

  testing::TempDir dir;
  // Declared after dir because members are initialised in declaration order and this path is built
  // from dir.
  fs::path file = dir / "print-origins.json";
  testing::TestRuntime runtime;
};

TEST_F(DomainApprovalsTest, NoFileMeansOnlyTheServiceOriginAndNothingWritten) {
  auto store = load();
  EXPECT_TRUE(approved(*store, service()));
  EXPECT_FALSE(approved(*store, "https://shop.example"));
  EXPECT_EQ(store->approved_origins(), std::vector<std::string>{service()});
  EXPECT_EQ(store->pending_origin(), std::nullopt);
  ASSERT_TRUE(store->decide("https://shop.example", false));  // a refusal writes nothing
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(DomainApprovalsTest, LoadFindsTheFileBesideTheConfiguration) {
  testing::ScopedEnv config_path("PLOMIX_TRAY_CONFIG_PATH", (dir / "config.json").c_str());
  // The variable names config.json inside dir, so load looks for print-origins.json beside it,
  // which is the fixture's file.
  write_file(file, R"({"origins": ["https://a.example"]})");
  auto loaded = DomainApprovals::load();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ((*loaded)->path(), file);
  EXPECT_EQ((*loaded)->approved_origins(),
            (std::vector<std::string>{"https://a.example", service()}));
}

TEST_F(DomainApprovalsTest, ReadsTheFileStrictly) {
  struct Case {
    std::string text;
    bool valid;
    std::vector<std::string> approved;  // when valid
    std::string error_part;             // when invalid
  };
  // Origins come back sorted and deduplicated, unknown fields such as "extra" are ignored, and
  // listing the service in revoked_defaults leaves nothing approved. Invalid cases with an empty
  // error_part only check that loading fails, since every message contains the empty string.
  const Case cases[] = {
      {R"({"origins": []})", true, {service()}, ""},
      {R"({"origins": ["https://b.example", "https://a.example", "https://b.example"], "extra": 1})",
       true,
       {"https://a.example", "https://b.example", service()},
       ""},
      {R"({"origins": [], "revoked_defaults": [")" + service() + R"("]})", true, {}, ""},
      {R"({"revoked_defaults": []})", false, {}, "missing field `origins`"},
      {R"({"origins": [], "origins": []})", false, {}, "duplicate field `origins`"},
      {R"([])", false, {}, "struct StoredOrigins"},
      {"\xEF\xBB\xBF{\"origins\": []}", false, {}, ""},
      {R"({"origins": []} x)", false, {}, ""},
      {R"({"origins": [1]})", false, {}, ""},
      {R"({"origins": [], "revoked_defaults": null})", false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(file, c.text);
    auto loaded = DomainApprovals::load_from(file);
    // The ASSERT stops at the first case whose outcome differs, before its error text or origins
    // are looked at.
    ASSERT_EQ(static_cast<bool>(loaded), c.valid) << (loaded ? "" : loaded.error());
    if (c.valid) {
      EXPECT_EQ((*loaded)->approved_origins(), c.approved);
    } else {
      EXPECT_NE(loaded.error().find(c.error_part), std::string::npos) << loaded.error();
    }
  }
}

TEST_F(DomainApprovalsTest, UnreadableFileEndsTheLoad) {
  // A folder where the file should be is a load error, unlike a missing file.
  fs::create_directory(file);
  auto loaded = DomainApprovals::load_from(file);
  EXPECT_FALSE(loaded);
}

TEST_F(DomainApprovalsTest, ApprovalIsSavedInTheExactFormat) {
  auto store = load();
  ASSERT_TRUE(store->decide("https://b.example", true));
  ASSERT_TRUE(store->decide("https://a.example:8443", true));
  // Two-space indentation, origins sorted so the a.example entry with the port comes first,
  // revoked_defaults written even when empty, and no trailing newline. The service origin is not
  // listed because it is approved by default.
  EXPECT_EQ(read_file(file),
            "{\n"
            "  \"origins\": [\n"
            "    \"https://a.example:8443\",\n"
            "    \"https://b.example\"\n"
            "  ],\n"
            "  \"revoked_defaults\": []\n"
            "}");
  EXPECT_TRUE(approved(*store, "https://b.example"));
  EXPECT_FALSE(approved(*store, "https://B.example"));  // byte for byte
  // The saved file reads back the same.
  auto again = load();
  EXPECT_EQ(again->approved_origins(), store->approved_origins());
  // No temporary file is left beside it, only the lock that changes are made under.
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    entries.push_back(entry.path().filename().string());
  std::sort(entries.begin(), entries.end());
  // The lock file remains after saving, so it is expected beside the approvals file.
  EXPECT_EQ(entries, (std::vector<std::string>{"print-origins.json", "print-origins.lock"}));
}

TEST_F(DomainApprovalsTest, RevokingTheServiceOriginAndAllowingItAgain) {
  auto store = load();
  ASSERT_TRUE(store->revoke(service()));
  // Revoking the service writes it to revoked_defaults. Approving it again moves it out of that
  // list and into origins, as the next expected text shows.
  EXPECT_EQ(read_file(file),
            "{\n  \"origins\": [],\n  \"revoked_defaults\": [\n    \"" + service() + "\"\n  ]\n}");
  EXPECT_FALSE(approved(*store, service()));
  EXPECT_TRUE(store->approved_origins().empty());

  ASSERT_TRUE(store->decide(service(), true));
  EXPECT_EQ(read_file(file),
            "{\n  \"origins\": [\n    \"" + service() + "\"\n  ],\n  \"revoked_defaults\": []\n}");
  EXPECT_TRUE(approved(*store, service()));
}

TEST_F(DomainApprovalsTest, RevokingAnotherOriginLeavesTheRevokedListAlone) {
  auto store = load();
  ASSERT_TRUE(store->decide("https://a.example", true));
  ASSERT_TRUE(store->revoke("https://a.example"));
  EXPECT_FALSE(approved(*store, "https://a.example"));
  EXPECT_TRUE(approved(*store, service()));
  // Revoking an origin that is not a default only removes it from origins.
  EXPECT_EQ(read_file(file), "{\n  \"origins\": [],\n  \"revoked_defaults\": []\n}");

  // Revoking what was never approved still writes the file.
  fs::remove(file);
  ASSERT_TRUE(store->revoke("https://never.example"));
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(DomainApprovalsTest, OneDecisionAnswersEveryWaiterOfTheOriginInArrivalOrder) {
  auto store = load();
  auto first = wait_for(*store, "https://shop.example");
  auto second = wait_for(*store, "https://shop.example");
  auto other = wait_for(*store, "https://other.example");

  // Both waits run on one task, so the order in which they resume is the order of the answers.
  std::vector<std::string> order;
  // The coroutine is invoked at once with references to both receivers, the result vector and the
  // store, and block_on runs it to completion.
  runtime.handle().block_on([](runtime::OneShotReceiver<bool>& a, runtime::OneShotReceiver<bool>& b,
                               std::vector<std::string>& out,
                               DomainApprovals& approvals) -> runtime::Task<void> {
    auto record = [&out](runtime::OneShotReceiver<bool>& receiver,
                         std::string name) -> runtime::Task<void> {
      auto answer = co_await receiver.receive();
      out.push_back(name + "=" + (answer && *answer ? "yes" : "no"));
    };
    auto decide_later = [&approvals]() -> runtime::Task<void> {
      // The 20 ms sleep lets both receives suspend before the decision, so the answers go to
      // receivers that are already waiting.
      co_await runtime::sleep_for(std::chrono::milliseconds(20));
      EXPECT_TRUE(approvals.decide("https://shop.example", true));
    };
    using namespace boost::asio::experimental::awaitable_operators;
    // The awaitable && operator runs the three tasks together and completes when all have.
    // Second's receive is listed first, yet first is answered first, because the store answers
    // waiters in the order they registered.
    co_await (record(b, "second") && record(a, "first") && decide_later());
  }(first, second, order, *store));
  EXPECT_EQ(order, (std::vector<std::string>{"first=yes", "second=yes"}));
  // Deciding shop drops its waiters, leaving other as the only waiting origin.
  EXPECT_EQ(store->pending_origin(), "https://other.example");
  ASSERT_TRUE(store->decide("https://other.example", false));
  EXPECT_EQ(answer_of(other), false);
  EXPECT_EQ(store->pending_origin(), std::nullopt);
  // A refusal is not remembered: the next request asks again.
  EXPECT_FALSE(approved(*store, "https://other.example"));
}

TEST_F(DomainApprovalsTest, PendingOriginIsTheSmallestAndStaysWhileItIsShown) {
  auto store = load();
  auto b = wait_for(*store, "https://b.example");
  EXPECT_EQ(store->pending_origin(), "https://b.example");
  // A site that sorts first and starts waiting now does not take the shown prompt's place.
  auto a = wait_for(*store, "https://a.example");
  EXPECT_EQ(store->pending_origin(), "https://b.example");
  // Once pending_origin has returned b, it keeps returning b while b waits. After b is decided,
  // the smallest waiting origin is chosen: a, and after a, c.
  ASSERT_TRUE(store->decide("https://b.example", false));
  EXPECT_EQ(store->pending_origin(), "https://a.example");
  auto c = wait_for(*store, "https://c.example");
  ASSERT_TRUE(store->decide("https://a.example", true));
  EXPECT_EQ(store->pending_origin(), "https://c.example");

  // Two waiting before anyone asked: the smallest comes first.
  auto store2 = DomainApprovals::load_from(dir / "other.json");
  ASSERT_TRUE(store2);
  auto z = wait_for(**store2, "https://z.example");
  auto y = wait_for(**store2, "https://y.example");
  EXPECT_EQ((*store2)->pending_origin(), "https://y.example");
}

TEST_F(DomainApprovalsTest, GoneWaitersAreForgotten) {
  auto store = load();
  auto kept = wait_for(*store, "https://b.example");
  {
    // Pending while its receiver exists. Destroying the receiver at the end of the block drops the
    // waiter, and b becomes pending again.
    auto gone = wait_for(*store, "https://a.example");
    EXPECT_EQ(store->pending_origin(), "https://a.example");
  }
  EXPECT_EQ(store->pending_origin(), "https://b.example");
  { auto gone = std::move(kept); }
  EXPECT_EQ(store->pending_origin(), std::nullopt);
  // An origin without waiters can still be decided.
  EXPECT_TRUE(store->decide("https://b.example", false));
}

TEST_F(DomainApprovalsTest, HeadlessCheckNeverRegistersAWaiter) {
  auto store = load();
  auto checked = store->check_or_wait("https://shop.example", false);
  ASSERT_TRUE(checked);
  // NotApproved rather than Waiting, because the check asked for no waiter.
  EXPECT_TRUE(std::holds_alternative<ApprovalCheck::NotApproved>(checked->state));
  EXPECT_EQ(store->pending_origin(), std::nullopt);
}

TEST_F(DomainApprovalsTest, FailedSaveChangesNothingAndKeepsTheOriginWaiting) {
  // The folder of the file cannot be made: a regular file stands where it should be.
  write_file(dir / "blocked", "");
  // Loading succeeds here. Only saving, which has to make the folder, runs into the regular file
  // named blocked.
  auto store = DomainApprovals::load_from(dir / "blocked" / "print-origins.json");
  ASSERT_TRUE(store);
  auto waiter = wait_for(**store, "https://shop.example");
  Status decided = (*store)->decide("https://shop.example", true);
  ASSERT_FALSE(decided);
  EXPECT_TRUE(decided.error().starts_with("Не удалось создать папку настроек: "))
      << decided.error();
  // The failed approval leaves the origin waiting and unapproved, so it can be asked about again.
  // A failed revoke likewise leaves the service approved.
  EXPECT_EQ((*store)->pending_origin(), "https://shop.example");
  EXPECT_FALSE(approved(**store, "https://shop.example"));
  Status revoked = (*store)->revoke(service());
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(approved(**store, service()));
}

TEST_F(DomainApprovalsTest, FailedReplaceRemovesTheTemporaryFile) {
  // A folder that is not empty stands at the file's place, so the rename over it fails.
  fs::create_directories(file / "inside");
  auto store = DomainApprovals::load_from(dir / "print-origins.json");
  // The file's place is a non-empty folder, so no store can be loaded and the free function save
  // is called directly.
  ASSERT_FALSE(store);  // reading a folder fails
  Status saved = save(file, {"https://shop.example"}, {});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Не удалось сохранить сайты: ")) << saved.error();
  // No entry whose name starts with .tmp may remain after the failed replace.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
}

TEST_F(DomainApprovalsTest, SaveNeedsAFolder) {
  // A bare file name gives save no folder to write into, so it is refused with the missing-folder
  // text.
  Status saved = save("print-origins.json", {}, {});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Не найдена папка настроек");
  // Missing folders are made.
  ASSERT_TRUE(save(dir / "a" / "b" / "print-origins.json", {"https://x.example"}, {}));
  EXPECT_TRUE(fs::exists(dir / "a" / "b" / "print-origins.json"));
}

TEST_F(DomainApprovalsTest, BrokenLock) {
  auto store = load();
  auto waiter = wait_for(*store, "https://shop.example");
  // After the lock is broken, every locked operation fails with the same access error. The queries
  // fall back to nothing pending and no approved origins, and nothing is written.
  store->break_lock_for_tests();
  auto checked = store->check_or_wait(service(), true);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "Ошибка доступа к списку сайтов");
  EXPECT_EQ(store->decide("https://shop.example", true).error(), "Ошибка доступа к списку сайтов");
  EXPECT_EQ(store->revoke("https://shop.example").error(), "Ошибка доступа к списку сайтов");
  EXPECT_EQ(store->pending_origin(), std::nullopt);
  EXPECT_TRUE(store->approved_origins().empty());
  EXPECT_FALSE(fs::exists(file));
}

// A configuration path without a folder part ("config.json") names a file of the current folder;
// the approved sites live beside it there, like every other state file.
TEST_F(DomainApprovalsTest, AConfigurationPathWithoutAFolderKeepsTheSitesInTheCurrentFolder) {
  const fs::path before = fs::current_path();
  // The configuration path is relative, so the store's folder is the current folder, which is set
  // to dir here.
  fs::current_path(dir.path());
  ::setenv("PLOMIX_TRAY_CONFIG_PATH", "config.json", 1);
  auto loaded = DomainApprovals::load();
  // failure() turns a failed load into a failed Status, so both outcomes reach the assertions
  // below.
  Status allowed = loaded ? (*loaded)->decide("https://shop.example", true) : loaded.failure();
  Status revoked = loaded ? (*loaded)->revoke(service()) : loaded.failure();
  ::unsetenv("PLOMIX_TRAY_CONFIG_PATH");
  // The variable and the current folder are restored before any ASSERT can return early, so a
  // failure cannot leave them changed for later tests.
  fs::current_path(before);
  ASSERT_TRUE(allowed.ok()) << allowed.error();
  ASSERT_TRUE(revoked.ok()) << revoked.error();
  // stored_origins_text gives the exact saved form, so the whole file is compared.
  EXPECT_EQ(read_file(dir / "print-origins.json"),
            stored_origins_text({"https://shop.example"}, {service()}));
}

// Two stores on one file, as two running copies of the program have them: every change is made on
// the file as it is at that moment, and each store takes the other's changes before it decides.
TEST_F(DomainApprovalsTest, TwoStoresOnOneFileKeepEachOthersChanges) {
  enum class Action { Allow, Revoke };
  struct Step {
    int store;
    Action action;
    std::string origin;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    // The file's origins and revoked_defaults as they should stand after every step.
    OriginSet origins;  // the file's sets after the steps
    OriginSet revoked;
  };
  const std::string shop = "https://shop.example";
  const std::string other = "https://other.example";
  // In the first case, store 0 writes {shop} with nothing revoked. Store 1 then rereads that file,
  // keeps shop and adds the service to revoked_defaults, giving {shop} and {service}. In the last
  // case, store 0 revokes the service again after store 1 re-allowed it, so origins ends empty.
  const Case cases[] = {
      {"allowed, then the service revoked in the other",
       {{0, Action::Allow, shop}, {1, Action::Revoke, service()}},
       {shop},
       {service()}},
      {"the service revoked, then allowed in the other",
       {{0, Action::Revoke, service()}, {1, Action::Allow, shop}},
       {shop},
       {service()}},
      {"one site allowed in each",
       {{0, Action::Allow, shop}, {1, Action::Allow, other}},
       {other, shop},
       {}},
      {"allowed in one, revoked in the other",
       {{0, Action::Allow, shop}, {1, Action::Revoke, shop}},
       {},
       {}},
      {"the service revoked in one, allowed again in the other, revoked in the first",
       {{0, Action::Revoke, service()},
        {1, Action::Allow, service()},
        {0, Action::Revoke, service()}},
       {},
       {service()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from no file, so both stores load with only the service approved.
    fs::remove(file);
    std::shared_ptr<DomainApprovals> stores[] = {load(), load()};
    for (const Step& step : c.steps) {
      DomainApprovals& store = *stores[step.store];
      // The ASSERT ends the case at the first failed step, because the expected file text assumes
      // every step was written.
      ASSERT_TRUE(step.action == Action::Allow ? store.decide(step.origin, true)
                                               : store.revoke(step.origin));
    }
    EXPECT_EQ(read_file(file), stored_origins_text(c.origins, c.revoked));
    for (const std::string& origin : {service(), shop, other}) {
      // An origin counts when the file lists it, or when it is the service and the file does not
      // revoke it.
      const bool expected =
          c.origins.contains(origin) || (origin == service() && !c.revoked.contains(origin));
      // Both stores must agree, including the one that did not make the last change, so checks
      // read the file as it stands.
      EXPECT_EQ(approved(*stores[0], origin), expected) << origin;
      EXPECT_EQ(approved(*stores[1], origin), expected) << origin;
    }
    EXPECT_EQ(stores[0]->approved_origins(), stores[1]->approved_origins());
  }
}

// The file broken or made unreadable by something else while the program runs: it is never taken
// for an empty list, nothing is written over it, no site counts as approved, and the user's
// decisions that need no writing still answer. Once it reads again it is taken again.
TEST_F(DomainApprovalsTest, AFileBrokenWhileRunningIsNeitherTakenForEmptyNorWrittenOver) {
  struct Case {
    std::string name;
    std::optional<std::string> text;  // what stands at the file's place; nothing: a folder
    std::string reason_part;
  };
  const Case cases[] = {
      {"cut short", R"({"origins": ["https://shop.example")", ""},
      {"empty", "", ""},
      {"without its origins", R"({"revoked_defaults": []})", "missing field `origins`"},
      {"a folder", std::nullopt, "Is a directory"},
  };
  const std::string shop = "https://shop.example";
  const std::string asking = "https://asking.example";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all, because the previous case may have left a folder at the file's place.
    fs::remove_all(file);
    write_file(file, R"({"origins": [")" + shop + R"("]})");
    auto store = load();
    // The waiter is registered while the file still reads, so its answer can be checked after the
    // file breaks.
    auto waiter = wait_for(*store, asking);

    // Removing first lets the folder case put a directory at the path.
    fs::remove(file);
    if (c.text)
      write_file(file, *c.text);
    else
      fs::create_directory(file);
    // True while the broken file or folder is exactly as the case put it, showing that nothing was
    // written over it.
    const auto unchanged = [&] {
      return c.text ? read_file(file) == *c.text : fs::is_directory(file);
    };

    // Every check fails with the access error, including the service origin and the file's former
    // origin, rather than treating the unreadable file as an empty list.
    for (const std::string& origin : {shop, service(), asking}) {
      auto checked = store->check_or_wait(origin, true);
      ASSERT_FALSE(checked) << origin;
      EXPECT_EQ(checked.error(), "Ошибка доступа к списку сайтов");
    }
    // The failed check with true added no second waiter for asking.
    EXPECT_EQ(store->waiting_requests_for_tests(asking), 1u);  // no new waiter
    EXPECT_TRUE(store->approved_origins().empty());
    // unreadable() holds the read failure: the file path followed by the parse or system reason.
    const std::string reason = store->unreadable().value_or("");
    EXPECT_TRUE(reason.starts_with("Не удалось прочитать список сайтов " + file.string() + ": "))
        << reason;
    EXPECT_NE(reason.find(c.reason_part), std::string::npos) << reason;

    Status allowed = store->decide(asking, true);
    ASSERT_FALSE(allowed);
    // A failed approval returns the stored read failure, and asking stays pending so it can be
    // asked about again.
    EXPECT_EQ(allowed.error(), reason);
    EXPECT_EQ(store->pending_origin(), asking);  // asked about again
    Status revoked = store->revoke(shop);
    ASSERT_FALSE(revoked);
    EXPECT_TRUE(unchanged());

    // A refusal writes nothing, so it still answers.
    ASSERT_TRUE(store->decide(asking, false));
    EXPECT_EQ(answer_of(waiter), false);
    EXPECT_TRUE(unchanged());

    fs::remove_all(file);
    write_file(file, R"({"origins": ["https://mended.example"]})");
    // The next check reads the repaired file: its origin is approved, shop from the earlier
    // content is not, and the read failure is cleared.
    EXPECT_TRUE(approved(*store, "https://mended.example"));
    EXPECT_FALSE(approved(*store, shop));
    EXPECT_EQ(store->unreadable(), std::nullopt);
    ASSERT_TRUE(store->revoke("https://mended.example"));
    // Revoking writes the file again, now with both lists empty.
    EXPECT_EQ(read_file(file), stored_origins_text({}, {}));
  }
}

}  // namespace
}  // namespace plomix::domains
