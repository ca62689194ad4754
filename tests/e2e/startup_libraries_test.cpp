// What the program maps at start. It waits for its first local request without the print
// system's and the HTTPS client's libraries (and the forty that they bring): each is loaded by
// the first piece of work that needs it, and that work then succeeds as before. The window
// system's libraries come with the window module, which only the window mode opens.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "support/headless_program.hpp"
#include "support/program.hpp"
#include "support/raw_http.hpp"
#include "support/recording_printer.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"

namespace plomix {
namespace {

using namespace std::chrono_literals;

// Whether a library whose file name starts with `name` is mapped into the process.
bool maps_library(int pid, const std::string& name) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.rfind('/');
    if (slash != std::string::npos && line.compare(slash + 1, name.size(), name) == 0)
      return true;
  }
  return false;
}

TEST(StartupLibraries, LoadedByTheFirstWorkThatNeedsThem) {
  testing::TempDir dir;
  testing::RecordingPrinter printer = testing::RecordingPrinter::take();
  testing::HeadlessProgram program(dir / "config.json", testing::on_free_port());
  ASSERT_TRUE(program.wait_until_listening()) << program.err_so_far();
  const auto headers = program.service_page_headers();
  auto health =
      testing::round_trip(program.port(), testing::make_request("GET", "/v1/health", headers));
  ASSERT_TRUE(health);
  ASSERT_EQ(health->status, 200);
  for (const char* library : {"libcups.so", "libcurl.so", "libavahi-client.so", "libgnutls.so",
                              "plomix-tray-window.so", "libglfw.so", "libGL.so", "libX11.so"})
    EXPECT_FALSE(maps_library(program.pid(), library)) << library << " is mapped at start";

  const std::string body = R"({"printer":")" + printer.name() +
                           R"(","format":"raw","data_base64":")" + util::base64_encode("label") +
                           R"(","copies":1})";
  auto printed = testing::round_trip(program.port(),
                                     testing::make_request("POST", "/v1/print", headers, body));
  ASSERT_TRUE(printed);
  EXPECT_EQ(printed->status, 200) << printed->body;
  ASSERT_EQ(printer.wait_for_jobs(1).size(), 1U);
  EXPECT_TRUE(maps_library(program.pid(), "libcups.so"));
}

// An installation that lacks the window module fails the window mode with a clear error line,
// before it opens anything on the desktop.
TEST(StartupLibraries, WindowModeWithoutItsModuleSaysWhatIsMissing) {
  testing::TempDir dir;
  const std::filesystem::path alone = dir / "plomix-tray";
  std::filesystem::copy_file(testing::built_program("plomix-tray"), alone);
  Config config;
  config.local_port = testing::free_port();
  ASSERT_TRUE(config.save_to(dir / "config.json"));

  const testing::ProgramResult result = testing::run_program(
      alone.string(), {}, {{"PLOMIX_TRAY_CONFIG_PATH", (dir / "config.json").string()}});
  EXPECT_EQ(result.exit_status, 1) << result.err;
  EXPECT_EQ(result.err.rfind(
                "Error: \"cannot load " + (dir / "plomix-tray-window.so").string() + ": ", 0),
            0U)
      << result.err;
}

}  // namespace
}  // namespace plomix
