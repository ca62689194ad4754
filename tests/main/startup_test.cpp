#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "main/startup.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace plomix {
namespace {

using namespace std::chrono_literals;
using testing::built_program;
using testing::run_program;
using testing::TempDir;

const std::string kUsageLine = "Error: \"usage: plomix-tray [--headless|config-path]\"\n";

TEST(StartupArguments, NameTheMode) {
  struct Case {
    std::vector<std::string_view> arguments;
    std::optional<startup::Mode> mode;  // nothing: usage error
  };
  const Case cases[] = {
      {{}, startup::Mode::Window},
      {{"--headless"}, startup::Mode::Headless},
      {{"config-path"}, startup::Mode::ConfigPath},
      {{"config-path", "--headless", "x"}, startup::Mode::ConfigPath},
      {{"--headless", "config-path"}, std::nullopt},
      {{"--headless", ""}, std::nullopt},
      {{"--HEADLESS"}, std::nullopt},
      {{"-headless"}, std::nullopt},
      {{"Config-Path"}, std::nullopt},
      {{""}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto mode = startup::parse_arguments(c.arguments);
    if (c.mode) {
      ASSERT_TRUE(mode.ok()) << c.arguments.size();
      EXPECT_EQ(*mode, *c.mode);
    } else {
      ASSERT_FALSE(mode.ok());
      EXPECT_EQ(mode.error(), startup::USAGE);
    }
  }
}

TEST(StartupErrorLine, QuotesAndEscapesLikeADebugRendering) {
  struct Case {
    std::string text, rendered;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\" \\ there", "\"say \\\"hi\\\" \\\\ there\""},
      {"line\nbreak\ttab\rcr", "\"line\\nbreak\\ttab\\rcr\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x1b[0m\x7f", "\"\\u{1b}[0m\\u{7f}\""},
      {"c1 \u0085 end", "\"c1 \\u{85} end\""},
      // Bytes that are not UTF-8 show as the replacement character, unlike a real NUL.
      {"bad \xFF byte", "\"bad \uFFFD byte\""},
      {"cut \xD0", "\"cut \uFFFD\""},
      {"Порт должен быть целым числом", "\"Порт должен быть целым числом\""},
      {"", "\"\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(startup::debug_quote(c.text), c.rendered) << c.text;
}

TEST(StartupRun, AnExceptionThatEscapesTheRunIsItsError) {
  Status thrown = startup::run_guarded([]() -> Status { throw std::runtime_error("out of luck"); });
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error(), "out of luck");
  Status odd = startup::run_guarded([]() -> Status { throw 42; });
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error(), "unknown error");
  EXPECT_TRUE(startup::run_guarded([] { return Status{}; }).ok());
}

// The program run as a user would, with its configuration in a private folder.
class StartupProgram : public ::testing::Test {
 protected:
  testing::EnvChanges env() const {
    return {{"PLOMIX_TRAY_CONFIG_PATH", config_file().string()},
            {"XDG_CONFIG_HOME", (dir_ / "xdg").string()}};
  }
  std::filesystem::path config_file() const { return dir_ / "settings" / "config.json"; }

  TempDir dir_;
};

TEST_F(StartupProgram, ConfigPathPrintsThePathAndCreatesNothing) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"config-path"}, {"config-path", "--headless", "more"}}) {
    auto result = run_program(built_program("plomix-tray"), arguments, env());
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, config_file().string() + "\n");
    EXPECT_EQ(result.err, "");
  }
  EXPECT_FALSE(std::filesystem::exists(config_file().parent_path()));

  // Without the variable the path is in the roaming folder, which is not created either.
  auto env_without = env();
  env_without["PLOMIX_TRAY_CONFIG_PATH"] = std::nullopt;
  auto result = run_program(built_program("plomix-tray"), {"config-path"}, env_without);
  EXPECT_EQ(result.out, (dir_ / "xdg" / "Plomix.tray" / "config.json").string() + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "xdg"));
}

TEST_F(StartupProgram, UsageErrorsExitWithStatusOneAndCreateNothing) {
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--headless", "x"},
                                                    {"--HEADLESS"},
                                                    {"-headless"},
                                                    {"start"},
                                                    {"--headless", "--headless"}}) {
    auto result = run_program(built_program("plomix-tray"), arguments, env());
    EXPECT_EQ(result.exit_status, 1) << arguments[0];
    EXPECT_EQ(result.err, kUsageLine);
    EXPECT_EQ(result.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(StartupProgram, InvalidConfigurationStopsStartUpAndIsNotRewritten) {
  std::filesystem::create_directories(config_file().parent_path());
  const std::string text = R"({"local_port": 0, "auth_base": "https://elsewhere.example/"})";
  testing::write_file(config_file(), text);
  auto result = run_program(built_program("plomix-tray"), {"--headless"}, env());
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, "Error: \"Порт должен быть целым числом от 1 до 65535\"\n");
  EXPECT_EQ(testing::read_file(config_file()), text);

  testing::write_file(config_file(), "{\"local_port\": \"x\"}");
  result = run_program(built_program("plomix-tray"), {"--headless"}, env());
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err.rfind("Error: \"invalid type: string \\\"x\\\", expected u16 at line 1", 0),
            0u)
      << result.err;
}

TEST_F(StartupProgram, FirstHeadlessStartWritesTheDefaultConfiguration) {
  testing::RunningProgram program(built_program("plomix-tray"), {"--headless"}, env());
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!std::filesystem::exists(config_file()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(std::filesystem::exists(config_file())) << program.err_so_far();
  program.send_signal(SIGTERM);
  auto result = program.wait(20s);
  ASSERT_TRUE(result.has_value());
  // The defaults name port 17777, which another program on this machine may hold: then the
  // run ends with the port text, after the file was written.
  if (result->exit_status != 0) {
    EXPECT_EQ(result->exit_status, 1);
    EXPECT_NE(result->err.find("17777"), std::string::npos) << result->err;
  }
  EXPECT_EQ(testing::read_file(config_file()), Config::defaults().to_file_text());
}

}  // namespace
}  // namespace plomix
