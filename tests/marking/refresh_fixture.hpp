#pragma once

// RefreshOnFakeService: a logged-in account on the fake service whose cabinet is /sb07/, the
// marking API routes beneath it, the token history in a private settings folder, and a signer
// that the test controls.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "marking/token_refresh.hpp"
#include "support/manager_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
#include "token_activity/token_activity.hpp"

namespace plomix::testing {

inline constexpr char CHALLENGE_PATH[] = "/sb07/api/client/getAuthData";
inline constexpr char TOKEN_PATH[] = "/sb07/api/client/getAuthToken";
inline constexpr char THUMBPRINT[] = "0123456789ABCDEF0123456789ABCDEF01234567";

// A signer that answers "SIG:" + the content, remembers what it was asked, and can be held back
// until the test lets it go, fail with a text, or throw (a job that ends without a result).
class TestSigner {
 public:
  struct Call {
    std::string thumbprint;
    std::string content;
  };

  marking::detail::Signer signer() {
    return
        [this](const std::string& thumbprint, const std::string& content) -> Result<std::string> {
          std::unique_lock lock(mutex_);
          calls_.push_back({thumbprint, content});
          changed_.notify_all();
          changed_.wait(lock, [&] { return !held_; });
          if (throws_)
            throw std::runtime_error("signing job fault");
          if (failure_)
            return fail(*failure_);
          return "SIG:" + content;
        };
  }

  void fail_with(std::string text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }
  void throw_instead() {
    std::lock_guard lock(mutex_);
    throws_ = true;
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits until `count` signatures were asked for.
  bool wait_for_calls(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return calls_.size() >= count; });
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  std::optional<std::string> failure_;
  bool held_ = false;
  bool throws_ = false;
};

// The outcome of a refresh started as a task of its own.
struct RefreshRun {
  std::mutex mutex;
  std::optional<Result<std::uint64_t>> result;
  std::atomic<bool> done{false};
};

class RefreshOnFakeService : public ManagerOnFakeService {
 protected:
  void SetUp() override {
    ManagerOnFakeService::SetUp();
    if (IsSkipped())
      return;
    token_activity::detail::reset_for_tests();
    store({"tok", "ref", FIXED_NOW + 3600, FIXED_NOW + 86400});
    serve_cabinet();
    marking_.api_base = service_.origin() + "/api/client/";
    client_ = *platform::http::Client::create();
  }
  void TearDown() override {
    token_activity::detail::reset_for_tests();
    ManagerOnFakeService::TearDown();
  }

  // The current user, served from the cabinet /sb07/.
  void serve_cabinet() {
    service_.set_route("GET", "/auth/user",
                       Answer::json(200, R"({"userId":7,"client":{"clientId":3,"host":{"name":")" +
                                             service_.origin() + R"(/sb07"}}})"));
  }

  static MarkingOrganization organization(std::uint64_t id, bool crpt = true, bool suz = true) {
    return MarkingOrganization{id, THUMBPRINT, crpt, suz};
  }

  runtime::Task<Result<std::uint64_t>> refresh(std::uint64_t id, bool is_suz, bool manual) {
    return marking::detail::refresh_with(signer_.signer(), runtime_->handle(), client_, marking_,
                                         organization(id), manager_, is_suz, manual);
  }

  // The outcome text of one refresh: "date N", or the failure.
  std::string refresh_text(std::uint64_t id, bool is_suz, bool manual = false) {
    auto result = block_on(refresh(id, is_suz, manual));
    return result ? "date " + std::to_string(*result) : result.error();
  }

  static runtime::Task<void> keep(std::shared_ptr<RefreshRun> run,
                                  runtime::Task<Result<std::uint64_t>> task) {
    auto result = co_await std::move(task);
    {
      std::lock_guard lock(run->mutex);
      run->result.emplace(std::move(result));
    }
    run->done = true;
  }

  // Starts a refresh as a task of its own; cancelled when the handle goes.
  runtime::TaskHandle start(std::shared_ptr<RefreshRun> run, std::uint64_t id, bool is_suz,
                            bool manual = false) {
    return runtime_->handle().spawn(keep(std::move(run), refresh(id, is_suz, manual)));
  }

  std::size_t challenges_asked() const { return requests_to(CHALLENGE_PATH).size(); }

  TempDir settings_;
  ScopedEnv config_{"PLOMIX_TRAY_CONFIG_PATH", (settings_ / "config.json").c_str()};
  MarkingConfig marking_;
  platform::http::Client client_{nullptr};
  TestSigner signer_;
};

// The real signing helper over a store made by the test authority; the fake checks the
// signature against the same authority before it answers.
class SignedRefreshOnFakeService : public RefreshOnFakeService {
 protected:
  void SetUp() override {
    RefreshOnFakeService::SetUp();
    if (IsSkipped())
      return;
    service_.set_marking_authority(pki_.root_pem());
  }

  // Puts a certificate of the test authority for "ООО Ромашка" in the store; its thumbprint.
  std::string store_certificate() {
    Leaf leaf = pki_.issue({{{"C", "RU"}, {"CN", "ООО Ромашка"}}});
    write_file(store_folder_in(data_ / "data") / "romashka.pem",
               leaf.certificate_pem + pki_.intermediate_pem() + leaf.key_pem);
    return leaf.thumbprint;
  }

  // The challenge route, and the token route answering, for a signature it accepts, the dates
  // 2024-05-01T05:30:00Z (Chestny ZNAK, 1714541400) and 2024-05-02T05:30:00Z (SUZ, 1714627800).
  void serve_signed_tokens() {
    service_.set_route("POST", CHALLENGE_PATH, Answer::challenge());
    service_.set_route(
        "POST", TOKEN_PATH,
        Answer::verified(Answer::json(200, R"({"tokenCreatedDate":"2024-05-01T05:30:00Z",)"
                                           R"("suzTokenDate":"2024-05-02T05:30:00Z"})")));
  }

  TestPki pki_;
  TempDir data_;
  ScopedEnv data_home_{"XDG_DATA_HOME", (data_ / "data").c_str()};
};

}  // namespace plomix::testing
