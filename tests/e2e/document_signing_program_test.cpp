// Document signing in the built program, run headless as a user would: a stored session in a
// Secret Service of its own, an organisation with a SUZ connection whose certificate of the test
// authority sits in the signing helper's store, and the fake service's document section, which
// checks every signature against the content it handed out.
//
// The kill test stops the program with SIGKILL while a submission is in flight and starts it again
// on the same state folder: a submission whose outcome the program never saw stays in its journal,
// is counted at the start, and is never fetched, signed or sent again. A second copy of the program
// on the same state folder signs nothing while the first holds the lock, and takes over once the
// first is killed.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "support/document_service.hpp"
#include "support/fake_service.hpp"
#include "support/headless_program.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
#include "support/wait_until.hpp"

namespace plomix {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::FakeDocument;
using testing::FakeOrder;
using testing::HeadlessWithOwnKeyring;
using testing::wait_until;
namespace fs = std::filesystem;

constexpr std::uint64_t kOrganization = 5;
// The cabinet lives below "/sb07", so the documents base moves there too.
const std::string kApi = "/sb07/api/";
const std::string kFind = kApi + "document/marking/find";
const std::string kById = kApi + "document/getDocumentById";
const std::string kOrders = kApi + "document/pending-signature-orders";
const std::string kOrder = kApi + "document/getSuzDocument";
const std::string kEvents = kApi + "desktop-events";
const std::string kContent = "содержимое документа";

FakeDocument document(std::uint64_t id, std::string type = "UTD", std::string controls = {}) {
  FakeDocument d;
  d.id = id;
  d.organization_id = kOrganization;
  d.type = std::move(type);
  d.content = kContent;
  d.controls = std::move(controls);
  return d;
}

// The same documents or orders as the service shows them with no scripted misbehaviour.
template <class Record>
std::vector<Record> without_controls(std::vector<Record> records) {
  for (Record& r : records)
    r.controls.clear();
  return records;
}

class DocumentSigningProgram : public testing::SignedInProgramTest {
 protected:
  void set_up_signed_in() override {
    leaf_ = pki_.issue({{{"C", "RU"}, {"CN", "ООО Ромашка"}}});
    testing::write_file(root_file(), pki_.root_pem());
    serve_account();
  }

  // The current user, with the cabinet below "/sb07", and the account's organisations: 5 is
  // signed for, 6 has a SUZ connection but no certificate configured.
  void serve_account() {
    service_.set_route("GET", "/auth/user",
                       Answer::json(200, R"({"userId":7,"client":{"clientId":3,"host":{"name":")" +
                                             service_.origin() + R"(/sb07"}}})"));
    service_.set_route(
        "GET", kApi + "knowledge/getApplicationData",
        Answer::json(200, R"({"user":{"client":{"clientOrganizations":[)"
                          R"({"id":5,"organization":{"name":"Ромашка"},"omsConnection":"c"},)"
                          R"({"id":6,"organization":{"name":"Лютик"},"omsConnection":"c"}]}}})"));
  }

  [[nodiscard]] fs::path root_file() const { return dir_.path() / "root.pem"; }
  [[nodiscard]] fs::path journal_file() const {
    return dir_.path() / "settings" / "signing-pending.json";
  }

  void set_documents(const std::vector<FakeDocument>& documents,
                     const std::vector<FakeOrder>& orders = {}) {
    testing::set_documents(service_, kApi, root_file().string(), documents, orders);
  }

  // The program with document signing on, passes `interval` apart, on the shared state folder
  // (its configuration file there named `config_name`), logged in with the access token `token`.
  // Every start has a keyring (and with it a certificate store) of its own.
  std::unique_ptr<HeadlessWithOwnKeyring> start(std::chrono::seconds interval = 300s,
                                                const std::string& config_name = "config.json",
                                                const std::string& token = "tok") {
    Config config = testing::signed_in_config();
    config.documents.enabled = true;
    config.documents.interval_seconds = static_cast<std::uint64_t>(interval.count());
    config.organizations.push_back({kOrganization, leaf_.thumbprint, false, false});
    const fs::path config_file = dir_.path() / "settings" / config_name;
    testing::write_file(config_file, config.to_file_text());
    const fs::path keyring = dir_.path() / ("keyring-" + std::to_string(++starts_));
    testing::put_in_certificate_store(keyring, "romashka.pem", pki_, leaf_);
    auto program = std::make_unique<HeadlessWithOwnKeyring>(
        config_file, keyring,
        std::vector<testing::StoredSecret>{{"jwt-session", stored_session(token)}},
        service_.environment());
    EXPECT_TRUE(program->wait_for_start()) << program->program().err_so_far();
    return program;
  }

  [[nodiscard]] std::vector<testing::RecordedRequest> requests_to(const std::string& path) const {
    std::vector<testing::RecordedRequest> out;
    for (auto& r : service_.requests())
      if (r.path == path)
        out.push_back(r);
    return out;
  }

  // Submissions per route and id; every signature must verify.
  [[nodiscard]] std::map<std::string, int> submission_counts() const {
    std::map<std::string, int> out;
    for (const auto& s : testing::submissions(service_)) {
      EXPECT_TRUE(s.verified) << s.route << " " << s.body << ": " << s.verify_error;
      ++out[s.route + " " + std::to_string(s.id.value_or(0))];
    }
    return out;
  }

  testing::TestPki pki_;
  testing::Leaf leaf_;
  int starts_ = 0;
};

