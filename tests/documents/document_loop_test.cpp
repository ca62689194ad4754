// documents::run as the supervisor starts it: the session and the organisations from the fake
// service, the lock file, the journal loaded once, the missing-certificate report, the wait that a
// wake-up ends, and a task cancelled in the middle of a submission (as a killed program would be).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "documents/signing_fixture.hpp"
#include "platform/file_lock.hpp"

namespace plomix::documents {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::FakeDocument;
using testing::FakeOrder;

const std::string kFind = "/api/document/marking/find";
const std::string kById = "/api/document/getDocumentById";
const std::string kOrder = "/api/document/getSuzDocument";

FakeDocument signable(std::uint64_t id, std::string type = "UTD") {
  FakeDocument d;
  d.id = id;
  d.organization_id = kOrganization;
  d.type = std::move(type);
  return d;
}

class DocumentLoopTest : public SigningOnFakeService {
 protected:
  void SetUp() override {
    SigningOnFakeService::SetUp();
    if (IsSkipped())
      return;
    store({"tok", "ref", testing::FIXED_NOW + 3600, testing::FIXED_NOW + 86400});
    serve_account();
    settings_.enabled = true;
    settings_.api_base = service_.origin() + "/api/";
    settings_.interval_seconds = 300;
    configured_ = {target(), {6, "", true, false}};
  }
  void TearDown() override {
    stop();
    SigningOnFakeService::TearDown();
  }

  // The current user, served from the service's root, and the account's organisations:
  // 5 has a certificate, 6 has a SUZ connection but none, 8 no SUZ connection.
  void serve_account() {
    service_.set_route("GET", "/auth/user", Answer::json(200, user()));
    service_.set_route(
        "GET", "/api/knowledge/getApplicationData",
        Answer::json(200, R"({"user":{"client":{"clientOrganizations":[)"
                          R"({"id":5,"organization":{"name":"A"},"omsConnection":"c"},)"
                          R"({"id":6,"organization":{"name":"B"},"omsConnection":"c"},)"
                          R"({"id":8,"organization":{"name":"C"}}]}}})"));
  }
  [[nodiscard]] std::string user() const {
    return R"({"userId":7,"client":{"clientId":3,"host":{"name":")" + service_.origin() +
           R"(/"}}})";
  }

  void start() {
    stop();
    task_ = runtime_->handle().spawn(
        run(runtime_->handle(), settings_, configured_, manager_, wakeup_));
  }
  // Cancels the task and waits until it has ended.
  void stop() {
    task_.cancel();
    ASSERT_TRUE(wait_for([&] { return task_.finished(); }));
  }

  template <class Predicate>
  static bool wait_for(Predicate done, std::chrono::milliseconds limit = 20s) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up)
        return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  bool wait_for_record(const std::string& message) {
    return wait_for([&] {
      auto lines = recorded();
      return std::find(lines.begin(), lines.end(), message) != lines.end();
    });
  }

  DocumentConfig settings_;
  // The configured organisations: 5 with the test's certificate, 6 without one (set up once the
  // certificate exists).
  std::vector<MarkingOrganization> configured_;
  std::shared_ptr<runtime::Notify> wakeup_ = std::make_shared<runtime::Notify>();
  runtime::TaskHandle task_;
};

