// The event stream against the fake service's streamed answers, over real HTTPS with the session
// in the real Secret Service.

#include "desktop_events/desktop_events.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime_support.hpp"
#include "support/manager_fixture.hpp"

namespace plomix::desktop_events {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Piece;

// Runs connect_once and run against routes on the fake service over HTTPS. Each test sets an
// answer for kEventsPath, opens a connection, and then reads which Notify signals were left
// pending and what Status text the connection ended with. SetUp stores a session whose second
// expiry stamp is a day after kNow. It also answers /auth/user with a host under the service's
// /sb07 path, and kEventsPath lives under that same path. The later tests spawn run or
// run_with_timing and check the request log, the request times and the journal.
constexpr std::uint64_t kNow = testing::FIXED_NOW;
const std::string kEventsPath = "/sb07/api/desktop-events";
const std::string kPrint = "data: {\"kind\":\"print\"}\n\n";
const std::string kSignature = "data: {\"kind\":\"signature\"}\n\n";
// These end texts are what Outcome::ended holds: kSilent after an idle stall, kBroken when the
// body breaks off, kTooLarge for a block or line over the limit.
const std::string kSilent = "Нет событий Plomix: соединение будет восстановлено";
const std::string kBroken = "Соединение событий Plomix прервано";
const std::string kTooLarge = "Слишком большое событие Plomix";

// A streamed answer: these pieces, `gap` apart, as chunks of one body.
Answer stream(const std::vector<std::string>& pieces, std::chrono::milliseconds gap = 0ms,
              Answer::End end = Answer::End::Complete) {
  Answer a;
  a.headers.emplace_back("Content-Type", "text/event-stream");
  for (std::size_t i = 0; i < pieces.size(); ++i)
    a.pieces.push_back({pieces[i], i == 0 ? 0ms : gap});
  a.end = end;
  return a;
}

// A block of exactly `size` bytes holding one event of `kind`.
std::string block_of(std::size_t size, const std::string& kind = "print") {
  // For size 4096 and "print", this prefix is 25 bytes, so the padding is 4096 - 25 - 2 = 4069
  // bytes and the closing "\n\n" brings it to 4096. `size` must be at least the prefix length plus
  // 2.
  std::string block = "data: {\"kind\":\"" + kind + "\"}\n: ";
  block += std::string(size - block.size() - 2, 'x');
  return block + "\n\n";
}

// How one connection went: its end text ("" for a normal end) and which signals it raised.
struct Outcome {
  std::string ended;
  bool print = false;
  bool signature = false;
  bool operator==(const Outcome&) const = default;
};

// gtest uses this overload to show both Outcomes when an EXPECT_EQ on them fails.
void PrintTo(const Outcome& o, std::ostream* out) {
  *out << "{\"" << o.ended << "\", print " << o.print << ", signature " << o.signature << "}";
}

// Writes the connection's Status into `out` so it can run as a spawned task while the test acts on
// the stream from outside.
runtime::Task<void> connect_into(Status& out, runtime::Handle rt, auth::AuthManager& auth,
                                 runtime::Notify& print, runtime::Notify& signature) {
  // Named before the co_await: GCC 12 mishandles argument temporaries across a suspension.
  auto connecting = connect_once(std::move(rt), RemotePrintConfig{},
                                 platform::http::STREAM_IDLE_LIMIT, auth, print, signature);
  out = co_await std::move(connecting);
}

class DesktopEventsTest : public testing::ManagerOnFakeService {
 protected:
  void SetUp() override {
    ManagerOnFakeService::SetUp();
    if (IsSkipped())
      return;
    store({"tok", "ref", kNow + 3600, kNow + 86400});
    // Client 7 and user 8 here are the ids the gateway test puts in its RemotePrintConfig, so that
    // config matches this account.
    service_.set_route("GET", "/auth/user",
                       Answer::json(200, R"({"userId":8,"client":{"clientId":7,"host":{"name":")" +
                                             service_.origin() + R"(/sb07"}}})"));
  }

  // One connection; by default remote printing is off (document signing on).
  Outcome connect(RemotePrintConfig remote_print = {},
                  std::chrono::milliseconds idle_limit = platform::http::STREAM_IDLE_LIMIT) {
    runtime::Notify print, signature;
    Status ended = block_on(connect_once(runtime_->handle(), std::move(remote_print), idle_limit,
                                         *manager_, print, signature));
    // An ok Status becomes "". The signals are polled only after the connection has returned, so a
    // signal counts only if it is still waiting then.
    return {ended ? "" : ended.error(), pending(print), pending(signature)};
  }

  bool pending(runtime::Notify& signal) {
    // Waits at most 20ms, so it finds only a notification that is already waiting and does not
    // hold up the test.
    return block_on(runtime::timeout(20ms, signal.notified()));
  }
};

