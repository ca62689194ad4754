// The gateway loop against the fake service (real HTTPS), the real Secret Service and a recording
// printer of the private CUPS: the cycle's order, the journal at every step, and the faults it
// must survive. Pure checks of a job's data are a table of their own.

#include "gateway/loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gateway/gateway_fixture.hpp"
#include "runtime/notify.hpp"
#include "support/recording_printer.hpp"
#include "support/sample_pdf.hpp"

namespace plomix::gateway {
namespace {

using namespace testing_support;
using plomix::testing::RecordingPrinter;
namespace fs = std::filesystem;

const std::string kBadJob = "Недопустимое задание удалённой печати";
const std::string kBadData = "Повреждены данные удалённой печати";
const std::string kBadPdf = "Недопустимый PDF для печати";
const std::string kPrinted = R"({"errorCode":null,"status":"PRINTED"})";
const std::string kUnknown = R"({"errorCode":"print_result_unknown","status":"REVIEW_REQUIRED"})";
const std::string kFailed = R"({"errorCode":"print_failed","status":"REVIEW_REQUIRED"})";

Claim claim_of(std::string pdf_text, std::uint16_t copies = 1, std::string printer = "Label") {
  return {job_id(1), std::move(printer), copies, std::move(pdf_text)};
}

std::string data_text(const Claim& claim, const RemotePrintConfig& settings) {
  auto data = print_data(claim, settings);
  return data ? "ok " + std::to_string(data->size()) : data.error();
}

TEST(GatewayPrintData, ChecksTheJobBeforeDecodingIt) {
  RemotePrintConfig settings;
  settings.printers = {"Label", "Office"};
  const std::string pdf = util::base64_encode("%PDF-1.4 label");
  struct Case {
    std::string name;
    Claim claim;
    std::string expected;
  };
  const std::string longest(MAX_PDF_BASE64_CHARS, 'A');
  const std::vector<Case> cases = {
      {"fine", claim_of(pdf), "ok 14"},
      {"second printer", claim_of(pdf, 1, "Office"), "ok 14"},
      {"100 copies", claim_of(pdf, 100), "ok 14"},
      {"bare magic", claim_of(util::base64_encode("%PDF-")), "ok 5"},
      {"0 copies", claim_of(pdf, 0), kBadJob},
      {"101 copies", claim_of(pdf, 101), kBadJob},
      {"unknown printer", claim_of(pdf, 1, "Other"), kBadJob},
      {"letter case", claim_of(pdf, 1, "label"), kBadJob},
      {"trailing blank", claim_of(pdf, 1, "Label "), kBadJob},
      {"bad id", Claim{"not-a-uuid", "Label", 1, pdf}, kBadJob},
      // The longest text passes the length check (and then fails as data that is not a PDF);
      // one character more is refused before any decoding.
      {"longest text", claim_of(longest), kBadPdf},
      {"too long", claim_of(longest + "A"), kBadJob},
      {"no padding", claim_of(pdf.substr(0, pdf.size() - 1)), kBadData},
      {"line break", claim_of(pdf.substr(0, 8) + "\n" + pdf.substr(8)), kBadData},
      {"url alphabet", claim_of(util::base64_encode("%PDF-\xfb\xff")), "ok 7"},
      {"url alphabet refused", claim_of("JVBERi3-_w=="), kBadData},
      {"four bytes", claim_of(util::base64_encode("%PDF")), kBadPdf},
      {"not a pdf", claim_of(util::base64_encode("%PDX-1.4")), kBadPdf},
      {"empty", claim_of(""), kBadPdf},
  };
  for (const auto& c : cases)
    EXPECT_EQ(data_text(c.claim, settings), c.expected) << c.name;

  // The largest PDF there may be decodes whole.
  std::string biggest = "%PDF-" + std::string(MAX_PDF_BYTES - 5, 'x');
  const std::string biggest_text = util::base64_encode(biggest);
  ASSERT_EQ(biggest_text.size(), MAX_PDF_BASE64_CHARS);
  EXPECT_EQ(data_text(claim_of(biggest_text), settings), "ok " + std::to_string(MAX_PDF_BYTES));
}

TEST(GatewayClaims, ACopyCountOutsideSixteenBitsSpoilsTheWholeReply) {
  for (const std::string copies : {"-1", "1.5", "65536", "\"2\""}) {
    auto parsed = json::parse<std::vector<Claim>>(R"([{"id":"a","printer":"p","copies":)" + copies +
                                                  R"(,"pdf":""}])");
    EXPECT_FALSE(parsed.ok()) << copies;
  }
  auto fine = json::parse<std::vector<Claim>>(
      R"([{"id":"a","printer":"p","copies":65535,"pdf":"","more":1}])");
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(fine->front().copies, 65535);
}

class GatewayLoopTest : public GatewayOnFakeService {
 protected:
  void SetUp() override {
    GatewayOnFakeService::SetUp();
    if (IsSkipped())
      return;
    printer_.emplace(RecordingPrinter::take());
    store_secret(kGatewayId, kSecret);
    plomix::testing::GatewayScript script;
    script.id = kGatewayId;
    script.organization_id = kOrganizationId;
    script.secret = kSecret;
    service_.set_gateway(script);
    task_.emplace(make_task());
  }

