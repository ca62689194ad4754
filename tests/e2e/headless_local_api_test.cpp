// plomix-tray --headless as a web page meets it: the built program with a temporary configuration
// on a free port, asked over loopback, printing on a recording printer.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "local_server/local_server.hpp"
#include "support/headless_program.hpp"
#include "support/program.hpp"
#include "support/raw_http.hpp"
#include "support/recording_printer.hpp"
#include "support/sample_pdf.hpp"
#include "support/served_router.hpp"
#include "support/temp_dir.hpp"
#include "support/test_desktop.hpp"
#include "support/wait_until.hpp"
#include "util/base64.hpp"

namespace plomix {
namespace {

using namespace std::chrono_literals;
using testing::RawResponse;

// An origin the server treats as well formed and echoes in CORS headers, but which is never
// approved, so asking for printers from it is refused.
const std::string kShop = "https://shop.example";

// Each test gets its own temporary folder, a free loopback port and a Config whose local_port is
// that port. SetUp writes the Config to config.json before any program is started.
class HeadlessLocalApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port must be set before saving, because the program reads its listening port only from
    // the saved file.
    config.local_port = port;
    ASSERT_TRUE(config.save_to(dir / "config.json"));
  }

  // Points a program started directly by a test at the fixture's config file. The programs started
  // through start() get their path from HeadlessProgram instead.
  testing::EnvChanges env() const {
    return {{"PLOMIX_TRAY_CONFIG_PATH", (dir / "config.json").string()}};
  }

  // Starts the program and waits until its port answers.
  std::unique_ptr<testing::HeadlessProgram> start() {
    auto program = std::make_unique<testing::HeadlessProgram>(dir / "config.json", config);
    // EXPECT rather than ASSERT, so the program is still returned. Later requests then fail on
    // their own, with the standard error collected so far shown here.
    EXPECT_TRUE(program->wait_until_listening()) << program->err_so_far();
    return program;
  }

  // Host always names localhost and the fixture's port, since a request with any other host is
  // refused with 403. Origin is added only when one is given; without it, answers carry no CORS
  // headers.
  std::vector<std::pair<std::string, std::string>> headers(const std::string& origin = "") const {
    std::vector<std::pair<std::string, std::string>> list{
        {"Host", "localhost:" + std::to_string(port)}};
    if (!origin.empty())
      list.emplace_back("Origin", origin);
    return list;
  }

  RawResponse send(const std::string& request) const {
    // A failed round trip is recorded, and an empty RawResponse is returned. Its status and body
    // then fail the caller's checks instead of dereferencing an empty optional.
    auto response = testing::round_trip(port, request);
    EXPECT_TRUE(response);
    return response.value_or(RawResponse{});
  }

  testing::TempDir dir;
  // Chosen once per fixture. SetUp copies it into config, and headers() and send() use the same
  // value.
  std::uint16_t port = testing::free_port();
  Config config;
};

