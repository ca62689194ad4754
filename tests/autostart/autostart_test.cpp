// The Linux start with sign-in: the XDG autostart entry on a temporary XDG_CONFIG_HOME, its Exec
// line as a desktop session reads it, and the failures of each direction.

#include "autostart/autostart.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "autostart/desktop_entry.hpp"
#include "platform/command_runner.hpp"
#include "support/stand_in.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace plomix::autostart {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Tests the Linux start at sign-in: an XDG autostart desktop entry under a temporary
// XDG_CONFIG_HOME, the quoting of its Exec value, how the entry's keys decide whether the desktop
// starts it, and the error text of each failing step. The fixture gives each test a fresh
// temporary home whose config folder is XDG_CONFIG_HOME, so is_enabled and set_enabled act only
// there. state and outcome flatten results to "on", "off", "ok" or the error text, so one
// comparison checks both success and message. One test validates the written entry with
// desktop-file-validate and starts it through gio, as a desktop session would.
const char kUnsupported[] = "Путь к приложению содержит неподдерживаемые символы";

// Gives set_enabled a fixed path, so the entry names that path instead of the running executable.
ExecutableLookup executable_at(std::string path) {
  return [path] { return Result<std::string>(path); };
}

class AutostartEntryTest : public ::testing::Test {
 protected:
  fs::path config() const { return home_ / "config"; }
  fs::path folder() const { return config() / "autostart"; }
  fs::path entry() const { return folder() / "Plomix.tray.desktop"; }

  std::string state() const {
    auto on = is_enabled();
    return on ? (*on ? "on" : "off") : on.error();
  }
  static std::string outcome(const Status& status) { return status ? "ok" : status.error(); }

  TempDir home_;
  // config() reads home_, and members are initialised in declaration order, so this member must
  // stay declared after home_.
  ScopedEnv config_home_{"XDG_CONFIG_HOME", config().c_str()};
};

