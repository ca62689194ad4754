// The service's event stream in the built program, run headless as a user would, against the
// fake service's streamed answers.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "support/fake_service.hpp"
#include "support/headless_program.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

namespace plomix {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::HeadlessWithOwnKeyring;

// Events path under the "/sb07" host name that set_up_signed_in places in the /auth/user answer.
const std::string kEventsPath = "/sb07/api/desktop-events";

class EventsProgram : public testing::SignedInProgramTest {
 protected:
  // Keeps the stored session for the keyring and answers /auth/user with the fake's origin plus
  // "/sb07" as host name, so the program's service paths start with "/sb07"; userId 8 and clientId
  // 7 are the values the print test's remote_print settings repeat.
  void set_up_signed_in() override {
    session_ = stored_session();
    service_.set_route("GET", "/auth/user",
                       Answer::json(200, R"({"userId":8,"client":{"clientId":7,"host":{"name":")" +
                                             service_.origin() + R"(/sb07"}}})"));
  }

  // Copies every recorded request whose path equals `path` exactly, keeping the fake's recording
  // order, so index 0 is the first connection.
  [[nodiscard]] std::vector<testing::RecordedRequest> requests_to(const std::string& path) const {
    std::vector<testing::RecordedRequest> out;
    for (auto& r : service_.requests())
      if (r.path == path)
        out.push_back(r);
    return out;
  }

  // Waits until `count` requests reached `path`.
  bool wait_for_requests(const std::string& path, std::size_t count,
                         std::chrono::milliseconds limit) const {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    // Rescans the whole record every 20 ms; returns true as soon as `count` is reached, and false
    // only once the deadline has passed.
    while (requests_to(path).size() < count) {
      if (std::chrono::steady_clock::now() > give_up)
        return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // The program on `config`, with the session and `more` in its keyring.
  std::unique_ptr<HeadlessWithOwnKeyring> start(const Config& config,
                                                std::vector<testing::StoredSecret> more = {}) {
    // The configuration must be on disk before HeadlessWithOwnKeyring launches the program on that
    // path.
    testing::write_file(dir_.path() / "settings" / "config.json", config.to_file_text());
    // The session entry goes ahead of any extra secrets, so every start has it.
    more.insert(more.begin(), {"jwt-session", session_});
    return std::make_unique<HeadlessWithOwnKeyring>(dir_.path() / "settings" / "config.json",
                                                    dir_.path() / "keyring", more,
                                                    service_.environment());
  }

  // Sends one raw GET to the local API; a missing answer gives 0, so a refused connection fails
  // the 200 check instead of crashing the test.
  static int health_status(std::uint16_t port) {
    auto answer = testing::round_trip(
        port, testing::make_request("GET", "/v1/health",
                                    {{"Host", "127.0.0.1:" + std::to_string(port)}}));
    return answer ? answer->status : 0;
  }

  std::string session_;
};

TEST_F(EventsProgram, AStreamThatMisbehavesIsReopenedAndTheLocalApiGoesOnServing) {
  // An endless line first, then garbage, then a stream that stays open and silent.
  Answer garbage;
  garbage.pieces = {{std::string("\x00\xff\n\n:::\n\ndata: {\n\n", 18), 0ms}};
  garbage.end = Answer::End::Drop;
  Answer silent;
  silent.pieces = {{": hello\n\n", 0ms}};
  silent.end = Answer::End::Hang;
  // Three answers for the three connections awaited below: a million "data: " with no line end,
  // then garbage that is dropped, then a stream that hangs.
  service_.set_route(
      "GET", kEventsPath,
      std::vector<Answer>{Answer::repeated(200, "data: ", 1'000'000), garbage, silent});
  Config config = testing::signed_in_config();
  config.documents.enabled = true;
  auto program = start(config);
  HeadlessWithOwnKeyring& run = *program;
  ASSERT_TRUE(run.wait_for_start()) << run.program().err_so_far();

  // The first error line is expected after the endless line, within 20 s.
  ASSERT_TRUE(run.program().wait_for_err("События Plomix: Слишком большое событие Plomix\n", 20s))
      << run.program().err_so_far();
  // During the pause, and while the next connections go wrong, the local API answers.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(health_status(config.local_port), 200);
    std::this_thread::sleep_for(200ms);
  }
  // A third request on the events path means the stream was reopened twice.
  ASSERT_TRUE(wait_for_requests(kEventsPath, 3, 20s)) << run.program().err_so_far();
  // This line is expected after the garbage answer is dropped.
  EXPECT_TRUE(
      run.program().wait_for_err("События Plomix: Соединение событий Plomix прервано\n", 5s))
      << run.program().err_so_far();
  EXPECT_EQ(health_status(config.local_port), 200);

  auto asked = requests_to(kEventsPath);
  // Request times are compared in seconds: each reopen waited at least 5 s after the previous one.
  EXPECT_GE(asked[1].time - asked[0].time, 5.0);
  EXPECT_GE(asked[2].time - asked[1].time, 5.0);
  for (const auto& r : asked) {
    EXPECT_EQ(r.header("Authorization"), "JWT tok");
    // Without remote printing the stream carries no gatewayId query, unlike the print test below.
    EXPECT_EQ(r.query, std::nullopt);  // remote printing is off
  }
}