TEST_F(HeadlessLocalApi, ServesPagesAndPrints) {
  testing::RecordingPrinter printer = testing::RecordingPrinter::take();
  auto program = start();
  // The default service origin is approved without any prompt, so printer listing and printing
  // from it succeed in headless mode.
  const std::string service = config::default_service_origin();

  RawResponse health = send(testing::make_request("GET", "/v1/health", headers()));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(
      health.body,
      R"({"name":"Plomix.tray","version":"0.0.5","marking_enabled":false,"documents_enabled":false})");
  // A request with no Origin header gets the health body but no CORS headers.
  EXPECT_FALSE(health.has_cors());

  RawResponse version = send(testing::make_request("GET", "/v1/version", headers(kShop)));
  EXPECT_EQ(version.body, R"({"name":"Plomix.tray","version":"0.0.5"})");
  EXPECT_EQ(version.header("cache-control"), "no-store");
  EXPECT_EQ(version.header("access-control-allow-origin"), kShop);

  // A foreign Host is refused even with an acceptable Origin. The check comes before CORS, so the
  // refusal carries no CORS headers.
  RawResponse foreign_host = send(testing::make_request(
      "GET", "/v1/health", {{"Host", "plomix.evil:" + std::to_string(port)}, {"Origin", kShop}}));
  EXPECT_EQ(foreign_host.status, 403);
  EXPECT_EQ(foreign_host.body, R"({"error":"invalid local host"})");
  EXPECT_FALSE(foreign_host.has_cors());

  RawResponse foreign_origin =
      send(testing::make_request("GET", "/v1/health", headers("http://evil.example")));
  EXPECT_EQ(foreign_origin.status, 403);
  EXPECT_EQ(foreign_origin.body, R"({"error":"invalid origin"})");
  EXPECT_FALSE(foreign_origin.has_cors());

  // A CORS preflight with private-network access: the answer must allow POST, the content-type
  // header and private network access for kShop.
  auto preflight_headers = headers(kShop);
  preflight_headers.emplace_back("Access-Control-Request-Method", "POST");
  preflight_headers.emplace_back("Access-Control-Request-Private-Network", "true");
  RawResponse preflight = send(testing::make_request("OPTIONS", "/v1/print", preflight_headers));
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.header("access-control-allow-origin"), kShop);
  EXPECT_EQ(preflight.header("access-control-allow-methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(preflight.header("access-control-allow-headers"), "content-type");
  EXPECT_EQ(preflight.header("access-control-allow-private-network"), "true");

  // A site that is not approved is refused at once: nobody can be asked in headless mode.
  auto asked = std::chrono::steady_clock::now();
  RawResponse not_approved = send(testing::make_request("GET", "/v1/printers", headers(kShop)));
  // Anything near 5 s would mean the request waited on a prompt that nobody can answer in headless
  // mode.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_EQ(not_approved.status, 403);
  EXPECT_EQ(not_approved.body, R"({"error":"origin was not approved"})");

  RawResponse printers = send(testing::make_request("GET", "/v1/printers", headers(service)));
  EXPECT_EQ(printers.status, 200);
  EXPECT_NE(printers.body.find("\"" + printer.name() + "\""), std::string::npos) << printers.body;

  // The port in the label makes the recorded job unique to this run.
  const std::string label = "^XA^FDheadless " + std::to_string(port) + "^FS^XZ";
  RawResponse raw = send(testing::make_request(
      "POST", "/v1/print", headers(service),
      R"({"printer":")" + printer.name() + R"(","format":"raw","data_base64":")" +
          util::base64_encode(label) + R"(","copies":2})"));
  EXPECT_EQ(raw.status, 200) << raw.body;
  EXPECT_EQ(raw.body, R"({"accepted":true})");
  const std::string pdf = testing::sample_pdf("headless " + std::to_string(port));
  RawResponse pdf_print = send(testing::make_request(
      "POST", "/v1/print", headers(service),
      R"({"printer":")" + printer.name() + R"(","format":"pdf","data_base64":")" +
          util::base64_encode(pdf) + R"(","copies":1})"));
  EXPECT_EQ(pdf_print.status, 200) << pdf_print.body;
  // copies 2 records the raw label twice, before the single PDF job. settle returns the recorded
  // jobs in arrival order.
  EXPECT_EQ(printer.settle(), (std::vector<std::string>{label, label, pdf}));

  // Refusals are in the journal on standard error.
  EXPECT_TRUE(program->wait_for_err("Локальный API: origin was not approved", 5s))
      << program->err_so_far();

  // SIGTERM must end the program cleanly, with exit status 0.
  program->send_signal(SIGTERM);
  auto ended = program->wait(20s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_status, 0) << ended->err;
}