TEST_F(DesktopEventsTest, StreamedChunkingsWakeTheRightLoops) {
  struct Case {
    const char* what;
    Answer answer;
    std::string ended;  // "" for a normal end
    bool print, signature;
  };
  // The 4,096-byte block is sent in two chunks of 1000 and 3096 bytes, so the limit applies to the
  // whole block and not to a chunk. The 4,097-byte case still fires the signature block sent
  // before it.
  const std::string b4096 = block_of(4096);
  const Case cases[] = {
      {"an event split across chunks", stream({"data: {\"ki", "nd\":\"print\"}\n", "\n"}, 50ms), "",
       true, false},
      {"CRLF line ends", stream({"event: s\r\ndata: {\"kind\":\"signature\"}\r\n\r\n"}), "", false,
       true},
      {"two data lines in one block",
       stream({"data: {\"kind\":\"print\"}\ndata: {\"kind\":\"signature\"}\n\n"}), "", true, true},
      {"reconcile wakes both", stream({"data: {\"kind\":\"reconcile\"}\n\n"}), "", true, true},
      {"\"Data:\" and \" data:\" are other lines",
       stream({"Data: {\"kind\":\"print\"}\n\n data: {\"kind\":\"signature\"}\n\n"}), "", false,
       false},
      {"a block of exactly 4,096 bytes", stream({b4096.substr(0, 1000), b4096.substr(1000)}, 20ms),
       "", true, false},
      {"4,097 bytes end the connection before the block counts",
       stream({kSignature, block_of(4097)}, 20ms), kTooLarge, false, true},
      {"invalid UTF-8 drops its block only",
       stream({"data: {\"kind\":\"print\"}\n: \xc3\x28\n\n", kSignature}, 20ms), "", false, true},
      {"an unknown kind", stream({"data: {\"kind\":\"invoice\"}\n\n"}), "", false, false},
      {"garbage", stream({std::string("\x00\xff\xfe{[\n\n\n\x01\x02", 10), "::::\n\n"}), "", false,
       false},
      {"an endless line", Answer::repeated(200, "data: ", 20'000), kTooLarge, false, false},
      {"a body that breaks off", stream({kPrint, "data: {\"kind\""}, 20ms, Answer::End::Drop),
       kBroken, true, false},
      {"204 is a normal end", Answer::text(204, ""), "", false, false},
      {"an unsuccessful status", Answer::json(503, R"({"error":"error_maintenance"})"),
       service_.origin() + kEventsPath + ": HTTP 503 Service Unavailable, error_maintenance", false,
       false},
  };
  // Each case replaces the route and opens one fresh connection, so no state carries over from the
  // previous case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service_.set_route("GET", kEventsPath, c.answer);
    EXPECT_EQ(connect(), (Outcome{c.ended, c.print, c.signature}));
  }

  // Every request was the same: the cabinet's token, no gateway while remote printing is off.
  auto asked = requests_to(kEventsPath);
  // Every case sends exactly one request, the 204 and 503 ones included.
  ASSERT_EQ(asked.size(), std::size(cases));
  for (const auto& r : asked) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.query, std::nullopt);
    EXPECT_EQ(r.header("Authorization"), "JWT tok");
    EXPECT_EQ(r.header("X-Print-Gateway-Token"), std::nullopt);
  }
}