TEST_F(DocumentSigningProgram, SigkillNeverRepeatsAnUnconfirmedSubmissionAndLosesNothing) {
  enum class Moment {
    Fetching,  // its content is being fetched: nothing is saved yet
    KeySaved,  // the key is on the disk and the submission's connection never got through
    Sent,      // the service took the submission and never answered
    ReadBack,  // the service took it and answered, the read-back that confirms it hangs
  };
  // The document as the fetch by id shows it.
  auto fresh = [](const std::string& type) {
    return R"({"id":1,"organizationId":5,"status":"CREATED","type":")" + type + R"(","content":")" +
           kContent + R"("})";
  };
  Answer gated = Answer::json(200, "");
  gated.push_stream = "by-id";

  struct Case {
    const char* moment_name;
    Moment moment;
    std::vector<FakeDocument> documents;
    std::vector<FakeOrder> orders;  // order 9 follows them in every case
    std::vector<Answer> by_id;      // scripted answers to the fetches by id, when set
    std::string key;                // the submission in flight
    std::string fetch_path;         // where its content is fetched
    std::string fetch_query;
    std::string submission;  // route and id, as submission_counts() names it
  };
  const Case cases[] = {
      {"content being fetched, before the key",
       Moment::Fetching,
       {document(1)},
       {},
       {Answer::hang()},
       "document:5:1",
       kById,
       "documentId=1",
       "document/marking/sign 1"},
      {"key saved, before the submission",
       Moment::KeySaved,
       {document(1)},
       {},
       {gated},
       "document:5:1",
       kById,
       "documentId=1",
       "document/marking/sign 1"},
      {"document submitted, no answer",
       Moment::Sent,
       {document(1, "UTD", R"("_answer":"hang")")},
       {},
       {},
       "document:5:1",
       kById,
       "documentId=1",
       "document/marking/sign 1"},
      {"document submitted and answered, read-back unanswered",
       Moment::ReadBack,
       {document(1, "DROPOUT", R"("_read_back":"created")")},
       {},
       {Answer::json(200, fresh("DROPOUT")), Answer::hang()},
       "document:5:1",
       kById,
       "documentId=1",
       "marking/dropout 1"},
      {"order submitted, no answer",
       Moment::Sent,
       {},
       {{3, kOrganization, "заказ СУЗ 3", R"("_answer":"hang")"}},
       {},
       "order:5:3",
       kOrder,
       "suzOrderId=3",
       "document/sendSuzOrder 3"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.moment_name);
    service_.reset();
    serve_account();
    fs::remove(journal_file());
    auto orders = c.orders;
    orders.push_back({9, kOrganization, "заказ СУЗ 9", ""});
    set_documents(c.documents, orders);
    if (!c.by_id.empty())
      service_.set_route("GET", kById, c.by_id);
    const std::string pending = "[\"" + c.key + "\"]";
    auto key_saved = [&] {
      return fs::exists(journal_file()) && testing::read_file(journal_file()) == pending;
    };

    auto first = start();
    switch (c.moment) {
      case Moment::Fetching:
        ASSERT_TRUE(wait_until([&] { return !requests_to(kById).empty(); }, 60s))
            << first->program().err_so_far();
        break;
      case Moment::KeySaved: {
        // Every new tunnel stalls from the moment the document is fetched: its submission goes on
        // a connection of its own, which never gets through, so the kill comes before the POST.
        ASSERT_TRUE(wait_until([&] { return !requests_to(kById).empty(); }, 60s))
            << first->program().err_so_far();
        service_.set_host_mode(service_.domain(), testing::HostMode::Stall);
        ASSERT_TRUE(
            wait_until([&] { return service_.push("by-id", fresh("UTD")).sent == 1; }, 10s));
        service_.end_stream("by-id");
        ASSERT_TRUE(wait_until(key_saved, 60s)) << first->program().err_so_far();
        break;
      }
      case Moment::Sent:
        ASSERT_TRUE(wait_until([&] { return testing::submissions(service_).size() == 1; }, 60s))
            << first->program().err_so_far();
        break;
      case Moment::ReadBack:
        ASSERT_TRUE(wait_until([&] { return requests_to(kById).size() == 2; }, 60s))
            << first->program().err_so_far();
        break;
    }
    EXPECT_EQ(first->program().out_so_far(), "") << "nothing was confirmed";
    first->stop(SIGKILL);
    // Killed before its key was saved, a submission is simply made by the next run.
    const bool left = c.moment != Moment::Fetching;
    if (left) {
      EXPECT_EQ(testing::read_file(journal_file()), pending);
    } else {
      EXPECT_FALSE(fs::exists(journal_file()));
    }
    const bool reached = c.moment != Moment::Fetching && c.moment != Moment::KeySaved;
    EXPECT_EQ(submission_counts().count(c.submission), reached ? 1u : 0u);

    // The next run meets a service that answers everything at once; order 9 comes last.
    service_.reset();
    serve_account();
    set_documents(without_controls(c.documents), without_controls(orders));
    auto second = start();
    ASSERT_TRUE(second->program().wait_for_out("Plomix.tray: signed order 9\n", 60s))
        << second->program().err_so_far();
    const std::string count_line = "Подпись документов: 1 отправок требуют проверки статуса в " +
                                   journal_file().string() + "\n";
    std::map<std::string, int> submitted{{"document/sendSuzOrder 9", 1}};
    if (left) {
      EXPECT_TRUE(second->program().wait_for_err(count_line, 10s))
          << second->program().err_so_far();
      EXPECT_EQ(second->program().out_so_far(), "Plomix.tray: signed order 9\n");
      EXPECT_EQ(testing::read_file(journal_file()), pending);
      for (const auto& r : requests_to(c.fetch_path))
        EXPECT_NE(r.query, c.fetch_query) << "fetched again after the restart";
    } else {
      EXPECT_EQ(second->program().err_so_far().find(count_line), std::string::npos);
      EXPECT_EQ(second->program().out_so_far(),
                "Plomix.tray: signed document 1\nPlomix.tray: signed order 9\n");
      EXPECT_EQ(testing::read_file(journal_file()), "[]");
      submitted[c.submission] = 1;
    }
    EXPECT_FALSE(requests_to(kFind).empty()) << "the restarted run lists the documents";
    EXPECT_EQ(submission_counts(), submitted) << "what the restarted run submitted";
    second->stop(SIGTERM);
  }
}