  GatewayTask make_task() {
    auto journal = Journal::load_from(journal_file());
    EXPECT_TRUE(journal.ok()) << (journal ? "" : journal.error());
    return GatewayTask{runtime_->handle(), settings({printer_->name()}), manager_, nullptr,
                       std::move(*journal)};
  }

  [[nodiscard]] fs::path journal_file() const { return dir_ / "remote-print-pending.json"; }
  [[nodiscard]] std::string key(const std::string& job) const {
    return "3:7:" + kGatewayId + ":" + job;
  }

  // A PDF job for the fixture's printer.
  std::string job(int n, int copies = 1) {
    return job_json(job_id(n), printer_->name(), copies, pdf(n));
  }
  static std::string pdf(int n) { return plomix::testing::sample_pdf("job " + std::to_string(n)); }

  void queue(std::vector<std::string> jobs, std::size_t batch = 1,
             std::vector<Answer> complete = {}) {
    plomix::testing::GatewayScript script;
    script.id = kGatewayId;
    script.organization_id = kOrganizationId;
    script.secret = kSecret;
    script.jobs = std::move(jobs);
    script.batch = batch;
    script.complete = std::move(complete);
    service_.set_gateway(script);
  }

  // The outcome of one cycle: "true", "false" or the failure.
  std::string cycle() {
    auto done = block_on(reconcile(*task_));
    return done ? (*done ? "true" : "false") : done.error();
  }

  // The gateway calls in the order they reached the service: "heartbeat", "claim",
  // "complete JOB BODY".
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    const std::string prefix = "/api/print-gateways/" + kGatewayId + "/";
    for (const auto& r : service_.requests()) {
      if (!r.path.starts_with(prefix))
        continue;
      std::string operation = r.path.substr(prefix.size());
      if (operation.ends_with("/complete"))
        operation = "complete " + operation.substr(5, 36) + " " + r.body;
      out.push_back(operation);
    }
    return out;
  }
  std::string complete_call(int n, const std::string& body) const {
    return "complete " + job_id(n) + " " + body;
  }

  plomix::testing::TempDir dir_;
  std::optional<RecordingPrinter> printer_;
  std::optional<GatewayTask> task_;
};

TEST_F(GatewayLoopTest, PrintsAClaimedJobAsManyTimesAsAskedAndAcknowledgesIt) {
  queue({job(1, 2)});
  EXPECT_EQ(cycle(), "true");
  auto jobs = printer_->wait_for_jobs(2);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0], pdf(1));
  EXPECT_EQ(jobs[1], pdf(1));
  EXPECT_EQ(calls(), (std::vector<std::string>{"heartbeat", "claim", complete_call(1, kPrinted)}));
  EXPECT_EQ(plomix::testing::read_file(journal_file()), R"({"pending":{}})");
  EXPECT_TRUE(task_->journal.pending.empty());

  // Nothing more to claim: the cycle ends with false and records nothing.
  EXPECT_EQ(cycle(), "false");
  EXPECT_TRUE(journal("Удалённая печать").empty());
  EXPECT_EQ(printer_->settle().size(), 2u);
}

