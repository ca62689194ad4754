// The support report: each line from its facts, and the facts gathered from the real print
// system, a scheduler of our own that is stopped halfway, and the diagnostics journal.

#include "support_report/support_report.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/diagnostics.hpp"
#include "platform/print_system.hpp"
#include "printing/printing.hpp"
#include "support/temp_dir.hpp"

namespace plomix::support_report {
namespace {

using local_server::ServerStatus;
using platform::CommandOutput;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Splits on '\n' and always keeps the last piece, even when it is empty: "a\nb" gives {"a","b"}
// and "a\n" gives {"a",""}. A line count therefore tells whether the report ends with a newline;
// the nine lines expected below mean it does not.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    // On the last pass, end is npos and end - start wraps to a huge count, which substr clamps, so
    // the last piece runs to the end of the text.
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos)
      return lines;
    start = end + 1;
  }
}

// The baseline every case starts from: server bound to 17777 with no error, two printers, lpstat
// exiting 0 with the running answer, and two journal entries. Each case below changes one of these
// and checks the one line it feeds.
Facts running_facts() {
  Facts facts;
  // As the cases below read it, the first value is the server's error text and the second its
  // bound port.
  facts.server = ServerStatus{std::nullopt, 17777};
  facts.printers = std::vector<std::string>{"Zebra ZD421", "plomix-inst/label"};
  facts.scheduler = CommandOutput{0, 0, "scheduler is running\n", ""};
  facts.recent_errors = {"1767000000 Локальный API: первая", "1767000001 Автозапуск: вторая"};
  return facts;
}

// Seven fixed lines and then one line per journal entry. The text has no trailing newline. The
// version and OS lines are not set through running_facts.
TEST(SupportReport, TheEightLinesInOrder) {
  EXPECT_EQ(build(running_facts()),
            "Plomix.tray 0.0.5\n"
            "ОС: linux x86_64\n"
            "Локальный API: 127.0.0.1:17777: доступен\n"
            "Принтеры (2): Zebra ZD421, plomix-inst/label\n"
            "Печать PDF: CUPS\n"
            "CUPS: RUNNING; lpstat exit=exit code: 0\n"
            "Последние ошибки:\n"
            "1767000000 Локальный API: первая\n"
            "1767000001 Автозапуск: вторая");
}

// Every case must leave the report at exactly nine lines; only the line at the case's index may
// change.
TEST(SupportReport, EachFactGivesItsLine) {
  const std::string busy =
      "Порт 17777 занят. Приложение: nginx (PID 42). Укажите другой порт в "
      "Plomix Tray и Plomix.";
  struct Case {
    const char* name;
    // A plain function pointer, so each lambda must be captureless; this is why the busy text
    // comes in as an argument instead of being captured.
    void (*change)(Facts& facts, const std::string& busy);
    std::size_t line;
    std::string text;
  };
  const Case cases[] = {
      {"a server with a port and an old error shows the port",
       [](Facts& f, const std::string& b) {
         // A port and an error together: the port wins and the error is not shown.
         f.server = ServerStatus{b, 8080};
       },
       2, "Локальный API: 127.0.0.1:8080: доступен"},
      {"a server that failed to bind shows its error",
       [](Facts& f, const std::string& b) {
         // With only an error, the error text follows the "Локальный API: " prefix word for word.
         f.server = ServerStatus{b, std::nullopt};
       },
       2, "Локальный API: " + busy},
      {"a server not started", [](Facts& f, const std::string&) { f.server = ServerStatus{}; }, 2,
       "Локальный API: не запущен"},
      {"one printer",
       [](Facts& f, const std::string&) { f.printers = std::vector<std::string>{"A"}; }, 3,
       "Принтеры (1): A"},
      {"no printer", [](Facts& f, const std::string&) { f.printers = std::vector<std::string>{}; },
       3, "Принтеры: список пуст. Проверьте установку принтера и службу печати."},
      {"the printer list failed",
       [](Facts& f, const std::string&) {
         // A failed enumeration shows its error after its own prefix, not the empty-list hint.
         f.printers = fail("printer enumeration failed: Bad file descriptor");
       },
       3, "Ошибка получения принтеров: printer enumeration failed: Bad file descriptor"},
      {"the scheduler stopped",
       [](Facts& f, const std::string&) {
         // The "not running" answer gives STOPPED even though lpstat exited with 0.
         f.scheduler = CommandOutput{0, 0, "scheduler is not running\n", ""};
       },
       5, "CUPS: STOPPED; lpstat exit=exit code: 0"},
      {"an answer lpstat never gives",
       [](Facts& f, const std::string&) {
         // This text only begins like the running answer and comes with exit 1; it must give
         // UNKNOWN, so the running answer is not matched by its prefix.
         f.scheduler = CommandOutput{1, 0, "scheduler is running, sort of\n", "x"};
       },
       5, "CUPS: UNKNOWN; lpstat exit=exit code: 1"},
      {"no answer at all",
       [](Facts& f, const std::string&) {
         // Empty output is neither answer, so it gives UNKNOWN.
         f.scheduler = CommandOutput{0, 0, "", ""};
       },
       5, "CUPS: UNKNOWN; lpstat exit=exit code: 0"},
      {"lpstat ended by a signal",
       [](Facts& f, const std::string&) {
         // No exit code but a signal: the exit part reads "signal: 9" instead of an exit code.
         f.scheduler = CommandOutput{std::nullopt, 9, "", ""};
       },
       5, "CUPS: UNKNOWN; lpstat exit=signal: 9"},
      {"an exit code with its highest bit set",
       [](Facts& f, const std::string&) {
         // The cast wraps this value to a negative int. The report still prints it as lowercase
         // hex, not as a negative decimal.
         f.scheduler = CommandOutput{static_cast<int>(0xC0000005U), 0, "", ""};
       },
       5, "CUPS: UNKNOWN; lpstat exit=exit code: 0xc0000005"},
      {"lpstat could not be started",
       [](Facts& f, const std::string&) { f.scheduler = fail("No such file or directory"); }, 5,
       "CUPS: No such file or directory"},
  };
  // Each case starts again from running_facts, so no change carries into the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Facts facts = running_facts();
    c.change(facts, busy);
    auto lines = lines_of(build(facts));
    // ASSERT ends the whole test on a wrong line count, so lines[c.line] is never read out of
    // range.
    ASSERT_EQ(lines.size(), 9U);
    EXPECT_EQ(lines[c.line], c.text);
  }
}

