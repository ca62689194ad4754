// The Windows start with sign-in: which reg.exe and schtasks.exe command lines run, in which
// order, and what each outcome reads as, on a stand-in computer that answers like the tools.

#include "autostart/windows.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace plomix::autostart::windows {
namespace {

// Tests the Windows start at sign-in through the command lines passed to a CommandRunner. The
// state is read with reg.exe query on the Run value and, when that value is absent, with
// schtasks.exe /Query on an older scheduled task. Turning it on adds the value and deletes any
// task; turning it off deletes whichever of the two exists. StandInWindows keeps one flag for each
// of the two, logs every command line, and can make a program or subcommand unstartable or
// refusing, so each case checks the outcome text, the exact command sequence and the flags
// afterwards.
const std::string kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string kExe = "C:\\Program Files\\Plomix\\plomix-tray.exe";

// A computer with a Run value and a scheduled task, changed by the tools' command lines as the
// real tools would change them. Every command line is recorded, joined with " | ".
class StandInWindows final : public platform::CommandRunner {
 public:
  // Set when the Run value or the scheduled task exists; each query exits 0 only while its flag is
  // set.
  bool value = false;
  bool task = false;
  // Matched against the program alone or against the program followed by its first argument.
  std::set<std::string> unstartable;  // "reg.exe", or "reg.exe add" for one subcommand
  std::string refusing;               // a "tool subcommand" that exits with 1 and `refusal`
  std::string refusal;
  std::vector<std::string> ran;