TEST_F(DesktopEventsTest, WhileRemotePrintingIsOnTheRequestNamesTheGateway) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The connection takes the gateway secret from this credential entry, named "print-gateway:"
  // plus the id, and sends it as X-Print-Gateway-Token.
  auto entry = platform::CredentialEntry::open(service_name_, "print-gateway:" + id);
  ASSERT_TRUE(entry.ok());
  ASSERT_TRUE(entry->write("s3cret/+=").ok());
  service_.set_route("GET", kEventsPath, stream({kPrint}));
  RemotePrintConfig remote;
  remote.enabled = true;
  remote.gateway_id = id;
  remote.client_id = 7;
  remote.user_id = 8;

  EXPECT_EQ(connect(remote), (Outcome{"", true, false}));
  auto asked = requests_to(kEventsPath);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].query, "gatewayId=" + id);
  EXPECT_EQ(asked[0].header("X-Print-Gateway-Token"), "s3cret/+=");
  EXPECT_EQ(asked[0].header("Authorization"), "JWT tok");

  // A gateway that cannot be identified opens no stream at all.
  RemotePrintConfig other_account = remote;
  // User 9 does not match the user 8 that /auth/user returns, so the connection ends with this
  // text before any request.
  other_account.user_id = 9;
  EXPECT_EQ(connect(other_account).ended, "Войдите в аккаунт, к которому привязан шлюз печати");
  RemotePrintConfig no_secret = remote;
  // No secret is stored under this id.
  no_secret.gateway_id = "1f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(connect(no_secret).ended, "Ключ шлюза недоступен. Зарегистрируйте компьютер заново");
  // Still only the first request, which shows that the two refusals sent nothing.
  EXPECT_EQ(requests_to(kEventsPath).size(), 1u);
}

TEST_F(DesktopEventsTest, OnlyTheGapBetweenChunksIsLimited) {
  // Comment lines more often than the idle limit keep the stream open far beyond it.
  service_.set_route(
      "GET", kEventsPath,
      stream({": ping\n\n", ": ping\n\n", ": ping\n\n", ": ping\n\n", kPrint}, 150ms));
  // The pieces arrive at 0, 150, 300, 450 and 600ms. Each gap is under 400ms, so the stream lasts
  // at least 600ms and still delivers the print.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(connect({}, /*idle_limit=*/400ms), (Outcome{"", true, false}));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);

  // A stall longer than the limit ends it, after what came before was handled.
  service_.set_route("GET", kEventsPath, stream({kSignature, kPrint}, 1500ms));
  // The 1500ms gap passes the 400ms limit: the signature already received fires, and the print
  // never arrives.
  EXPECT_EQ(connect({}, /*idle_limit=*/400ms), (Outcome{kSilent, false, true}));
  // Hang sends the first piece and then neither ends the body nor sends more, so only the idle
  // limit ends this connection.
  service_.set_route("GET", kEventsPath, stream({kSignature}, 0ms, Answer::End::Hang));
  EXPECT_EQ(connect({}, /*idle_limit=*/400ms), (Outcome{kSilent, false, true}));
  // The stream's connection was closed when it ended.
  EXPECT_TRUE(service_.wait_for_connections([](const auto& connections) {
    return std::none_of(connections.begin(), connections.end(),
                        [](const auto& c) { return c.open; });
  }));
}