TEST_F(EventsProgram, APrintEventMakesTheGatewayClaimAtOnce) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string gateway_path = "/sb07/api/print-gateways/" + id;
  service_.set_route("POST", gateway_path + "/heartbeat",
                     Answer::json(200, R"({"id":")" + id + R"(","organizationId":1})"));
  service_.set_route("POST", gateway_path + "/claim", Answer::json(200, "[]"));
  Answer events;
  // Naming the stream lets service_.push later write into this still open connection.
  events.push_stream = "events";
  service_.set_route("GET", kEventsPath, events);
  Config config = testing::signed_in_config();
  config.remote_print.enabled = true;
  config.remote_print.gateway_id = id;
  config.remote_print.client_id = 7;
  config.remote_print.user_id = 8;
  config.remote_print.organization_id = 1;
  config.remote_print.name = "Склад";
  config.remote_print.printers = {"plomix-rec-1"};
  auto program = start(config, {{"print-gateway:" + id, "s3cret"}});
  HeadlessWithOwnKeyring& run = *program;
  ASSERT_TRUE(run.wait_for_start()) << run.program().err_so_far();

  // The stream is open and the gateway's first cycle is over.
  ASSERT_TRUE(wait_for_requests(kEventsPath, 1, 20s)) << run.program().err_so_far();
  ASSERT_TRUE(wait_for_requests(gateway_path + "/claim", 1, 20s)) << run.program().err_so_far();
  // After a half-second pause there must still be one events request, so the stream was not
  // reopened.
  std::this_thread::sleep_for(500ms);
  auto stream = requests_to(kEventsPath);
  ASSERT_EQ(stream.size(), 1u);
  // With remote printing on, the stream request carries the gateway id and the secret stored under
  // "print-gateway:" plus that id.
  EXPECT_EQ(stream[0].query, "gatewayId=" + id);
  EXPECT_EQ(stream[0].header("X-Print-Gateway-Token"), "s3cret");

  // Each event is followed by a claim long before the gateway's own 15 s timer would have come
  // (how soon is measured in bench/).
  for (int i = 0; i < 3; ++i) {
    // Counting claims first lets the wait below look for exactly one more claim per event.
    const std::size_t claims = requests_to(gateway_path + "/claim").size();
    auto pushed = service_.push("events", "data: {\"kind\":\"print\"}\n\n");
    // sent is 1 only when one open connection took the pushed event.
    ASSERT_EQ(pushed.sent, 1);
    ASSERT_TRUE(wait_for_requests(gateway_path + "/claim", claims + 1, 10s))
        << run.program().err_so_far();
    std::this_thread::sleep_for(200ms);
  }
}

}  // namespace
}  // namespace plomix