  // The line is recorded before any failure is chosen, so a command that cannot start still counts
  // as run. Unstartable is checked before refusing, and both before the simulated behaviour.
  Result<platform::CommandOutput> run(const platform::Command& command) override {
    std::string line = command.program;
    for (const auto& argument : command.arguments)
      line += " | " + argument;
    ran.push_back(line);
    // arguments.at(0) throws for a command with no arguments.
    std::string verb = command.program + " " + command.arguments.at(0);
    if (unstartable.count(command.program) != 0 || unstartable.count(verb) != 0)
      return fail("The system cannot find the file specified. (os error 2)");
    if (verb == refusing)
      return platform::CommandOutput{1, 0, "", refusal};
    auto exit = [](bool ok) { return platform::CommandOutput{ok ? 0 : 1, 0, "", ""}; };
    if (verb == "reg.exe query")
      return exit(value);
    if (verb == "reg.exe add")
      return value = true, exit(true);
    if (verb == "reg.exe delete")
      return exit(std::exchange(value, false));
    if (verb == "schtasks.exe /Query")
      return exit(task);
    if (verb == "schtasks.exe /Delete")
      return exit(std::exchange(task, false));
    // Any other command fails, so an unexpected call shows up in the outcome.
    return fail("unexpected command " + line);
  }
};

const std::string kQueryValue = "reg.exe | query | " + kRunKey + " | /v | Plomix.tray";
const std::string kAddValue =
    "reg.exe | add | " + kRunKey + " | /v | Plomix.tray | /t | REG_SZ | /d | \"" + kExe + "\" | /f";
const std::string kDeleteValue = "reg.exe | delete | " + kRunKey + " | /v | Plomix.tray | /f";
const std::string kQueryTask = "schtasks.exe | /Query | /TN | Plomix.tray";
const std::string kDeleteTask = "schtasks.exe | /Delete | /TN | Plomix.tray | /F";

enum class Action { Read, On, Off };

ExecutableLookup executable_at(std::string path) {
  return [path] { return Result<std::string>(path); };
}

// Reading gives "on", "off" or the error text; switching gives "ok" or the error text. The default
// lookup returns kExe.
std::string outcome_of(StandInWindows& computer, Action action,
                       const ExecutableLookup& executable = executable_at(kExe)) {
  if (action == Action::Read) {
    auto state = is_enabled(computer);
    return state ? (*state ? "on" : "off") : state.error();
  }
  Status changed = set_enabled(computer, action == Action::On, executable);
  return changed ? "ok" : changed.error();
}

// A read stops after the value query when the value exists. On never queries the value: it adds
// it, then queries the task and deletes it only if present. Off queries and deletes each item in
// turn. For example, with the value set and no task, off runs the value query, the value delete
// and the task query, and returns ok.
TEST(WindowsAutostart, StateRuleAndBothDirections) {
  struct Case {
    const char* name;
    bool value, task;
    Action action;
    std::vector<std::string> commands;
    std::string outcome;
    bool value_after, task_after;
  };
  const Case cases[] = {
      {"nothing reads off",
       false,
       false,
       Action::Read,
       {kQueryValue, kQueryTask},
       "off",
       false,
       false},
      {"the value reads on without asking for the task",
       true,
       true,
       Action::Read,
       {kQueryValue},
       "on",
       true,
       true},
      {"only the former task reads on",
       false,
       true,
       Action::Read,
       {kQueryValue, kQueryTask},
       "on",
       false,
       true},
      {"off with only the task deletes it and runs no reg delete",
       false,
       true,
       Action::Off,
       {kQueryValue, kQueryTask, kDeleteTask},
       "ok",
       false,
       false},
      {"on with only the task writes the value and deletes the task",
       false,
       true,
       Action::On,
       {kAddValue, kQueryTask, kDeleteTask},
       "ok",
       true,
       false},
      {"on again overwrites the value",
       true,
       false,
       Action::On,
       {kAddValue, kQueryTask},
       "ok",
       true,
       false},
      {"off with neither runs only the two queries",
       false,
       false,
       Action::Off,
       {kQueryValue, kQueryTask},
       "ok",
       false,
       false},
      {"off deletes the value",
       true,
       false,
       Action::Off,
       {kQueryValue, kDeleteValue, kQueryTask},
       "ok",
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInWindows computer;
    computer.value = c.value;
    computer.task = c.task;
    EXPECT_EQ(outcome_of(computer, c.action), c.outcome);
    EXPECT_EQ(computer.ran, c.commands);
    EXPECT_EQ(computer.value, c.value_after);
    EXPECT_EQ(computer.task, c.task_after);
  }
}

// Each message is a context prefix plus the tool's standard error, with surrounding blanks, CR, LF
// and tab trimmed and invalid UTF-8 replaced. The command count shows where the work stopped.
// Earlier steps are not undone, so the value stays written when removing the task fails.
TEST(WindowsAutostart, FailuresAreOneLineAndLeaveWhatWasDone) {
  const std::string kNotFound = "The system cannot find the file specified. (os error 2)";
  struct Case {
    const char* name;
    Action action;
    bool task;
    std::string unstartable, refusing, refusal;
    std::string outcome;
    std::size_t commands;
    bool value_after;
  };
  const Case cases[] = {
      {"reg.exe missing on a read", Action::Read, false, "reg.exe", "", "",
       "Не удалось проверить автозапуск Windows: " + kNotFound, 1, false},
      {"schtasks.exe missing on a read", Action::Read, false, "schtasks.exe", "", "",
       "Не удалось проверить задачу автозапуска: " + kNotFound, 2, false},
      {"reg add not startable", Action::On, false, "reg.exe", "", "",
       "Не удалось настроить автозапуск Windows: " + kNotFound, 1, false},
      {"reg add refused: standard error decoded and trimmed", Action::On, false, "", "reg.exe add",
       " \r\nОШИБКА: Отказано в доступе.\r\n\t",
       "Не удалось включить автозапуск Windows: ОШИБКА: Отказано в доступе.", 1, false},
      {"an empty standard error still ends with a colon and a space", Action::On, false, "",
       "reg.exe add", "", "Не удалось включить автозапуск Windows: ", 1, false},
      {"invalid UTF-8 in standard error is replaced", Action::On, false, "", "reg.exe add",
       "bad \xff byte", "Не удалось включить автозапуск Windows: bad \xEF\xBF\xBD byte", 1, false},
      {"the value stays written when the task cannot be deleted", Action::On, true, "",
       "schtasks.exe /Delete", "ERROR: Access is denied.\r\n",
       "Не удалось удалить прежнюю задачу автозапуска: ERROR: Access is denied.", 3, true},
      {"the task delete not startable", Action::On, true, "schtasks.exe /Delete", "", "",
       "Не удалось удалить прежнюю задачу автозапуска: " + kNotFound, 3, true},
      {"the task check fails after the value is written", Action::On, false, "schtasks.exe", "", "",
       "Не удалось проверить задачу автозапуска: " + kNotFound, 2, true},
      {"reg delete refused", Action::Off, false, "", "reg.exe delete", "Access is denied.",
       "Не удалось отключить автозапуск Windows: Access is denied.", 2, true},
      {"reg delete not startable", Action::Off, false, "reg.exe delete", "", "",
       "Не удалось отключить автозапуск Windows: " + kNotFound, 2, true},
      {"the first query of off not startable", Action::Off, false, "reg.exe", "", "",
       "Не удалось проверить автозапуск Windows: " + kNotFound, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInWindows computer;
    // Only off cases start with the value written, giving off something to delete; in on cases
    // value_after shows whether the add ran.
    computer.value = c.action == Action::Off;
    computer.task = c.task;
    if (!c.unstartable.empty())
      computer.unstartable.insert(c.unstartable);
    computer.refusing = c.refusing;
    computer.refusal = c.refusal;
    EXPECT_EQ(outcome_of(computer, c.action), c.outcome);
    EXPECT_EQ(computer.ran.size(), c.commands) << ::testing::PrintToString(computer.ran);
    EXPECT_EQ(computer.value, c.value_after);
  }
}

// A bad path and a failing lookup both end the switch before any command runs.
TEST(WindowsAutostart, TheExecutableIsCheckedBeforeAnyCommandRuns) {
  struct Case {
    ExecutableLookup executable;
    std::string outcome;
  };
  const Case cases[] = {
      {executable_at("C:\\Users\\\xC8\xE2\xE0\xED\\plomix-tray.exe"),
       "Путь к приложению содержит неподдерживаемые символы"},
      {[] { return Result<std::string>(fail("Не удалось найти файл приложения: Access denied")); },
       "Не удалось найти файл приложения: Access denied"},
  };
  for (const Case& c : cases) {
    StandInWindows computer;
    EXPECT_EQ(outcome_of(computer, Action::On, c.executable), c.outcome);
    EXPECT_TRUE(computer.ran.empty());
  }
  // A valid path outside ASCII is written as it is, in quotes.
  StandInWindows computer;
  const std::string cyrillic = "C:\\Users\\Иван\\Plomix Tray\\plomix-tray.exe";
  EXPECT_EQ(outcome_of(computer, Action::On, executable_at(cyrillic)), "ok");
  // The path goes in as it is, inside quotes, as the data of the add command.
  EXPECT_NE(computer.ran.at(0).find("| /d | \"" + cyrillic + "\" | /f"), std::string::npos);
}

TEST(WindowsAutostart, EnsureSuccessLooksOnlyAtTheStatus) {
  // Exit code 0 is success even when standard error is not empty.
  EXPECT_TRUE(ensure_success({0, 0, "", "warning on stderr"}, "context"));
  // With no exit code, the failure is the context plus ": " plus standard error.
  Status signalled = ensure_success({std::nullopt, 9, "", "killed"}, "context");
  ASSERT_FALSE(signalled);
  EXPECT_EQ(signalled.error(), "context: killed");
}

}  // namespace
}  // namespace plomix::autostart::windows
