// plomix-tray runs from sign-in to shutdown: a large print must not leave its memory behind. The
// program's resident size is read from /proc after a series of 16 MiB prints and set against its
// size before them.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "support/headless_program.hpp"
#include "support/program.hpp"
#include "support/raw_http.hpp"
#include "support/recording_printer.hpp"
#include "support/sanitized_build.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"

namespace plomix {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kLargePrint = std::size_t{16} * 1024 * 1024;  // the largest print data
constexpr int kPrints = 30;
constexpr std::int64_t kAllowedGrowth = 2 * 1024 * 1024;

// VmRSS of a process in bytes, or -1.
std::int64_t resident_bytes(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stoll(line.substr(6)) * 1024;
  return -1;
}

std::string print_body(const std::string& printer, std::size_t size) {
  std::mt19937_64 random(size);
  std::string data(size, '\0');
  for (char& byte : data)
    byte = static_cast<char>(random());
  return R"({"printer":")" + printer + R"(","format":"raw","data_base64":")" +
         util::base64_encode(data) + R"(","copies":1})";
}

TEST(LongRunMemory, ResidentSizeReturnsToIdleAfterManyLargePrints) {
  if (testing::SANITIZED_BUILD)
    GTEST_SKIP() << "resident memory is not ours to measure under a sanitizer's allocator";
  testing::TempDir dir;
  testing::RecordingPrinter printer = testing::RecordingPrinter::take();
  testing::HeadlessProgram program(dir / "config.json", testing::on_free_port());
  ASSERT_TRUE(program.wait_until_listening()) << program.err_so_far();
  const auto headers = program.service_page_headers();

  auto print = [&](const std::string& body) {
    auto answer = testing::round_trip(program.port(),
                                      testing::make_request("POST", "/v1/print", headers, body));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
  };

  // A small print first, so that what any print loads once (the print system's client, the
  // threads of the blocking pool) counts as idle.
  print(print_body(printer.name(), 1024));
  ASSERT_EQ(printer.wait_for_jobs(1).size(), 1U);
  printer.clear();
  const std::int64_t idle = resident_bytes(program.pid());
  ASSERT_GT(idle, 0);

  const std::string large = print_body(printer.name(), kLargePrint);
  for (int i = 0; i < kPrints; ++i) {
    print(large);
    ASSERT_EQ(printer.wait_for_jobs(1).size(), 1U) << "print " << i;
    printer.clear();
  }
  const std::int64_t after = resident_bytes(program.pid());
  EXPECT_LE(after, idle + kAllowedGrowth)
      << "idle " << idle / 1024 << " KiB, after " << kPrints << " prints of 16 MiB "
      << after / 1024 << " KiB";
}

}  // namespace
}  // namespace plomix
