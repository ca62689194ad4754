// The remote print gateway of the built program, run headless as a user would: a stored login
// session and the gateway secret in a Secret Service of its own, the service reached through the
// fake's proxy, and a recording printer of the private CUPS. The kill loop stops the program
// with SIGKILL at varied moments of its cycle and restarts it on the same state folder, and then
// checks over all runs that nothing was printed twice, nothing lost and every unsure outcome
// reported for review before anything new was claimed.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "gateway/journal.hpp"
#include "support/fake_service.hpp"
#include "support/headless_program.hpp"
#include "support/raw_http.hpp"
#include "support/recording_printer.hpp"
#include "support/sample_pdf.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"
#include "util/base64.hpp"

namespace plomix {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::RecordingPrinter;
using testing::wait_until;
namespace fs = std::filesystem;

const std::string kGatewayId = "6f1c2d3e-aaaa-4bbb-8ccc-0123456789ab";
const std::string kSecret = "program-gateway-secret";
const std::string kPrinted = R"({"errorCode":null,"status":"PRINTED"})";
const std::string kUnknown = R"({"errorCode":"print_result_unknown","status":"REVIEW_REQUIRED"})";
const std::string kHeld = "Другой экземпляр Tray уже обрабатывает удалённую печать";

std::string job_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "0b0c0d0e-1111-4222-8333-%012d", n);
  return text;
}

class GatewayProgram : public testing::SignedInProgramTest {
 protected:
  void set_up_signed_in() override {
    printer_.emplace(RecordingPrinter::take());
    session_ = stored_session();
    service_.set_route("GET", "/auth/user",
                       Answer::json(200, R"({"userId":7,"client":{"clientId":3,"host":{"name":")" +
                                             service_.origin() + R"("}}})"));
    config_file_ = write_config("config.json", kGatewayId);
  }

  // A configuration in the shared state folder with remote printing on for `gateway_id`.
  fs::path write_config(const std::string& name, const std::string& gateway_id) {
    Config config;
    config.local_port = testing::free_port();
    config.remote_print.enabled = true;
    config.remote_print.gateway_id = gateway_id;
    config.remote_print.client_id = 3;
    config.remote_print.user_id = 7;
    config.remote_print.organization_id = 42;
    config.remote_print.name = "Склад 1";
    config.remote_print.printers = {printer_->name()};
    testing::write_file(dir_ / "state" / name, config.to_file_text());
    return dir_ / "state" / name;
  }

  void script(std::vector<std::string> jobs, std::vector<Answer> complete = {}) {
    testing::GatewayScript s;
    s.id = kGatewayId;
    s.organization_id = 42;
    s.secret = kSecret;
    s.jobs = std::move(jobs);
    s.complete = std::move(complete);
    service_.set_gateway(s);
  }

  static std::string pdf(int n) { return testing::sample_pdf("remote job " + std::to_string(n)); }
  std::string job(int n, int copies = 1) const {
    return R"({"id":")" + job_id(n) + R"(","printer":")" + printer_->name() + R"(","copies":)" +
           std::to_string(copies) + R"(,"pdf":")" + util::base64_encode(pdf(n)) + R"("})";
  }

  // plomix-tray with the session and the gateway secret stored, run in `working_folder` when
  // one is given.
  std::unique_ptr<testing::HeadlessWithOwnKeyring> start(const fs::path& config_file,
                                                         const std::string& gateway_id,
                                                         const std::string& secret,
                                                         const fs::path& working_folder = {}) {
    auto program = std::make_unique<testing::HeadlessWithOwnKeyring>(
        config_file, dir_ / ("keyring-" + std::to_string(++starts_)),
        std::vector<testing::StoredSecret>{{"jwt-session", session_},
                                           {"print-gateway:" + gateway_id, secret}},
        service_.environment(), working_folder);
    EXPECT_TRUE(program->wait_for_start()) << program->program().err_so_far();
    return program;
  }
  std::unique_ptr<testing::HeadlessWithOwnKeyring> start() {
    return start(config_file_, kGatewayId, kSecret);
  }

  [[nodiscard]] fs::path journal_file() const { return dir_ / "state/remote-print-pending.json"; }
  // The journal as it is on disk: job id -> acknowledgement body the entry stands for.
  std::map<std::string, std::string> journal_on_disk() const {
    std::map<std::string, std::string> out;
    if (!fs::exists(journal_file()))
      return out;
    auto journal = gateway::Journal::load_from(journal_file());
    EXPECT_TRUE(journal.ok()) << (journal ? "" : journal.error());
    if (!journal)
      return out;
    for (const auto& [key, entry] : journal->pending) {
      const std::string body = R"({"errorCode":)" +
                               (entry.error_code ? "\"" + *entry.error_code + "\"" : "null") +
                               R"(,"status":")" + entry.status + "\"}";
      out[key.substr(key.size() - 36)] = body;
    }
    return out;
  }

  std::optional<RecordingPrinter> printer_;
  std::string session_;
  fs::path config_file_;
  int starts_ = 0;
};