// build keeps every journal entry; only newest_first, tested below, cuts the list down.
TEST(SupportReport, TheJournalSectionHoldsEveryLine) {
  Facts facts = running_facts();
  facts.recent_errors.clear();
  std::string empty = build(facts);
  // With no entries, the text after the last newline is the heading itself, so nothing follows it.
  EXPECT_EQ(empty.substr(empty.rfind('\n') + 1), "Последние ошибки:");

  for (int i = 0; i < 100; ++i)
    facts.recent_errors.push_back("17670000" + std::to_string(10 + i) +
                                  " Источник: " + std::to_string(i));
  auto lines = lines_of(build(facts));
  // 7 fixed lines plus 100 entries gives 107 lines.
  ASSERT_EQ(lines.size(), 107U);
  EXPECT_EQ(lines[6], "Последние ошибки:");
  // The entries come after the heading in the order they were given, with none dropped or
  // reordered.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 7, lines.end()), facts.recent_errors);
}

TEST(SupportReport, ThePageShowsTheNewestFifteenNewestFirst) {
  std::vector<std::string> journal;
  // An empty journal gives an empty list.
  EXPECT_TRUE(newest_first(journal).empty());
  for (int i = 1; i <= 100; ++i)
    journal.push_back("line " + std::to_string(i));
  auto shown = newest_first(journal);
  ASSERT_EQ(shown.size(), 15U);
  EXPECT_EQ(shown.front(), "line 100");
  EXPECT_EQ(shown.back(), "line 86");
  journal.resize(3);
  // With fewer than 15 lines, it keeps all of them and only reverses them.
  EXPECT_EQ(newest_first(journal), (std::vector<std::string>{"line 3", "line 2", "line 1"}));
}