TEST_F(GatewayLoopTest, OnlyTheFirstJobOfAReplyIsTaken) {
  queue({job(1), job(2)}, 2);
  EXPECT_EQ(cycle(), "true");
  EXPECT_EQ(cycle(), "false");
  auto jobs = printer_->settle();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0], pdf(1));
  EXPECT_EQ(calls(), (std::vector<std::string>{"heartbeat", "claim", complete_call(1, kPrinted),
                                               "heartbeat", "claim"}));
  EXPECT_EQ(plomix::testing::read_file(journal_file()), R"({"pending":{}})");
}

TEST_F(GatewayLoopTest, AJobThatFailsItsChecksIsNeitherPrintedNorJournalled) {
  const std::string name = printer_->name();
  auto with = [&](const std::string& printer, int copies, const std::string& data) {
    return job_json(job_id(1), printer, copies, data);
  };
  struct Case {
    std::string job;
    std::string expected;
  };
  std::string upper = name;
  for (auto& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {with("Not configured", 1, pdf(1)), kBadJob},
      {with(upper, 1, pdf(1)), kBadJob},
      {with(name, 0, pdf(1)), kBadJob},
      {with(name, 101, pdf(1)), kBadJob},
      // Base64 without its final padding.
      {R"({"id":")" + job_id(1) + R"(","printer":")" + name + R"(","copies":1,"pdf":"JVBERi0"})",
       kBadData},
      {with(name, 1, "plain text"), kBadPdf},
      {R"({"id":")" + job_id(1) + R"(","printer":")" + name + R"(","copies":1,"pdf":")" +
           std::string(MAX_PDF_BASE64_CHARS + 4, 'A') + "\"}",
       kBadJob},
  };
  for (const auto& c : cases) {
    queue({c.job});
    EXPECT_EQ(cycle(), c.expected);
    EXPECT_TRUE(task_->journal.pending.empty());
    EXPECT_FALSE(fs::exists(journal_file()));
  }
  EXPECT_TRUE(printer_->settle().empty());
  for (const auto& call : calls())
    EXPECT_FALSE(call.starts_with("complete")) << call;
}

TEST_F(GatewayLoopTest, AFailedOrDroppedAcknowledgementIsResentBeforeTheNextClaim) {
  // The answer breaks off in its body (a connection dropped before any answer would be tried
  // again by the HTTP client on a fresh connection).
  Answer dropped = Answer::json(200, "{}");
  dropped.end = Answer::End::Drop;
  queue({job(1), job(2)}, 1, {Answer::text(500, "busy"), dropped, Answer::json(200, "{}")});
  const std::string at =
      service_.origin() + "/api/print-gateways/" + kGatewayId + "/jobs/" + job_id(1) + "/complete";
  EXPECT_EQ(cycle(), at + ": HTTP 500 Internal Server Error");
  const std::string stored =
      R"({"pending":{")" + key(job_id(1)) + R"(":{"status":"PRINTED","error_code":null}}})";
  EXPECT_EQ(plomix::testing::read_file(journal_file()), stored);
  // Dropped: the entry still stays.
  EXPECT_NE(cycle(), "true");
  EXPECT_EQ(plomix::testing::read_file(journal_file()), stored);
  // Answered at last: the stored outcome goes first, then the next job is claimed.
  EXPECT_EQ(cycle(), "true");
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"heartbeat", "claim", complete_call(1, kPrinted),  // 500
                                      "heartbeat", complete_call(1, kPrinted),           // dropped
                                      "heartbeat", complete_call(1, kPrinted), "claim",
                                      complete_call(2, kPrinted)}));
  EXPECT_EQ(printer_->settle().size(), 2u);
  EXPECT_EQ(plomix::testing::read_file(journal_file()), R"({"pending":{}})");
  // The service took the outcome whose answer broke off, and then the same outcome once more.
  EXPECT_EQ(service_.gateway_record().outcomes.at(job_id(1)),
            (std::vector<std::string>{kPrinted, kPrinted}));
}