TEST_F(GatewayProgram, PrintsAClaimedJobWithItsCopiesAndAcknowledgesIt) {
  script({job(1, 2)});
  auto program = start();
  ASSERT_TRUE(wait_until([&] { return service_.gateway_record().outcomes.size() == 1; }, 20s))
      << program->program().err_so_far();
  auto jobs = printer_->settle();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0], pdf(1));
  EXPECT_EQ(jobs[1], pdf(1));
  EXPECT_EQ(service_.gateway_record().outcomes.at(job_id(1)), std::vector<std::string>{kPrinted});
  // The service takes the outcome before it answers; the entry goes once the answer is in.
  EXPECT_TRUE(
      wait_until([&] { return testing::read_file(journal_file()) == R"({"pending":{}})"; }, 10s))
      << testing::read_file(journal_file());
  EXPECT_EQ(fs::file_size(dir_ / "state/remote-print-pending.lock"), 0u);
  program->stop(SIGTERM);
  EXPECT_TRUE(fs::exists(dir_ / "state/remote-print-pending.lock"));
}

TEST_F(GatewayProgram, WithAConfigurationPathWithoutAFolderTheJournalIsInTheWorkingFolder) {
  script({job(1)});
  auto program = start("config.json", kGatewayId, kSecret, dir_ / "state");
  ASSERT_TRUE(wait_until([&] { return service_.gateway_record().outcomes.size() == 1; }, 20s))
      << program->program().err_so_far();
  EXPECT_EQ(printer_->settle(), std::vector<std::string>{pdf(1)});
  EXPECT_EQ(service_.gateway_record().outcomes.at(job_id(1)), std::vector<std::string>{kPrinted});
  EXPECT_TRUE(
      wait_until([&] { return testing::read_file(journal_file()) == R"({"pending":{}})"; }, 10s))
      << program->program().err_so_far();
  EXPECT_TRUE(fs::exists(dir_ / "state/remote-print-pending.lock"));
}

TEST_F(GatewayProgram, ASecondCopyOnTheSameStateFolderNeverClaims) {
  script({job(1)});
  auto first = start();
  ASSERT_TRUE(wait_until([&] { return service_.gateway_record().outcomes.size() == 1; }, 20s))
      << first->program().err_so_far();
  // The second copy has a configuration file of its own (another port, another gateway) in the
  // same folder, so it meets the same journal and lock.
  const std::string other_gateway = "11111111-2222-4333-8444-555555555555";
  auto second = start(write_config("second.json", other_gateway), other_gateway, "other-secret");
  const std::string line = "Удалённая печать: " + kHeld + "\n";
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string err = second->program().err_so_far();
        const auto at = err.find(line);
        return at != std::string::npos && err.find(line, at + line.size()) != std::string::npos;
      },
      40s))
      << second->program().err_so_far();
  for (const auto& r : service_.requests())
    EXPECT_EQ(r.path.find(other_gateway), std::string::npos) << r.path;
  // The first copy goes on working.
  service_.add_gateway_jobs({job(2)});
  ASSERT_TRUE(wait_until([&] { return service_.gateway_record().outcomes.size() == 2; }, 30s));
  EXPECT_EQ(printer_->settle(), (std::vector<std::string>{pdf(1), pdf(2)}));
}

// How many kills the loop makes: a few in CI, more through PLOMIX_GATEWAY_KILL_RUNS.
int kill_runs() {
  const char* text = std::getenv("PLOMIX_GATEWAY_KILL_RUNS");
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 6;
}

