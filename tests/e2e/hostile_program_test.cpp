// plomix-tray --headless against clients that try to hold it: more idle sockets than its
// descriptor limit allows, and many large bodies at once from a site that is not approved. The
// program runs under a small descriptor limit (soft 128, hard 256: it raises the soft one itself).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "support/headless_program.hpp"
#include "support/program.hpp"
#include "support/raw_http.hpp"
#include "support/sanitized_build.hpp"
#include "support/temp_dir.hpp"

namespace plomix {
namespace {

using namespace std::chrono_literals;

class HostileProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    Config config;
    config.local_port = port;
    program = std::make_unique<testing::HeadlessProgram>(
        dir / "config.json", config,
        std::vector<std::string>{"/usr/bin/prlimit", "--nofile=128:256"});
    ASSERT_TRUE(program->wait_until_listening()) << program->err_so_far();
  }

  std::string request(const std::string& method, const std::string& path,
                      const std::string& origin = "",
                      std::optional<std::string_view> body = std::nullopt) const {
    std::vector<std::pair<std::string, std::string>> headers{
        {"Host", "127.0.0.1:" + std::to_string(port)}};
    if (!origin.empty())
      headers.emplace_back("Origin", origin);
    return testing::make_request(method, path, headers, body);
  }

  // The most memory the program has held, from /proc (kB).
  long peak_memory_kb() const {
    std::ifstream status("/proc/" + std::to_string(program->pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0)
        return std::stol(line.substr(6));
    }
    return -1;
  }

  testing::TempDir dir;
  std::uint16_t port = testing::free_port();
  std::unique_ptr<testing::HeadlessProgram> program;
};

TEST_F(HostileProgram, IdleSocketsBeyondTheDescriptorLimitLeaveANormalClientAnswered) {
  std::vector<std::unique_ptr<testing::RawConnection>> idle;
  for (int i = 0; i < 400; ++i)
    idle.push_back(std::make_unique<testing::RawConnection>(port));
  for (int round = 0; round < 3; ++round) {
    auto started = std::chrono::steady_clock::now();
    auto health = testing::round_trip(port, request("GET", "/v1/health"));
    ASSERT_TRUE(health) << program->err_so_far();
    EXPECT_EQ(health->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
  EXPECT_EQ(program->err_so_far().find("Сервер на порту"), std::string::npos)
      << program->err_so_far();
}

TEST_F(HostileProgram, ManyLargeBodiesAtOnceStayWithinTheBodyBudget) {
  if (testing::SANITIZED_BUILD)
    GTEST_SKIP() << "resident memory is not ours to measure under a sanitizer's allocator";
  constexpr int kClients = 24;
  const std::string body(std::size_t{32} << 20, 'A');  // 32 MiB, the largest body there is
  const std::string big = request("POST", "/v1/print", "https://evil.example", body);
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      auto response = testing::round_trip(port, big);
      if (response && response->status == 403)
        ++refused;
    });
  }
  for (auto& client : clients)
    client.join();
  EXPECT_EQ(refused, kClients);
  // 24 bodies of 32 MiB are 768 MiB; the budget lets 128 MiB of them be held at once.
  long peak = peak_memory_kb();
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 400 * 1024) << "peak resident memory " << peak << " kB";
}

}  // namespace
}  // namespace plomix