TEST_F(DocumentLoopTest, SignsWhatWaitsAndReportsAMissingCertificateOncePerTaskLife) {
  set_documents({signable(1), signable(2, "APPLY")}, {{3, kOrganization, "заказ", ""}});
  ::testing::internal::CaptureStdout();
  start();
  ASSERT_TRUE(wait_for([&] { return testing::submissions(service_).size() == 3; }));
  // A wake-up starts the next pass at once, long before the interval.
  wakeup_->notify_one();
  ASSERT_TRUE(wait_for([&] { return requests_to(kFind).size() == 2; }, 5s));
  std::this_thread::sleep_for(300ms);
  stop();
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(submitted(), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(out,
            "Plomix.tray: signed document 1\nPlomix.tray: signed document 2\n"
            "Plomix.tray: signed order 3\n");
  EXPECT_EQ(recorded(), std::vector<std::string>{"Организация 6: выберите сертификат CryptoPro"});
  EXPECT_EQ(requests_to(kFind).size(), 2u) << "no pass without a wake-up before the interval";
  // Only the organisation with a certificate is polled.
  EXPECT_EQ(query_values(kFind, "organizationId"), (std::vector<std::string>{"5", "5"}));
  EXPECT_EQ(testing::read_file(journal_file()), "[]");

  // A new task reports it again.
  start();
  ASSERT_TRUE(wait_for([&] { return recorded().size() == 2; }));
}

TEST_F(DocumentLoopTest, WaitingKeysAreCountedAtStartAndNeverTouched) {
  testing::write_file(journal_file(), R"(["document:5:1","order:5:3","document:9:9"])");
  set_documents({signable(1), signable(2)},
                {{3, kOrganization, "заказ", ""}, {4, kOrganization, "заказ", ""}});
  const std::string left = R"(["document:5:1","document:9:9","order:5:3"])";
  start();
  ASSERT_TRUE(wait_for([&] {
    return testing::submissions(service_).size() == 2 && testing::read_file(journal_file()) == left;
  }));
  stop();
  EXPECT_EQ(recorded().front(), "3 отправок требуют проверки статуса в " + journal_file().string());
  EXPECT_EQ(submitted(), (std::vector<std::uint64_t>{2, 4}));
  EXPECT_EQ(query_values(kById, "documentId"), std::vector<std::string>{"2"});
  EXPECT_EQ(query_values(kOrder, "suzOrderId"), std::vector<std::string>{"4"});
}

TEST_F(DocumentLoopTest, ADamagedJournalEndsTheTaskAndIsNeverOverwritten) {
  set_documents({signable(1)});
  const std::string damaged = R"(["document:5:1",)";
  testing::write_file(journal_file(), damaged);
  start();
  ASSERT_TRUE(wait_for([&] { return task_.finished(); })) << "the task should end by itself";
  EXPECT_EQ(recorded(), std::vector<std::string>{
                            "Журнал отправки: EOF while parsing a value at line 1 column 16"});
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_EQ(testing::read_file(journal_file()), damaged);
}

TEST_F(DocumentLoopTest, WhileAnotherCopyHoldsTheLockNothingIsSubmitted) {
  set_documents({signable(1)});
  settings_.interval_seconds = 3;
  const auto lock_file = dir_ / "settings" / "signing-pending.lock";
  std::filesystem::create_directories(lock_file.parent_path());
  auto other = platform::LockedFile::lock(lock_file);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const platform::LockedFile>>(other));

  start();
  ASSERT_TRUE(wait_for_record(std::string(LOCK_HELD)));
  // Two more attempts: still nothing asked, signed or submitted, and the text recorded once.
  std::this_thread::sleep_for(6500ms);
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_EQ(recorded(), std::vector<std::string>{std::string(LOCK_HELD)});

  // Once the other copy is gone (its locked file closed), the next attempt takes over.
  other = platform::LockedFile::Failed{};
  wakeup_->notify_one();
  ASSERT_TRUE(wait_for([&] { return testing::submissions(service_).size() == 1; }));
  EXPECT_EQ(testing::read_file(lock_file), "") << "the lock file is never written";
  stop();
  EXPECT_TRUE(std::filesystem::exists(lock_file)) << "the lock file is never removed";
}

TEST_F(DocumentLoopTest, ATaskStartedAsTheOldOneIsCancelledTakesOverAtOnce) {
  // As the supervisor restarts the loop on a settings change: the old task is cancelled and the
  // new one spawned at once, without waiting for the old one to end. Each new task must wait for
  // the old one rather than take its lock file for another copy and sleep a whole interval.
  set_documents({});
  const std::string orders = "/api/document/pending-signature-orders";
  start();
  ASSERT_TRUE(wait_for([&] { return requests_to(orders).size() == 1; }));
  for (std::size_t restart = 1; restart <= 10; ++restart) {
    task_.cancel();
    task_ = runtime_->handle().spawn(
        run(runtime_->handle(), settings_, {target(), {6, "", true, false}}, manager_, wakeup_));
    ASSERT_TRUE(wait_for([&] { return requests_to(orders).size() == restart + 1; }))
        << "restart " << restart << " did no pass before its interval";
  }
  for (const auto& line : recorded())
    EXPECT_NE(line, LOCK_HELD);
}