TEST_F(GatewayLoopTest, NothingIsClaimedWhileAHundredOutcomesWait) {
  queue({job(1)});
  // 99 outcomes of other accounts and of an older registration: a job is still claimed.
  for (int i = 0; i < 99; ++i) {
    const std::string owner =
        i % 2 ? "4:7:" + kGatewayId : "3:7:11111111-2222-3333-4444-555555555555";
    task_->journal.pending[owner + ":" + job_id(100 + i)] = Pending::printed();
  }
  EXPECT_EQ(cycle(), "true");
  EXPECT_EQ(task_->journal.pending.size(), 99u);

  task_->journal.pending["4:8:" + kGatewayId + ":" + job_id(500)] = Pending::result_unknown();
  service_.add_gateway_jobs({job(2)});
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(cycle(), "Проверьте неподтверждённые задания печати");
  EXPECT_EQ(service_.gateway_record().claims, 1u);
  EXPECT_EQ(printer_->settle().size(), 1u);
}

TEST_F(GatewayLoopTest, StoredOutcomesOfThisGatewayAreSentFirstAndOthersLeftAlone) {
  const std::string other_gateway = "3:7:11111111-2222-3333-4444-555555555555:" + job_id(9);
  task_->journal.pending[other_gateway] = Pending::printed();
  task_->journal.pending[key(job_id(2))] = Pending::print_failed();
  // A repeated prefix is stripped as often as it repeats.
  task_->journal.pending[key(key(job_id(1)))] = Pending::result_unknown();
  EXPECT_EQ(cycle(), "false");
  EXPECT_EQ(calls(), (std::vector<std::string>{"heartbeat", complete_call(1, kUnknown),
                                               complete_call(2, kFailed), "claim"}));
  EXPECT_EQ(plomix::testing::read_file(journal_file()),
            R"({"pending":{")" + other_gateway + R"(":{"status":"PRINTED","error_code":null}}})");

  // An entry of this gateway whose job id is no UUID stops every cycle before the claim.
  task_->journal.pending[key("not-a-job")] = Pending::printed();
  EXPECT_EQ(cycle(), "Повреждён идентификатор в журнале печати");
  EXPECT_EQ(cycle(), "Повреждён идентификатор в журнале печати");
  EXPECT_EQ(service_.gateway_record().claims, 1u);
}

TEST_F(GatewayLoopTest, APrintFailureIsJournalledAndAcknowledgedForReview) {
  task_->settings.printers = {RecordingPrinter::rejecting_name()};
  queue({job_json(job_id(1), RecordingPrinter::rejecting_name(), 1, pdf(1))});
  EXPECT_EQ(cycle(), "true");
  EXPECT_EQ(journal("Удалённая печать"),
            std::vector<std::string>{"Сбой передачи принтеру; проверьте результат перед повтором"});
  EXPECT_EQ(calls(), (std::vector<std::string>{"heartbeat", "claim", complete_call(1, kFailed)}));
  EXPECT_EQ(plomix::testing::read_file(journal_file()), R"({"pending":{}})");
}

TEST_F(GatewayLoopTest, AnAccountChangeBeforeThePrintLeavesTheWrittenAheadEntry) {
  queue({job(1), job(2)});
  service_.set_route("GET", "/auth/user", {user_answer(kClientId, 7), user_answer(kClientId, 8)});
  EXPECT_EQ(cycle(), "Аккаунт изменился до начала печати");
  EXPECT_EQ(plomix::testing::read_file(journal_file()),
            R"({"pending":{")" + key(job_id(1)) +
                R"(":{"status":"REVIEW_REQUIRED","error_code":"print_result_unknown"}}})");
  // Another account is logged in: nothing is sent for this gateway.
  EXPECT_EQ(cycle(), "Войдите в аккаунт, к которому привязан шлюз печати");
  // The account of the gateway is back: the unsure job is acknowledged before any claim.
  set_user(kClientId, kUserId);
  EXPECT_EQ(cycle(), "true");
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"heartbeat", "claim", "heartbeat", complete_call(1, kUnknown),
                                      "claim", complete_call(2, kPrinted)}));
  auto jobs = printer_->settle();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0], pdf(2));
}