TEST_F(GatewayProgram, SurvivesSigkillAtAnyMomentWithoutLosingOrRepeatingAJob) {
  const int runs = kill_runs();
  const int job_count = runs * 2 + 2;
  std::vector<std::string> jobs;
  for (int n = 1; n <= job_count; ++n)
    jobs.push_back(job(n));
  // A slow acknowledgement widens the moments between the final save and its confirmation.
  Answer slow = Answer::json(200, "{}");
  slow.delay = 40ms;
  script(jobs, {slow});

  std::mt19937 random(static_cast<unsigned>(std::random_device{}()));
  struct Kill {
    std::size_t requests_before_restart = 0;     // the service's record when the next run began
    std::map<std::string, std::string> journal;  // the journal the killed run left
  };
  std::vector<Kill> kills;
  for (int run = 0; run < runs; ++run) {
    const std::size_t claims_before = service_.gateway_record().claims;
    const std::size_t seen_before = service_.requests().size();
    auto program = start();
    // Once the run is claiming, kill it after a random moment spread over a few cycles.
    ASSERT_TRUE(wait_until([&] { return service_.gateway_record().claims > claims_before; }, 30s))
        << program->program().err_so_far();
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
    program->stop(SIGKILL);
    kills.push_back({seen_before, journal_on_disk()});
  }
  // A last run works off whatever is left.
  const std::size_t last_start = service_.requests().size();
  auto program = start();
  ASSERT_TRUE(wait_until(
      [&] {
        auto record = service_.gateway_record();
        return record.queued == 0 && journal_on_disk().empty() &&
               record.claims > record.handed.size();
      },
      60s))
      << program->program().err_so_far();
  program->stop(SIGTERM);

  const auto record = service_.gateway_record();
  const auto printed = printer_->settle();
  std::map<std::string, int> prints;
  for (int n = 1; n <= job_count; ++n)
    prints[job_id(n)] = static_cast<int>(std::count(printed.begin(), printed.end(), pdf(n)));
  EXPECT_EQ(printed.size(),
            static_cast<std::size_t>(std::count_if(prints.begin(), prints.end(),
                                                   [](const auto& p) { return p.second > 0; })))
      << "nothing is printed but the jobs, and none twice";

  std::set<std::string> journalled;
  for (const auto& kill : kills)
    for (const auto& [id, body] : kill.journal)
      journalled.insert(id);
  int unsure = 0;
  int lost_before_journal = 0;
  for (const auto& id : record.handed) {
    EXPECT_LE(prints[id], 1) << id << " printed twice";
    auto outcome = record.outcomes.find(id);
    if (outcome == record.outcomes.end()) {
      // Killed between the claim and the write-ahead save: the job stays claimed at the service,
      // and it was never printed.
      EXPECT_EQ(journalled.count(id), 0u) << id << " was journalled but never acknowledged";
      EXPECT_EQ(prints[id], 0) << id << " printed without an acknowledgement";
      ++lost_before_journal;
      continue;
    }
    // One final outcome: a repeat (the answer to the first was lost) says the same.
    for (const auto& body : outcome->second)
      EXPECT_EQ(body, outcome->second.front()) << id;
    if (outcome->second.front() == kPrinted)
      EXPECT_EQ(prints[id], 1) << id << " acknowledged as printed";
    else
      EXPECT_EQ(outcome->second.front(), kUnknown) << id;
    unsure += outcome->second.front() == kUnknown;
  }

  // What a killed run left in the journal is acknowledged, as it was stored, before the next run
  // claims anything.
  const auto requests = service_.requests();
  const std::string prefix = "/api/print-gateways/" + kGatewayId + "/";
  for (std::size_t k = 0; k < kills.size(); ++k) {
    const std::size_t begin =
        k + 1 < kills.size() ? kills[k + 1].requests_before_restart : last_start;
    std::map<std::string, std::string> waiting = kills[k].journal;
    for (std::size_t i = begin; i < requests.size() && !waiting.empty(); ++i) {
      const auto& r = requests[i];
      if (r.path == prefix + "claim") {
        ADD_FAILURE() << "run " << k + 1 << " claimed before acknowledging " << waiting.size();
        break;
      }
      if (r.path.ends_with("/complete")) {
        const std::string id = r.path.substr(prefix.size() + 5, 36);
        auto it = waiting.find(id);
        if (it != waiting.end()) {
          EXPECT_EQ(r.body, it->second) << id;
          waiting.erase(it);
        }
      }
    }
  }
  std::printf(
      "kill loop: %d kills, %zu jobs handed out, %zu printed, %d acknowledged for review, "
      "%d claimed but never journalled\n",
      runs, record.handed.size(), printed.size(), unsure, lost_before_journal);
}

}  // namespace
}  // namespace plomix