// A journal that keeps whoever reads it waiting until it is answered (a FIFO in its place), as a
// journal on a file system that stops answering would; answered at the latest when this goes.
class StuckJournal {
 public:
  explicit StuckJournal(std::filesystem::path file)
      : file_(std::move(file)), fifo_(file_.string() + ".fifo") {
    if (::mkfifo(fifo_.c_str(), 0600) != 0)
      throw std::runtime_error("mkfifo failed");
    std::filesystem::create_hard_link(fifo_, file_);
  }
  ~StuckJournal() { answer("[]"); }
  StuckJournal(const StuckJournal&) = delete;
  StuckJournal& operator=(const StuckJournal&) = delete;

  // Puts a plain journal with `text` in the FIFO's place, then gives `text` to a reader that
  // waits on the FIFO.
  void answer(const std::string& text) {
    if (!std::filesystem::exists(fifo_))
      return;
    testing::write_file(file_.string() + ".plain", text);
    std::filesystem::rename(file_.string() + ".plain", file_);
    const int writer = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) {
      (void)::write(writer, text.data(), text.size());
      ::close(writer);
    }
    std::filesystem::remove(fifo_);
  }

 private:
  std::filesystem::path file_;
  std::filesystem::path fifo_;
};

// True while this process has `file` open.
bool open_here(const std::filesystem::path& file) {
  const auto wanted = std::filesystem::weakly_canonical(file);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    if (std::filesystem::read_symlink(entry.path(), error) == wanted)
      return true;
  }
  return false;
}

TEST_F(DocumentLoopTest, AWaitForAnOldTaskThatDoesNotEndIsRecordedOnce) {
  const std::string waiting = "Предыдущая задача подписи документов ещё не завершилась; ждём её";
  const std::string orders = "/api/document/pending-signature-orders";
  set_documents({});
  settings_.interval_seconds = 3;
  std::filesystem::create_directories(journal_file().parent_path());
  StuckJournal stuck(journal_file());
  start();
  // The old task holds the lock file and reads the journal, which does not answer.
  ASSERT_TRUE(wait_for([&] { return open_here(dir_ / "settings" / "signing-pending.lock"); }));
  task_.cancel();
  task_ = runtime_->handle().spawn(
      run(runtime_->handle(), settings_, {target(), {6, "", true, false}}, manager_, wakeup_));

  // Once an interval has passed, the wait is recorded, and only once however long it lasts.
  ASSERT_TRUE(wait_for_record(waiting));
  EXPECT_FALSE(wait_for([&] { return recorded().size() > 1; }, 2 * 3s));
  EXPECT_TRUE(requests_to(orders).empty());

  // The old task gets its journal and ends: the new one goes on at once.
  stuck.answer("[]");
  ASSERT_TRUE(wait_for([&] { return requests_to(orders).size() == 1; }));
  // The pass itself reports the organisation without a certificate, as every first pass does.
  EXPECT_EQ(recorded(),
            (std::vector<std::string>{waiting, "Организация 6: выберите сертификат CryptoPro"}));
}

TEST_F(DocumentLoopTest, ATaskEndedMidSubmissionLeavesTheKeyAndTheNextOneNeverRepeats) {
  struct Case {
    const char* moment;
    FakeDocument document;
    std::vector<Answer> by_id;  // the answers to the fetches by id, when scripted
    std::size_t posts;          // submissions the service saw before the task ended
  };
  const std::string fresh =
      R"({"id":1,"organizationId":5,"status":"CREATED","type":"DROPOUT","content":"c"})";
  FakeDocument held = signable(1);
  held.controls = R"("_answer":"hang")";
  const Case cases[] = {
      {"the submission sent, no answer yet", held, {}, 1},
      {"the submission confirmed, its read-back not answered",
       signable(1, "DROPOUT"),
       {Answer::json(200, fresh), Answer::hang()},
       1},
  };
  for (const auto& c : cases) {
    service_.reset();
    serve_account();
    std::filesystem::remove(journal_file());
    diagnostics::detail::reset_for_tests();
    set_documents({c.document});
    if (!c.by_id.empty())
      service_.set_route("GET", kById, c.by_id);
    start();
    ASSERT_TRUE(wait_for([&] {
      return testing::submissions(service_).size() == c.posts &&
             requests_to(kById).size() == std::max<std::size_t>(c.by_id.size(), 1);
    })) << c.moment;
    std::this_thread::sleep_for(100ms);
    stop();
    EXPECT_EQ(testing::read_file(journal_file()), R"(["document:5:1"])") << c.moment;

    // The next task, against a service that now answers everything, leaves the document alone.
    service_.reset();
    serve_account();
    diagnostics::detail::reset_for_tests();
    set_documents({signable(1), signable(2)});
    start();
    ASSERT_TRUE(wait_for([&] { return testing::submissions(service_).size() == 1; })) << c.moment;
    stop();
    EXPECT_EQ(submitted(), std::vector<std::uint64_t>{2}) << c.moment;
    EXPECT_EQ(query_values(kById, "documentId"), std::vector<std::string>{"2"}) << c.moment;
    EXPECT_EQ(recorded().front(),
              "1 отправок требуют проверки статуса в " + journal_file().string())
        << c.moment;
  }
}