TEST_F(GatewayLoopTest, AFailedAccountRecheckLeavesTheWrittenAheadEntry) {
  struct Case {
    std::string what;
    Answer recheck;  // the current user when the account is checked again before the print
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no session", Answer::text(500, ""),
       service_.origin() + "/auth/user: HTTP 500 Internal Server Error"},
      {"no owner", ownerless_user(), "Plomix не вернул владельца кабинета"},
  };
  std::vector<std::string> expected_calls;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const int n = static_cast<int>(i) + 1;
    queue({job(n)});
    service_.set_route("GET", "/auth/user", {user_answer(kClientId, kUserId), c.recheck});
    EXPECT_EQ(cycle(), c.expected) << c.what;
    EXPECT_EQ(plomix::testing::read_file(journal_file()),
              R"({"pending":{")" + key(job_id(n)) +
                  R"(":{"status":"REVIEW_REQUIRED","error_code":"print_result_unknown"}}})")
        << c.what;
    // The entry the cycle before left is acknowledged first.
    expected_calls.push_back("heartbeat");
    if (n > 1)
      expected_calls.push_back(complete_call(n - 1, kUnknown));
    expected_calls.push_back("claim");
  }
  set_user(kClientId, kUserId);
  EXPECT_EQ(cycle(), "false");
  expected_calls.insert(expected_calls.end(), {"heartbeat", complete_call(2, kUnknown), "claim"});
  EXPECT_EQ(calls(), expected_calls);
  EXPECT_TRUE(printer_->settle().empty());
  EXPECT_EQ(plomix::testing::read_file(journal_file()), R"({"pending":{}})");
}

TEST_F(GatewayLoopTest, APrintThatEndsWithoutAnOutcomeIsReportedForReview) {
  queue({job(1), job(2)});
  task_->print = [](const std::string&, std::span<const std::uint8_t>, std::uint16_t) -> Status {
    throw std::runtime_error("the print job broke off");
  };
  EXPECT_EQ(cycle(), "Неизвестен результат отправки принтеру");
  EXPECT_EQ(plomix::testing::read_file(journal_file()),
            R"({"pending":{")" + key(job_id(1)) +
                R"(":{"status":"REVIEW_REQUIRED","error_code":"print_result_unknown"}}})");
  EXPECT_EQ(PRINT_LOCK.available_permits(), 1u);

  // Printing works again: the unsure job is reported as such before the next one is claimed.
  task_->print = detail::system_print();
  EXPECT_EQ(cycle(), "true");
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"heartbeat", "claim", "heartbeat", complete_call(1, kUnknown),
                                      "claim", complete_call(2, kPrinted)}));
  EXPECT_EQ(printer_->settle(), std::vector<std::string>{pdf(2)});
  EXPECT_EQ(plomix::testing::read_file(journal_file()), R"({"pending":{}})");
}

TEST_F(GatewayLoopTest, AFailedWriteAheadSaveMeansNoPrint) {
  plomix::testing::write_file(dir_ / "plain", "a file where the folder should be");
  auto journal = Journal::load_from(dir_ / "plain/remote-print-pending.json");
  ASSERT_TRUE(journal.ok());
  task_->journal = std::move(*journal);
  queue({job(1)});
  EXPECT_EQ(cycle(), "Не удалось создать каталог журнала печати");
  EXPECT_EQ(task_->journal.pending.at(key(job_id(1))), Pending::result_unknown());
  // The next cycle reports the unsure outcome (and again cannot save its removal).
  EXPECT_EQ(cycle(), "Не удалось создать каталог журнала печати");
  EXPECT_EQ(calls(), (std::vector<std::string>{"heartbeat", "claim", "heartbeat",
                                               complete_call(1, kUnknown)}));
  EXPECT_TRUE(printer_->settle().empty());
}

TEST_F(GatewayLoopTest, AHeartbeatNamingAnotherOrganisationStopsTheCycleFirst) {
  task_->journal.pending[key(job_id(1))] = Pending::printed();
  task_->settings.organization_id = 41;
  queue({job(2)});
  EXPECT_EQ(cycle(), "Организация шлюза изменилась");
  EXPECT_EQ(calls(), std::vector<std::string>{"heartbeat"});
}