// Four print orders of a site that is not approved, each announcing the largest body there is
// and sending nothing after its head: as many as the memory that bodies share can hold, for as
// long as a body may take to arrive (60 s). Each is refused from its head and holds none of it,
// so a print of the service's own page is answered at once.
TEST_F(HeadlessLocalApi, HeadsOfARefusedSiteHoldNoPrintOfTheService) {
  struct Case {
    const char* name;
    std::pair<std::string, std::string> framing;
  };
  // One header announces a body of exactly MAX_BODY_BYTES. The other announces a chunked body of
  // no stated length. Neither request sends any body bytes.
  const Case cases[] = {
      {"declared length", {"Content-Length", std::to_string(local_server::MAX_BODY_BYTES)}},
      {"chunked", {"Transfer-Encoding", "chunked"}},
  };
  testing::RecordingPrinter printer = testing::RecordingPrinter::take();
  auto program = start();
  // Counts every occurrence of the refusal text in standard error. Each search starts one
  // character past the last hit, so each occurrence is counted once.
  const auto refusals = [&] {
    const std::string err = program->err_so_far();
    std::size_t count = 0;
    for (auto at = err.find("origin was not approved"); at != std::string::npos;
         at = err.find("origin was not approved", at + 1))
      ++count;
    return count;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Standard error keeps growing across cases, so each case compares against the count taken
    // before its own requests.
    const std::size_t refused_before = refusals();
    auto head = headers("https://evil.example");
    head.emplace_back("Content-Type", "text/plain");
    head.push_back(c.framing);
    std::vector<std::unique_ptr<testing::RawConnection>> refused;
    for (int i = 0; i < 4; ++i) {
      refused.push_back(std::make_unique<testing::RawConnection>(port));
      refused.back()->send(testing::make_request("POST", "/v1/print", head));
    }
    // The heads reach the server before the print: their refusals are in the journal, or (when
    // the server holds them instead) the time for that has passed.
    (void)testing::wait_until([&] { return refusals() >= refused_before + 4; }, 5s);

    // The case name in the label lets settle() show that only this case's job was printed.
    const std::string label = std::string("^XA^FD") + c.name + "^FS^XZ";
    testing::RawConnection service_page(port);
    service_page.send(testing::make_request(
        "POST", "/v1/print", headers(config::default_service_origin()),
        R"({"printer":")" + printer.name() + R"(","format":"raw","data_base64":")" +
            util::base64_encode(label) + R"(","copies":1})"));
    auto printed = service_page.read_response(20s);
    ASSERT_TRUE(printed) << "the print was not answered within 20 s";
    EXPECT_EQ(printed->body, R"({"accepted":true})");
    EXPECT_EQ(printer.settle(), std::vector<std::string>{label});
    // Cleared so the next case's settle() sees only its own job.
    printer.clear();

    // Each held connection must still get its 403 after the service's print, with Connection:
    // close, and then be closed by the server.
    for (auto& connection : refused) {
      auto answer = connection->read_response(5s);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 403);
      EXPECT_EQ(answer->body, R"({"error":"origin was not approved"})");
      EXPECT_EQ(answer->header("connection"), "close");
      EXPECT_TRUE(connection->closed_by_server(10s));
    }
  }
}

TEST_F(HeadlessLocalApi, BusyPortEndsTheRunNamingItsHolder) {
  testing::TestRuntime runtime;
  // This test program holds the port.
  local_server::Listener held = [&] {
    // The test process binds the port itself and keeps it held while plomix-tray starts.
    auto bound = runtime.handle().block_on(local_server::bind(port));
    EXPECT_TRUE(bound);
    return std::move(bound).value();
  }();
  auto result =
      testing::run_program(testing::built_program("plomix-tray"), {"--headless"}, env(), 30s);
  // In headless mode a busy port ends the run with status 1. The message names the holding program
  // and its PID.
  EXPECT_EQ(result.exit_status, 1);
  // /proc/self resolves to the reading process, here the test binary, so this is the PID the
  // message must name.
  std::string pid = std::filesystem::read_symlink("/proc/self").string();
  EXPECT_EQ(result.err, "Error: \"Порт " + std::to_string(port) +
                            " занят. Приложение: plomix_tests (PID " + pid +
                            "). Укажите другой порт в Plomix Tray и Plomix.\"\n");
}

TEST_F(HeadlessLocalApi, WindowModeGoesOnWithoutTheLocalApi) {
  testing::TestRuntime runtime;
  // The port is held for the whole test, so the program's local API can never bind it.
  auto bound = runtime.handle().block_on(local_server::bind(port));
  ASSERT_TRUE(bound);
  // Window mode needs a desktop with a tray.
  testing::TestDesktop desktop;
  testing::EnvChanges window_env = env();
  window_env.merge(desktop.env());
  // No extra arguments, so the program runs in window mode with the desktop's environment merged
  // over the config path.
  testing::RunningProgram program(testing::built_program("plomix-tray"), {}, window_env);
  EXPECT_TRUE(program.wait_for_err("Локальный API: Порт " + std::to_string(port) + " занят.", 20s))
      << program.err_so_far();
  // No exit within 500 ms after the busy-port message shows the program went on without its local
  // API.
  EXPECT_FALSE(program.wait(500ms).has_value());  // still running
  program.send_signal(SIGTERM);
  auto ended = program.wait(20s);
  ASSERT_TRUE(ended);
  // The program, once stopped with SIGTERM, must still exit with status 0.
  EXPECT_EQ(ended->exit_status, 0) << ended->err;
}

}  // namespace
}  // namespace plomix