TEST_F(DesktopEventsTest, ALogoutEndsTheStreamAtTheNextChunk) {
  service_.set_route("GET", kEventsPath, stream({kSignature, ": ping\n\n", kPrint}, 400ms));
  runtime::Notify print, signature;
  // The Status starts as a failure, so an ok result proves that connect_into wrote it.
  Status status = fail("not ended");
  auto ended = runtime_->handle().spawn(
      connect_into(status, runtime_->handle(), *manager_, print, signature));
  // The signature signal shows that the stream is open and its first chunk has been handled.
  ASSERT_TRUE(block_on(runtime::timeout(10s, signature.notified())));
  // Moving the fixture clock to the second expiry stamp logs the session out. The ping 400ms later
  // ends the stream normally, before the print piece is read.
  now_ = kNow + 86400;  // the refresh token has expired: nobody is logged in
  ASSERT_TRUE(block_on(runtime::timeout(10s, ended.join())));
  EXPECT_TRUE(status.ok());
  EXPECT_FALSE(pending(print));  // the event after the logout was never read
  // An end caused by logout is not recorded in the journal.
  EXPECT_TRUE(journal(std::string(SOURCE)).empty());
}

TEST_F(DesktopEventsTest, EveryEndIsRecordedAndFollowedByAReconnectAfterFiveSeconds) {
  // The two answers are used in order: the first connection drops after a print, and the second
  // sends a signature and then hangs.
  service_.set_route("GET", kEventsPath,
                     std::vector<Answer>{stream({kPrint, "x"}, 20ms, Answer::End::Drop),
                                         stream({kSignature}, 0ms, Answer::End::Hang)});
  auto print = std::make_shared<runtime::Notify>();
  auto signature = std::make_shared<runtime::Notify>();
  RemotePrintConfig off;
  auto task = runtime_->handle().spawn(
      run(runtime_->handle(), off, /*documents_enabled=*/true, manager_, print, signature));
  // Only the second connection sends a signature, so this signal proves that a reconnect happened.
  ASSERT_TRUE(block_on(runtime::timeout(20s, signature->notified())));
  EXPECT_TRUE(pending(*print));

  auto asked = requests_to(kEventsPath);
  ASSERT_EQ(asked.size(), 2u);
  // The request times are in seconds. The gap must cover the five-second pause but stay under 7s.
  const double gap = asked[1].time - asked[0].time;
  EXPECT_GE(gap, 5.0);
  EXPECT_LT(gap, 7.0);
  // Only the dropped first connection is recorded, because the second one is still open.
  EXPECT_EQ(journal(std::string(SOURCE)), (std::vector<std::string>{kBroken}));

  // Cancelling the task closes the open stream.
  task.cancel();
  EXPECT_TRUE(service_.wait_for_connections([](const auto& connections) {
    return std::none_of(connections.begin(), connections.end(),
                        [](const auto& c) { return c.open; });
  }));
}

TEST_F(DesktopEventsTest, FailuresToConnectAreRecordedOnEveryAttempt) {
  service_.set_route("GET", kEventsPath, Answer::text(404, "no"));
  auto print = std::make_shared<runtime::Notify>();
  auto signature = std::make_shared<runtime::Notify>();
  // The second timing value serves as the pause between attempts here. At 100ms, three 404
  // attempts fit well inside the 10s wait.
  auto task = runtime_->handle().spawn(run_with_timing(
      {platform::http::STREAM_IDLE_LIMIT, 100ms}, runtime_->handle(), RemotePrintConfig{},
      /*documents_enabled=*/true, manager_, print, signature));
  const std::string text = service_.origin() + kEventsPath + ": HTTP 404 Not Found";
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (journal(std::string(SOURCE)).size() < 3 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(20ms);
  auto recorded = journal(std::string(SOURCE));
  ASSERT_GE(recorded.size(), 3u);
  // More attempts may have been recorded by now, so only the first three are compared.
  recorded.resize(3);
  EXPECT_EQ(recorded, (std::vector<std::string>(3, text)));
}

TEST_F(DesktopEventsTest, NothingToWakeMeansNoStream) {
  auto print = std::make_shared<runtime::Notify>();
  auto signature = std::make_shared<runtime::Notify>();
  // With documents off and remote printing off there is nothing to wake, so run returns here
  // without opening a stream.
  block_on(run(runtime_->handle(), RemotePrintConfig{}, /*documents_enabled=*/false, manager_,
               print, signature));
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace plomix::desktop_events