TEST_F(DocumentSigningProgram, ASignatureEventStartsAPassAtOnce) {
  Answer events;
  events.push_stream = "events";
  service_.set_route("GET", kEvents, events);
  set_documents({});
  auto program = start(300s);
  // The first pass is over: its order list was asked for.
  ASSERT_TRUE(wait_until([&] { return requests_to(kOrders).size() == 1; }, 60s))
      << program->program().err_so_far();

  // With passes five minutes apart, only the event explains the next pass: a document that came
  // after the first is signed at once.
  const char* kinds[] = {"signature", "reconcile"};
  std::uint64_t id = 1;
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    set_documents({document(id)});
    const std::string event = std::string("data: {\"kind\":\"") + kind + "\"}\n\n";
    ASSERT_TRUE(wait_until([&] { return service_.push("events", event).sent == 1; }, 60s))
        << program->program().err_so_far();
    ASSERT_TRUE(program->program().wait_for_out(
        "Plomix.tray: signed document " + std::to_string(id) + "\n", 60s))
        << program->program().err_so_far();
    EXPECT_EQ(submission_counts(),
              (std::map<std::string, int>{{"document/marking/sign " + std::to_string(id), 1}}));
    EXPECT_EQ(requests_to(kFind).size(), id + 1) << "one pass per event";
    ++id;
  }
  EXPECT_EQ(program->program().out_so_far(),
            "Plomix.tray: signed document 1\nPlomix.tray: signed document 2\n");
}

TEST_F(DocumentSigningProgram, ASecondCopyOnTheSameStateFolderSignsOnlyOnceTheFirstIsGone) {
  set_documents({document(1)});
  auto first = start();
  // The first copy's pass is over: its order list was asked for.
  ASSERT_TRUE(wait_until([&] { return requests_to(kOrders).size() == 1; }, 60s))
      << first->program().err_so_far();
  EXPECT_EQ(first->program().out_so_far(), "Plomix.tray: signed document 1\n");
  // The second copy has a configuration file and a login of its own in the same folder, so it
  // meets the same journal and lock; its requests carry its own token.
  auto second = start(3s, "second.json", "tok2");
  ASSERT_TRUE(second->program().wait_for_err(
      "Подпись документов: Другой экземпляр Tray уже подписывает документы\n", 60s))
      << second->program().err_so_far();

  // A document that comes now waits for the first copy's next pass, five minutes away, until the
  // first copy is killed: the second one takes the lock over within its 3 s and signs it.
  set_documents({document(2)});
  const auto before_kill = service_.requests();
  first->stop(SIGKILL);
  ASSERT_TRUE(second->program().wait_for_out("Plomix.tray: signed document 2\n", 60s))
      << second->program().err_so_far();
  EXPECT_EQ(submission_counts(), (std::map<std::string, int>{{"document/marking/sign 2", 1}}));
  EXPECT_EQ(testing::read_file(journal_file()), "[]");
  for (const auto& r : before_kill) {
    if (r.path.starts_with(kApi + "document/")) {
      EXPECT_EQ(r.header("Authorization"), "JWT tok") << "the second copy asked for " << r.path;
    }
  }
  EXPECT_EQ(second->program().err_so_far().find("Другой экземпляр Tray уже подписывает документы"),
            second->program().err_so_far().rfind("Другой экземпляр Tray уже подписывает документы"))
      << "the lock text is recorded once";
}

}  // namespace
}  // namespace plomix