TEST_F(AutostartEntryTest, ExecQuotesThePathForBothUnescapingSteps) {
  struct Case {
    std::string path;
    std::string exec;  // as written in the file
  };
  const Case cases[] = {
      {"/usr/bin/plomix-tray", R"("/usr/bin/plomix-tray")"},
      {"/opt/Plomix Tray/plomix-tray", R"("/opt/Plomix Tray/plomix-tray")"},
      {"/home/Иван/it's/plomix-tray", R"("/home/Иван/it's/plomix-tray")"},
      {"/a \"quoted\"/b", R"("/a \\"quoted\\"/b")"},
      {"/a/$HOME/`id`/b", R"("/a/\\$HOME/\\`id\\`/b")"},
      {"/a\\b", R"("/a\\\\b")"},
      {"/100%/b %f", R"("/100%%/b %%f")"},
      {"/a\nb\tc\rd", R"("/a\nb\tc\rd")"},
      {"/a;b&c|d<e>f*g?h#i(j)~k", R"("/a;b&c|d<e>f*g?h#i(j)~k")"},
  };
  for (const Case& c : cases) {
    auto exec = exec_value(c.path);
    ASSERT_TRUE(exec) << c.path;
    EXPECT_EQ(*exec, c.exec) << c.path;
  }
  // Refused: a lone 0xff byte, the control bytes 0x01 and 0x7f, and an embedded NUL, whose string
  // is built with length 4 so the NUL is kept.
  for (const std::string& bad :
       std::vector<std::string>{"/a/\xff/b", "/a/\x01/b", "/a/\x7f", std::string("/a\0b", 4)}) {
    auto exec = exec_value(bad);
    ASSERT_FALSE(exec);
    EXPECT_EQ(exec.error(), kUnsupported);
  }
}

TEST_F(AutostartEntryTest, SwitchingCreatesAndRemovesTheEntry) {
  // The config folder starts empty, so the state reads off.
  EXPECT_EQ(state(), "off");
  const std::string program = "/opt/Plomix Tray/it's \"here\"/plomix-tray";
  ASSERT_EQ(outcome(set_enabled(true, executable_at(program))), "ok");
  EXPECT_EQ(state(), "on");
  EXPECT_EQ(read_file(entry()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Plomix.tray\n"
            "Comment=Печать и электронная подпись\n"
            "Exec=\"/opt/Plomix Tray/it's \\\\\"here\\\\\"/plomix-tray\"\n"
            "Terminal=false\n");
  // Nothing but the entry is left in the folder (no temporary file).
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);

  // On again replaces the entry with the current path.
  ASSERT_EQ(outcome(set_enabled(true, executable_at("/usr/bin/plomix-tray"))), "ok");
  // Enabling again rewrites the entry with the new path rather than keeping the old one.
  EXPECT_NE(read_file(entry()).find("\nExec=\"/usr/bin/plomix-tray\"\n"), std::string::npos);

  // Disabling deletes the file, and disabling again when there is no file still succeeds.
  ASSERT_EQ(outcome(set_enabled(false)), "ok");
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(state(), "off");
  // Off when already off changes nothing and succeeds.
  EXPECT_EQ(outcome(set_enabled(false)), "ok");
}

TEST_F(AutostartEntryTest, TheEntryOfTheRunningExecutable) {
  ASSERT_EQ(outcome(set_enabled(true)), "ok");
  // Without a lookup, set_enabled uses the running executable; /proc/self/exe gives the path of
  // this test binary for comparison.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  EXPECT_NE(read_file(entry()).find("\nExec=\"" + self + "\"\n"), std::string::npos);
}

TEST_F(AutostartEntryTest, AnEntryWrittenByHandCountsAsOn) {
  // Any file at the entry path reads as on unless it switches itself off, and disabling deletes it
  // even though another program wrote it.
  write_file(entry(), "[Desktop Entry]\nType=Application\nName=x\nExec=x\n");
  EXPECT_EQ(state(), "on");
  ASSERT_EQ(outcome(set_enabled(false)), "ok");
  EXPECT_EQ(state(), "off");
}

// Only keys in a [Desktop Entry] group count, and key names are matched exactly. Values are
// exactly true, false, 1 or 0, with blanks trimmed. The last line of a key wins, and an invalid
// later value leaves the key unset. Hidden set to true or 1, or X-GNOME-Autostart-enabled set to
// false or 0, turns the entry off; no value means it starts. For example, "Hidden=true" followed
// by "Hidden=yes" leaves Hidden unset, so the entry starts.
TEST(DesktopEntryReading, OnlyTheMainGroupsOwnSwitchesTurnTheEntryOff) {
  const std::string written = *desktop_entry("/usr/bin/plomix-tray");
  struct Case {
    const char* name;
    std::string text;
    bool starts;
  };
  const Case cases[] = {
      {"the entry as written", written, true},
      {"an empty file", "", true},
      {"hidden", written + "Hidden=true\n", false},
      {"not hidden", written + "Hidden=false\n", true},
      {"switched off by the GNOME key", written + "X-GNOME-Autostart-enabled=false\n", false},
      {"switched on by the GNOME key", written + "X-GNOME-Autostart-enabled=true\n", true},
      {"both keys, one switches off", written + "Hidden=false\nX-GNOME-Autostart-enabled=false\n",
       false},
      {"spaces around the equals sign", written + "Hidden = true\n", false},
      {"indented, trailing blanks, CRLF", "[Desktop Entry]\r\n  Hidden=true \t\r\n", false},
      {"no line feed at the end", written + "Hidden=true", false},
      {"hidden as a number", written + "Hidden=1\n", false},
      {"not hidden as a number", written + "Hidden=0\n", true},
      {"switched off as a number", written + "X-GNOME-Autostart-enabled=0\n", false},
      {"switched on as a number", written + "X-GNOME-Autostart-enabled=1\n", true},
      {"a number with blanks after it", written + "Hidden=1 \t\n", false},
      {"a number with a tab after it", written + "X-GNOME-Autostart-enabled=0\t\n", false},
      {"a number with blanks before it", written + "Hidden= \t1\n", false},
      {"a number replaces a word", written + "Hidden=true\nHidden=0\n", true},
      {"a boolean is lower case", written + "Hidden=True\n", true},
      {"a boolean is not upper case", written + "X-GNOME-Autostart-enabled=FALSE\n", true},
      {"a boolean is not yes or no", written + "X-GNOME-Autostart-enabled=no\n", true},
      {"a boolean is not a longer number", written + "Hidden=01\n", true},
      {"a boolean is not an abbreviation", written + "Hidden=t\n", true},
      {"a boolean is the whole value", written + "Hidden=true false\n", true},
      {"keys are case-sensitive", written + "hidden=true\n", true},
      {"a localised key is another key", written + "Hidden[ru]=true\n", true},
      {"a key without a value", written + "Hidden\n", true},
      {"a comment", written + "# Hidden=true\n", true},
      {"a later line replaces an earlier one", written + "Hidden=true\nHidden=false\n", true},
      {"the last line counts", written + "Hidden=false\nHidden=true\n", false},
      {"a later bad value leaves no value", written + "Hidden=true\nHidden=yes\n", true},
      {"before any group", "Hidden=true\n" + written, true},
      {"another group", written + "[Desktop Action stop]\nHidden=true\n", true},
      {"a group whose name only starts the same", written + "[Desktop Entry x]\nHidden=true\n",
       true},
      {"the main group again",
       written + "[Desktop Action a]\nName=a\n[Desktop Entry]\nHidden=true\n", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(starts_at_sign_in(c.text), c.starts) << c.name;
}

// The desktops' startup settings switch the entry off by adding a key to the user's own file.
TEST_F(AutostartEntryTest, AnEntrySwitchedOffByTheDesktopReadsOffAndTickingWritesItAgain) {
  // After a switch-off key is appended the file still exists yet reads off; enabling again writes
  // the file exactly as first written, without the key.
  for (const char* key : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    SCOPED_TRACE(key);
    const std::string program = "/usr/bin/plomix-tray";
    ASSERT_EQ(outcome(set_enabled(true, executable_at(program))), "ok");
    const std::string written = read_file(entry());
    write_file(entry(), written + key + "\n");
    EXPECT_EQ(state(), "off");

    ASSERT_EQ(outcome(set_enabled(true, executable_at(program))), "ok");
    EXPECT_EQ(read_file(entry()), written);
    EXPECT_EQ(state(), "on");
  }
}

TEST_F(AutostartEntryTest, FailuresOfEachStep) {
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& config);
    bool root_reads_anyway;
    std::string read, on, off;
  };
  // The "(os error N)" tail is the errno text and number that the failures below report.
  const std::string loop = "Too many levels of symbolic links (os error 40)";
  const Case cases[] = {
      {"an unreadable autostart folder",
       [](const fs::path& config) {
         fs::create_directories(config / "autostart");
         write_file(config / "autostart" / "Plomix.tray.desktop", "[Desktop Entry]\n");
         // With no permissions on the folder, reading the entry fails with EACCES; root ignores
         // the permissions, so this case is marked to be skipped as root.
         fs::permissions(config / "autostart", fs::perms::none);
       },
       true, "Не удалось проверить автозапуск Windows: Permission denied (os error 13)",
       "Не удалось включить автозапуск Windows: Permission denied (os error 13)",
       "Не удалось проверить автозапуск Windows: Permission denied (os error 13)"},
      {"an autostart folder that is a loop of links",
       [](const fs::path& config) {
         fs::create_directories(config);
         // The relative link "autostart" points at itself, so resolving the folder fails with
         // ELOOP.
         fs::create_symlink("autostart", config / "autostart");
       },
       false, "Не удалось проверить автозапуск Windows: " + loop,
       "Не удалось включить автозапуск Windows: " + loop,
       "Не удалось проверить автозапуск Windows: " + loop},
      {"a folder where the entry should be",
       [](const fs::path& config) {
         // A directory at the entry path makes the read fail with EISDIR and makes enabling fail
         // when the temporary file is put in place, while disabling still reports ok.
         fs::create_directories(config / "autostart" / "Plomix.tray.desktop");
       },
       false, "Не удалось проверить автозапуск Windows: Is a directory (os error 21)",
       "Не удалось включить автозапуск Windows: failed to persist temporary file: Is a directory "
       "(os error 21)",
       "ok"},
      {"a file where the autostart folder should be",
       [](const fs::path& config) { write_file(config / "autostart", "not a folder"); }, false,
       "off", "Не удалось включить автозапуск Windows: Not a directory (os error 20)", "ok"},
  };
  // In the last case a plain file named autostart reads as off, yet enabling fails with ENOTDIR
  // because the folder cannot be made.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is printed and skipped with continue, since GTEST_SKIP would end the whole test and
    // drop the cases that follow.
    if (c.root_reads_anyway && geteuid() == 0) {
      std::cout << "skipped as root, who may read any folder: " << c.name << "\n";
      continue;
    }
    TempDir home;
    // Each case gets its own home and overrides the fixture's XDG_CONFIG_HOME for this iteration
    // only.
    ScopedEnv config_home("XDG_CONFIG_HOME", (home.path() / "config").c_str());
    c.prepare(home.path() / "config");
    auto on = is_enabled();
    EXPECT_EQ(on ? (*on ? "on" : "off") : on.error(), c.read);
    EXPECT_EQ(outcome(set_enabled(true, executable_at("/usr/bin/plomix-tray"))), c.on);
    EXPECT_EQ(outcome(set_enabled(false)), c.off);
  }
}

TEST_F(AutostartEntryTest, APathTheEntryCannotCarryIsRefusedBeforeAnythingIsWritten) {
  for (const char* path : {"/home/\xC8\xE2\xE0\xED/plomix-tray", "/opt/\x1b/plomix-tray"}) {
    EXPECT_EQ(outcome(set_enabled(true, executable_at(path))), kUnsupported);
    // The path is checked before anything is written, so not even the config folder exists
    // afterwards.
    EXPECT_FALSE(fs::exists(config()));
  }
  Status missing = set_enabled(
      true, [] { return Result<std::string>(fail("Не удалось найти файл приложения: gone")); });
  EXPECT_EQ(outcome(missing), "Не удалось найти файл приложения: gone");
  EXPECT_FALSE(fs::exists(config()));
}

// What a desktop session does at sign-in: GLib's own reader parses the entry and starts its
// Exec line. The program sits in a folder whose name needs every kind of quoting. (Not "%": GLib
// looks for the program before it turns "%%" back into "%", so it cannot load such an entry.)
TEST_F(AutostartEntryTest, ADesktopSessionStartsTheProgramFromTheEntry) {
  // The folder name holds a space, $, a backtick, double quotes, an apostrophe, a backslash and
  // ;&|, so every quoting rule of the Exec value is exercised.
  const fs::path odd = home_ / "Plomix Tray $HOME `x` \"q\" it's \\ ;&|";
  fs::create_directories(odd);
  // The stand-in writes its note aside and moves it into place, so the note is whole once seen.
  const fs::path marker = home_ / "started";
  const std::string part = marker.string() + ".part";
  // The script writes its $0 and $# to a side file and then renames it onto the marker within the
  // same folder, so the marker appears only when complete. The expected "program|0" means the
  // program was started by its full path with no arguments.
  std::string program =
      testing::write_script(odd, "plomix tray",
                            "printf '%s|%s' \"$0\" \"$#\" > '" + part + "' && mv '" + part + "' '" +
                                marker.string() + "'");
  ASSERT_EQ(outcome(set_enabled(true, executable_at(program))), "ok");

  auto& runner = platform::system_command_runner();
  // desktop-file-validate must accept the entry; on failure its output is shown.
  auto validated = runner.run({"/usr/bin/desktop-file-validate", {entry().string()}, {}});
  ASSERT_TRUE(validated) << validated.error();
  EXPECT_TRUE(validated->success()) << validated->standard_output << validated->standard_error;

  // gio in a session of its own, as a desktop session starts it: the runner ends whatever its
  // child leaves in its process group, and so it would end the started program too.
  auto launched =
      runner.run({"/usr/bin/setsid", {"--wait", "/usr/bin/gio", "launch", entry().string()}, {}});
  ASSERT_TRUE(launched) << launched.error();
  ASSERT_TRUE(launched->success()) << launched->standard_error;
  // gio returns once the program is started; the program writes its note when it gets to run.
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(marker); }, std::chrono::seconds(60)));
  EXPECT_EQ(read_file(marker), program + "|0");
}

}  // namespace
}  // namespace plomix::autostart
