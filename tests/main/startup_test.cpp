#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "main/startup.hpp"
#include "platform/atomic_file.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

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

  // A first headless start on a configuration path without a file: it writes the defaults and
  // runs until it is stopped.
  void expect_a_first_start_that_runs() const {
    testing::RunningProgram program(built_program("plomix-tray"), {"--headless"}, env());
    const std::string defaults = Config::defaults().to_file_text();
    ASSERT_TRUE(testing::wait_until(
        [&] {
          return program.wait(0ms).has_value() || (std::filesystem::exists(config_file()) &&
                                                   testing::read_file(config_file()) == defaults);
        },
        20s))
        << program.err_so_far();
    if (!program.wait(0ms))
      program.send_signal(SIGTERM);
    auto result = program.wait(20s);
    ASSERT_TRUE(result.has_value());
    // The defaults name port 17777, which another program on this machine may hold: then the
    // run ends with the port text, after the file was written.
    if (result->exit_status != 0) {
      EXPECT_EQ(result->exit_status, 1) << result->err;
      EXPECT_NE(result->err.find("17777"), std::string::npos) << result->err;
    }
    EXPECT_EQ(testing::read_file(config_file()), defaults);
  }

  // The names in the folder of the configuration file.
  std::vector<std::string> names_beside_the_configuration() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(config_file().parent_path()))
      names.push_back(entry.path().filename().string());
    return names;
  }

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
  expect_a_first_start_that_runs();
}

// A tmpfs of one page mounted on `folder` for the life of the object, filled up to its last byte
// by a file of its own until free() is called. Mounting needs root; without it the test is
// skipped.
class FullFileSystem {
 public:
  explicit FullFileSystem(const std::filesystem::path& folder) : folder_(folder) {
    std::filesystem::create_directories(folder);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4k,mode=0700") != 0) {
      error_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
    std::ofstream filler(filler_path(), std::ios::binary);
    const std::string block(1024, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())))
      filler.flush();
  }
  ~FullFileSystem() {
    if (mounted_)
      ::umount2(folder_.c_str(), MNT_DETACH);
  }
  FullFileSystem(const FullFileSystem&) = delete;
  FullFileSystem& operator=(const FullFileSystem&) = delete;

  // Empty when it is mounted, else why it is not.
  [[nodiscard]] const std::string& error() const { return error_; }
  void free() const { std::filesystem::remove(filler_path()); }

 private:
  [[nodiscard]] std::filesystem::path filler_path() const { return folder_ / "filler"; }

  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string error_;
};

TEST_F(StartupProgram, AFirstStartOnAFullDiskLeavesNoFileAndTheNextStartRuns) {
  FullFileSystem disk(config_file().parent_path());
  if (!disk.error().empty())
    GTEST_SKIP() << "cannot mount a small file system: " << disk.error();
  auto result = run_program(built_program("plomix-tray"), {"--headless"}, env());
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, "Error: \"No space left on device (os error 28)\"\n");
  EXPECT_EQ(names_beside_the_configuration(), std::vector<std::string>{"filler"});
  // Once there is room again, the next start writes the defaults and runs.
  disk.free();
  expect_a_first_start_that_runs();
}

// Holds every open of a file in `folder` by one process until let_go(), through a fanotify
// permission mark; opens by any other process are allowed at once. Needs CAP_SYS_ADMIN; without it
// error() says why.
class OpenStop {
 public:
  explicit OpenStop(const std::filesystem::path& folder)
      : fd_(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY)) {
    if (fd_ < 0 || ::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                                   folder.c_str()) != 0)
      error_ = std::strerror(errno);
  }
  ~OpenStop() {
    let_go();
    if (fd_ >= 0)
      ::close(fd_);
  }
  OpenStop(const OpenStop&) = delete;
  OpenStop& operator=(const OpenStop&) = delete;

  [[nodiscard]] const std::string& error() const { return error_; }

  // The file that process `pid` opens first, held open-pending; nothing if it opened none within
  // `limit`.
  std::optional<std::filesystem::path> wait_for_open_by(int pid, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (held_ < 0 && std::chrono::steady_clock::now() < give_up) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0)
        continue;
      alignas(fanotify_event_metadata) char buffer[4096];
      const ssize_t length = ::read(fd_, buffer, sizeof buffer);
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (ssize_t left = length; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        if (event->fd < 0)
          continue;
        if (event->pid == pid && held_ < 0) {
          held_ = event->fd;
        } else {
          answer(event->fd);
        }
      }
    }
    if (held_ < 0)
      return std::nullopt;
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(held_), error);
  }

  // Lets the held open go on.
  void let_go() {
    if (held_ >= 0)
      answer(std::exchange(held_, -1));
  }

 private:
  void answer(int event_fd) const {
    const fanotify_response response{event_fd, FAN_ALLOW};
    // A process that was killed meanwhile needs no answer.
    [[maybe_unused]] ssize_t written = ::write(fd_, &response, sizeof response);
    ::close(event_fd);
  }

  int fd_;
  int held_ = -1;
  std::string error_;
};

TEST_F(StartupProgram, AFirstStartKilledWhileWritingLeavesNoFileAndTheNextStartRuns) {
  std::filesystem::create_directories(config_file().parent_path());
  std::optional<std::filesystem::path> opened;
  {
    OpenStop stop(config_file().parent_path());
    if (!stop.error().empty())
      GTEST_SKIP() << "cannot watch the folder's opens: " << stop.error();
    testing::RunningProgram program(built_program("plomix-tray"), {"--headless"}, env());
    // The first file the start opens there is the one it writes the defaults into; it is killed
    // while that file is being made.
    opened = stop.wait_for_open_by(program.pid(), 20s);
    ASSERT_TRUE(opened.has_value()) << program.err_so_far();
    program.send_signal(SIGKILL);
    stop.let_go();
    auto result = program.wait(20s);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->signal, SIGKILL) << result->err;
  }
  EXPECT_FALSE(std::filesystem::exists(config_file())) << *opened;
  // What it left is a temporary file of the kind that later starts remove once it is old.
  const std::vector<std::string> left = names_beside_the_configuration();
  for (const std::string& name : left)
    EXPECT_TRUE(platform::is_temporary_file_name(name)) << name;

  expect_a_first_start_that_runs();

  // An hour later the next start removes it.
  for (const std::string& name : left) {
    std::filesystem::last_write_time(config_file().parent_path() / name,
                                     std::filesystem::file_time_type::clock::now() - 2h);
  }
  testing::RunningProgram later(built_program("plomix-tray"), {"--headless"}, env());
  EXPECT_TRUE(testing::wait_until(
      [&] { return names_beside_the_configuration() == std::vector<std::string>{"config.json"}; },
      20s))
      << later.err_so_far();
}

}  // namespace
}  // namespace plomix