// --- the task ------------------------------------------------------------------------------

class GatewayRunTest : public GatewayLoopTest {
 protected:
  void SetUp() override {
    GatewayLoopTest::SetUp();
    if (IsSkipped())
      return;
    env_path_.emplace("PLOMIX_TRAY_CONFIG_PATH", (dir_ / "config.json").c_str());
  }

  // Starts gateway::run; it is cancelled when the handle goes.
  runtime::TaskHandle start(RemotePrintConfig s) {
    return runtime_->handle().spawn(run(runtime_->handle(), std::move(s), manager_, wakeup_));
  }
  // The same with another print function and cycle.
  runtime::TaskHandle start_with(detail::PrintFunction print,
                                 std::chrono::steady_clock::duration cycle, RemotePrintConfig s) {
    return runtime_->handle().spawn(detail::run_with(std::move(print), cycle, runtime_->handle(),
                                                     std::move(s), manager_, wakeup_));
  }
  template <class Predicate>
  static bool wait_until(Predicate done,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::optional<plomix::testing::ScopedEnv> env_path_;
  std::shared_ptr<runtime::Notify> wakeup_ = std::make_shared<runtime::Notify>();
};

TEST_F(GatewayRunTest, ADisabledGatewayEndsAtOnceWithoutTouchingTheLockFile) {
  auto s = settings({printer_->name()});
  s.enabled = false;
  auto handle = start(s);
  EXPECT_TRUE(wait_until([&] { return handle.finished(); }));
  EXPECT_FALSE(fs::exists(dir_ / "remote-print-pending.lock"));
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(GatewayRunTest, WorksOffTheQueueAndEndsTheWaitOnAWakeUp) {
  queue({job(1), job(2)});
  auto handle = start(settings({printer_->name()}));
  ASSERT_TRUE(wait_until([&] { return service_.gateway_record().outcomes.size() == 2; }));
  ASSERT_TRUE(wait_until([&] { return service_.gateway_record().claims >= 3; }));
  // The queue is empty and the loop waits; a new job and a wake-up end the wait early.
  service_.add_gateway_jobs({job(3)});
  wakeup_->notify_one();
  ASSERT_TRUE(wait_until([&] { return service_.gateway_record().outcomes.size() == 3; },
                         std::chrono::seconds(10)));
  EXPECT_EQ(printer_->settle(), (std::vector<std::string>{pdf(1), pdf(2), pdf(3)}));
  EXPECT_TRUE(fs::exists(dir_ / "remote-print-pending.lock"));
  EXPECT_EQ(fs::file_size(dir_ / "remote-print-pending.lock"), 0u);
  // While the task runs, the lock is held; once it has ended (and its prints with it), the lock
  // and the print permit are free again.
  EXPECT_FALSE(lock_journal(journal_file()).ok());
  handle.cancel();
  EXPECT_TRUE(wait_until([&] { return handle.finished(); }));
  EXPECT_TRUE(lock_journal(journal_file()).ok());
  EXPECT_EQ(PRINT_LOCK.available_permits(), 1u);
}

TEST_F(GatewayRunTest, ATaskCancelledBeforeItsPrintNeverPrintsAndItsSuccessorReportsTheJob) {
  queue({job(1)});
  // The print permit is taken, as by a print of an older task that still runs.
  std::optional<runtime::SemaphorePermit> busy = block_on(PRINT_LOCK.acquire());
  auto first = start(settings({printer_->name()}));
  ASSERT_TRUE(wait_until([&] {
    return fs::exists(journal_file()) &&
           plomix::testing::read_file(journal_file()).find(job_id(1)) != std::string::npos;
  }));
  // The settings change: the waiting task is cancelled and paused, and a new one starts.
  first.cancel();
  ASSERT_TRUE(wait_until([&] { return first.finished(); }));
  block_on(pause(runtime_->handle(), manager_, settings({printer_->name()})));
  auto second = start(settings({printer_->name()}));
  ASSERT_TRUE(wait_until([&] { return service_.gateway_record().outcomes.size() == 1; }));
  EXPECT_EQ(service_.gateway_record().outcomes.at(job_id(1)), std::vector<std::string>{kUnknown});
  busy.reset();
  EXPECT_TRUE(printer_->settle().empty());
  second.cancel();
}

TEST_F(GatewayRunTest, ASecondHolderOfTheJournalKeepsTheTaskAway) {
  queue({job(1)});
  auto held = lock_journal(journal_file());
  ASSERT_TRUE(held.ok());
  auto handle = start(settings({printer_->name()}));
  ASSERT_TRUE(wait_until([&] { return !journal("Удалённая печать").empty(); }));
  EXPECT_EQ(journal("Удалённая печать"),
            std::vector<std::string>{"Другой экземпляр Tray уже обрабатывает удалённую печать"});
  EXPECT_TRUE(service_.requests().empty());
  // Released: the next attempt, 15 s after the first, takes the lock and prints.
  held = fail("released");
  ASSERT_TRUE(wait_until([&] { return service_.gateway_record().outcomes.size() == 1; },
                         std::chrono::seconds(25)));
  EXPECT_EQ(journal("Удалённая печать").size(), 1u);
}

TEST_F(GatewayRunTest, ATaskStartedAsTheOldOneIsCancelledTakesOverAtOnce) {
  // As the supervisor restarts the gateway on a settings change: the old task is cancelled and
  // the new one spawned without waiting for the old one to end. The new one must wait for it,
  // not take its lock file for another copy's and try again a cycle (15 s) later.
  // Each task is told apart by the name in its heartbeats; how many claims a task makes is its
  // own affair (its keep-alive's wake-up may start a second cycle at once).
  auto named = [&](std::size_t restart) {
    auto s = settings({printer_->name()});
    s.name = "Store " + std::to_string(restart);
    return s;
  };
  auto claimed_after_its_heartbeat = [&](std::size_t restart) {
    const std::string name = R"("name":"Store )" + std::to_string(restart) + R"(")";
    bool beat = false;
    for (const auto& r : service_.requests()) {
      beat = beat || (r.path.ends_with("/heartbeat") && r.body.find(name) != std::string::npos);
      if (beat && r.path.ends_with("/claim"))
        return true;
    }
    return false;
  };
  auto handle = start(named(0));
  ASSERT_TRUE(wait_until([&] { return claimed_after_its_heartbeat(0); }));
  for (std::size_t restart = 1; restart <= 10; ++restart) {
    handle.cancel();
    handle = start(named(restart));
    ASSERT_TRUE(
        wait_until([&] { return claimed_after_its_heartbeat(restart); }, std::chrono::seconds(12)))
        << "restart " << restart << " claimed nothing before its next cycle";
  }
  EXPECT_TRUE(journal("Удалённая печать").empty());
}

// A print that hangs in the print system until it is let go (at the latest when this goes).
class HangingPrint {
 public:
  HangingPrint() = default;
  HangingPrint(const HangingPrint&) = delete;
  HangingPrint& operator=(const HangingPrint&) = delete;
  ~HangingPrint() { let_go(); }

  [[nodiscard]] detail::PrintFunction function() const {
    return [state = state_](const std::string&, std::span<const std::uint8_t>,
                            std::uint16_t) -> Status {
      std::unique_lock lock(state->mutex);
      state->entered = true;
      state->changed.wait(lock, [&] { return state->let_go; });
      return Status{};
    };
  }
  [[nodiscard]] bool entered() const {
    std::lock_guard lock(state_->mutex);
    return state_->entered;
  }
  void let_go() {
    std::lock_guard lock(state_->mutex);
    state_->let_go = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool let_go = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST_F(GatewayRunTest, AWaitForAPrintOfTheOldTaskThatDoesNotReturnIsRecordedOnce) {
  const std::vector<std::string> waiting{
      "Предыдущая задача удалённой печати ещё не завершила печать; ждём её"};
  constexpr std::chrono::seconds kCycle{2};
  queue({job(1)});
  HangingPrint print;
  auto first = start_with(print.function(), kCycle, settings({printer_->name()}));
  ASSERT_TRUE(wait_until([&] { return print.entered(); }));
  first.cancel();
  auto second = start_with(detail::system_print(), kCycle, settings({printer_->name()}));

  // Once a cycle has passed, the wait is recorded, and only once however long it lasts.
  ASSERT_TRUE(wait_until([&] { return !journal("Удалённая печать").empty(); }));
  EXPECT_EQ(journal("Удалённая печать"), waiting);
  EXPECT_FALSE(wait_until([&] { return journal("Удалённая печать").size() > 1; }, 2 * kCycle));
  EXPECT_EQ(service_.gateway_record().claims, 1u);

  // The old print returns: the new task goes on at once and reports the old task's job as unsure.
  print.let_go();
  ASSERT_TRUE(wait_until([&] { return service_.gateway_record().outcomes.size() == 1; }));
  EXPECT_EQ(service_.gateway_record().outcomes.at(job_id(1)), std::vector<std::string>{kUnknown});
  // It claims again; its keep-alive, started with it, may wake it for one more claim at once.
  ASSERT_TRUE(wait_until([&] { return service_.gateway_record().claims >= 2; }));
  EXPECT_EQ(journal("Удалённая печать"), waiting);
  EXPECT_TRUE(printer_->settle().empty());
}

TEST_F(GatewayRunTest, AJournalThatCannotBeLoadedEndsTheTaskAndStaysAsItWas) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"{\"pending\":", "Журнал удалённой печати повреждён; нужна проверка заданий"},
      {std::string(MAX_JOURNAL_BYTES + 1, ' '), "Журнал удалённой печати слишком велик"},
  };
  queue({job(1)});
  for (const auto& c : cases) {
    diagnostics::detail::reset_for_tests();
    plomix::testing::write_file(journal_file(), c.text);
    auto handle = start(settings({printer_->name()}));
    ASSERT_TRUE(wait_until([&] { return handle.finished(); }));
    EXPECT_EQ(journal("Удалённая печать"), std::vector<std::string>{c.expected});
    EXPECT_EQ(plomix::testing::read_file(journal_file()), c.text);
  }
  // Unreadable: a folder in its place.
  fs::remove(journal_file());
  fs::create_directories(journal_file() / "x");
  diagnostics::detail::reset_for_tests();
  auto handle = start(settings({printer_->name()}));
  ASSERT_TRUE(wait_until([&] { return handle.finished(); }));
  EXPECT_EQ(journal("Удалённая печать"),
            std::vector<std::string>{"Не удалось прочитать журнал удалённой печати"});
  EXPECT_EQ(service_.gateway_record().claims, 0u);
  EXPECT_TRUE(printer_->settle().empty());
}

TEST_F(GatewayRunTest, KeepAliveRecordsAFailedPassAndWakesTheLoopAnyway) {
  auto s = settings({printer_->name()});
  s.gateway_id = "11111111-2222-3333-4444-555555555555";  // no secret stored for it
  auto handle = runtime_->handle().spawn(keep_alive(runtime_->handle(), s, manager_, wakeup_));
  EXPECT_TRUE(block_on(runtime::timeout(std::chrono::seconds(10), wakeup_->notified())));
  ASSERT_TRUE(wait_until([&] { return !journal("Шлюз печати").empty(); }));
  EXPECT_EQ(journal("Шлюз печати"),
            std::vector<std::string>{"Ключ шлюза недоступен. Зарегистрируйте компьютер заново"});
}

TEST_F(GatewayRunTest, PauseSendsOneDisabledHeartbeatAndGivesUpAfterThreeSeconds) {
  block_on(pause(runtime_->handle(), manager_, settings({printer_->name()})));
  EXPECT_EQ(calls(), std::vector<std::string>{"heartbeat"});
  auto sent = requests_ending("/heartbeat");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body,
            R"({"enabled":false,"name":"Склад 1","printers":[")" + printer_->name() + R"("]})");

  service_.set_route("POST", gateway_path("heartbeat"), Answer::hang());
  const auto began = std::chrono::steady_clock::now();
  block_on(pause(runtime_->handle(), manager_, settings({printer_->name()})));
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::milliseconds(6000));
  EXPECT_TRUE(journal("Удалённая печать").empty());
}

}  // namespace
}  // namespace plomix::gateway