TEST_F(DocumentLoopTest, AnOrganisationWhosePollFailsIsReportedAndTheNextOneIsSigned) {
  service_.set_route(
      "GET", "/api/knowledge/getApplicationData",
      Answer::json(200, R"({"user":{"client":{"clientOrganizations":[)"
                        R"({"id":5,"organization":{"name":"A"},"omsConnection":"c"},)"
                        R"({"id":9,"organization":{"name":"B"},"omsConnection":"c"}]}}})"));
  configured_ = {target(), {9, leaf_.thumbprint, false, false}};
  // Organisation 5's page cannot be read (a row of the wrong shape); 9 is signed as usual.
  FakeDocument spoiled = signable(1);
  spoiled.members = R"("type":5)";
  FakeDocument other = signable(2);
  other.organization_id = 9;
  set_documents({spoiled, other}, {{3, kOrganization, "заказ", ""}, {4, 9, "заказ", ""}});
  start();
  ASSERT_TRUE(wait_for([&] { return testing::submissions(service_).size() == 2; }));
  stop();
  EXPECT_EQ(recorded(), std::vector<std::string>{"Опрос организации 5: " + service_.origin() +
                                                 kFind + ": HTTP 200 OK, неверный формат ответа"});
  EXPECT_EQ(submitted(), (std::vector<std::uint64_t>{2, 4}));
  // The failed organisation's orders wait for its next pass.
  EXPECT_EQ(query_values("/api/document/pending-signature-orders", "organizationId"),
            std::vector<std::string>{"9"});
}

TEST_F(DocumentLoopTest, ABadDocumentsAddressIsReportedAndThePassWaitsForTheNext) {
  const std::string elsewhere = "Адрес API должен совпадать с адресом авторизации Plomix";
  struct Case {
    const char* what;
    std::string api_base;
    std::string text;
  };
  const Case cases[] = {
      {"not an address", "documents", "Неверный адрес API Plomix"},
      {"another host", "https://elsewhere.example/api/", elsewhere},
      {"another path", service_.origin() + "/api/v2/", elsewhere},
  };
  for (const auto& c : cases) {
    stop();
    diagnostics::detail::reset_for_tests();
    settings_.api_base = c.api_base;
    set_documents({signable(1)});
    start();
    const std::string line = "Не удалось получить организации: " + c.text;
    ASSERT_TRUE(wait_for_record(line)) << c.what;
    // The task goes on: a wake-up starts the next pass, which fails the same way.
    wakeup_->notify_one();
    ASSERT_TRUE(wait_for([&] { return recorded().size() == 2; })) << c.what;
    EXPECT_EQ(recorded(), (std::vector<std::string>{line, line})) << c.what;
    EXPECT_FALSE(task_.finished()) << c.what;
  }
  EXPECT_TRUE(requests_to("/api/knowledge/getApplicationData").empty());
  EXPECT_TRUE(requests_to(kFind).empty());
  EXPECT_TRUE(testing::submissions(service_).empty());
}

TEST_F(DocumentLoopTest, WithoutASessionThePassWaitsForTheNext) {
  service_.set_route("GET", "/auth/user", Answer::text(500, ""));
  start();
  ASSERT_TRUE(wait_for_record("JWT недоступен: " + service_.origin() +
                              "/auth/user: HTTP 500 Internal Server Error"));
  service_.set_route("GET", "/api/knowledge/getApplicationData", Answer::text(502, ""));
  service_.set_route("GET", "/auth/user", Answer::json(200, user()));
  wakeup_->notify_one();
  ASSERT_TRUE(wait_for_record("Не удалось получить организации: " + service_.origin() +
                              "/api/knowledge/getApplicationData: HTTP 502 Bad Gateway"));
}

}  // namespace
}  // namespace plomix::documents