// A CUPS scheduler of this test alone, listening on a socket in its own folder, so that
// stopping it disturbs no other test.
class PrivateScheduler {
 public:
  // Every path the daemon writes to lies under the temp folder, and it listens only on a socket
  // file there. It is started with -f, so the spawned pid is the daemon itself, which is what
  // stop() signals and reaps.
  PrivateScheduler() {
    const auto root = folder_.path();
    for (const char* sub : {"etc", "spool/tmp", "cache", "state", "log"})
      std::filesystem::create_directories(root / sub);
    const std::string r = root.string();
    // The user and group lines are added only when running as root. Otherwise the file has none
    // and the daemon runs as the current user.
    std::string run_as = geteuid() == 0 ? "User lp\nGroup lp\nSystemGroup root\n" : "";
    write_file(root / "etc/cups-files.conf",
               run_as + "ServerRoot " + r + "/etc\nRequestRoot " + r + "/spool\nTempDir " + r +
                   "/spool/tmp\nCacheDir " + r + "/cache\nStateDir " + r + "/state\nErrorLog " + r +
                   "/log/error_log\nAccessLog " + r + "/log/access_log\nPageLog " + r +
                   "/log/page_log\nPrintcap " + r +
                   "/printcap\nCreateSelfSignedCerts no\nFileDevice No\n");
    write_file(root / "etc/cupsd.conf", "Listen " + socket() +
                                            "\nBrowsing No\nBrowseLocalProtocols none\n"
                                            "WebInterface No\nDefaultAuthType None\n");
    std::vector<std::string> args = {"/usr/sbin/cupsd",     "-f", "-c",
                                     r + "/etc/cupsd.conf", "-s", r + "/etc/cups-files.conf"};
    // posix_spawn needs mutable, null-terminated char* arguments. They point into args, which must
    // outlive the call.
    std::vector<char*> argv;
    for (auto& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The daemon's stdout and stderr go to /dev/null, so its output stays out of the test log.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // posix_spawn returns an error number instead of setting errno. On failure pid_ becomes -1, so
    // started() is false and stop() does nothing.
    int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
      pid_ = -1;
  }
  // The destructor stops the daemon even when an assertion ends the test early.
  ~PrivateScheduler() { stop(); }
  PrivateScheduler(const PrivateScheduler&) = delete;
  PrivateScheduler& operator=(const PrivateScheduler&) = delete;

  std::string socket() const { return (folder_.path() / "cups.sock").string(); }
  // This means only that the process was spawned, not that the socket is ready; the test polls for
  // that.
  bool started() const { return pid_ > 0; }
  // SIGTERM, then a blocking waitpid, so the daemon has fully exited when this returns. Resetting
  // pid_ makes a second call, such as the destructor's, do nothing.
  void stop() {
    if (pid_ <= 0)
      return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  TempDir folder_;
  pid_t pid_ = -1;
};

std::string scheduler_line(const std::string& report) {
  // at() throws when the report is shorter, instead of reading past the end.
  return lines_of(report).at(5);
}

TEST(SupportReport, TheSchedulerRunningAndThenStopped) {
  PrivateScheduler scheduler;
  ASSERT_TRUE(scheduler.started());
  // lpstat run by make reaches this private daemon through CUPS_SERVER, not the system's
  // scheduler.
  ScopedEnv server("CUPS_SERVER", scheduler.socket().c_str());
  std::string line;
  // Up to 250 × 20 ms, about 5 s, while the daemon comes up. Until its socket answers, the line
  // reads STOPPED, so any other line ends the wait.
  for (int i = 0; i < 250; ++i) {
    line = scheduler_line(make(ServerStatus{}).text);
    if (line != "CUPS: STOPPED; lpstat exit=exit code: 0")
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(line, "CUPS: RUNNING; lpstat exit=exit code: 0");

  // stop() has already reaped the daemon, so the very next report must read STOPPED without
  // polling.
  scheduler.stop();
  Report stopped = make(ServerStatus{});
  EXPECT_EQ(scheduler_line(stopped.text), "CUPS: STOPPED; lpstat exit=exit code: 0");
  // The printers line tells the same story as the list the page gets.
  EXPECT_EQ(lines_of(stopped.text).at(3),
            stopped.printers
                ? "Принтеры: список пуст. Проверьте установку принтера и службу печати."
                : "Ошибка получения принтеров: " + stopped.printers.error());
}

// Needs the CUPS environment named in the skip message; the expected printers and the RUNNING line
// depend on it.
TEST(SupportReport, GatheredFromTheTestPrintersAndTheJournal) {
  if (std::getenv("PLOMIX_TEST_PRINTERS") == nullptr)
    GTEST_SKIP() << "needs the private CUPS of scripts/test-env";
  // The journal is cleared before recording, so only these two entries appear. It is cleared again
  // afterwards, so they do not reach other tests.
  diagnostics::detail::reset_for_tests();
  diagnostics::record("Автозапуск", "первая");
  diagnostics::record("Локальный API", "вторая");
  Report report = make(ServerStatus{std::nullopt, 40123});
  diagnostics::detail::reset_for_tests();

  auto expected = printing::list_printers();
  ASSERT_TRUE(expected) << expected.error();
  ASSERT_TRUE(report.printers) << report.printers.error();
  // The report lists the same printers that list_printers returns.
  EXPECT_EQ(*report.printers, *expected);
  auto lines = lines_of(report.text);
  ASSERT_EQ(lines.size(), 9U) << report.text;
  EXPECT_EQ(lines[2], "Локальный API: 127.0.0.1:40123: доступен");
  EXPECT_NE(lines[3].find("plomix-rec-1"), std::string::npos) << lines[3];
  EXPECT_EQ(lines[5], "CUPS: RUNNING; lpstat exit=exit code: 0");
  // Journal lines keep their recording order. Each has text before a space, so the test matches
  // from " Source: message" on.
  EXPECT_NE(lines[7].find(" Автозапуск: первая"), std::string::npos) << lines[7];
  EXPECT_NE(lines[8].find(" Локальный API: вторая"), std::string::npos) << lines[8];
}

TEST(SupportReport, AToolThatCannotStartBecomesTheLine) {
  // A runner that never starts anything; make passed this runner uses it for lpstat.
  struct Unstartable final : platform::CommandRunner {
    Result<CommandOutput> run(const platform::Command& command) override {
      EXPECT_EQ(command.program, "/usr/bin/lpstat");
      return fail("No such file or directory");
    }
  } runner;
  // A failure to start lpstat becomes the whole CUPS line as "CUPS: " plus the error text.
  EXPECT_EQ(scheduler_line(make(ServerStatus{}, runner).text), "CUPS: No such file or directory");
}

}  // namespace
}  // namespace plomix::support_report
