/*
 * Checks how a configuration is read from, written to and located on disk: loading a missing file
 * writes the defaults, saving writes a fixed text layout, and bad files fail with the reader's
 * message while the file stays unchanged. Each test works in its own temporary folder and compares
 * whole file texts byte for byte, so any change to key order, indentation or escaping breaks the
 * tests. Loading also moves the older per-section organisation lists into the top-level list. The
 * last tests cover failed saves, where the file path comes from, and how equality is defined.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "config/config.hpp"
#include "support/temp_dir.hpp"

namespace plomix {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The origin is built from the build-time domain macro, so the expected texts follow whatever
// domain the program is built with.
const std::string kOrigin = std::string("https://") + PLOMIX_SERVICE_DOMAIN;

// This is the exact text written on first start: two-space indentation, a fixed key order, null
// for an absent gateway id, and no newline after the closing brace. The sections hold neither a
// marking "enabled" flag nor an organisations list, so the older layout is never written.
std::string default_file_text() {
  return "{\n"
         "  \"auth_base\": \"" +
         kOrigin +
         "/auth/jwt/\",\n"
         "  \"local_port\": 17777,\n"
         "  \"organizations\": [],\n"
         "  \"marking\": {\n"
         "    \"api_base\": \"" +
         kOrigin +
         "/api/client/\",\n"
         "    \"interval_hours\": 8\n"
         "  },\n"
         "  \"documents\": {\n"
         "    \"enabled\": false,\n"
         "    \"api_base\": \"" +
         kOrigin +
         "/api/\",\n"
         "    \"interval_seconds\": 10\n"
         "  },\n"
         "  \"remote_print\": {\n"
         "    \"enabled\": false,\n"
         "    \"gateway_id\": null,\n"
         "    \"client_id\": 0,\n"
         "    \"user_id\": 0,\n"
         "    \"organization_id\": 0,\n"
         "    \"name\": \"\",\n"
         "    \"printers\": []\n"
         "  }\n"
         "}";
}

// The parent folders "missing" and "deeper" do not exist, so loading must create the whole chain
// before it writes the file.
TEST(ConfigFile, FirstStartWritesTheDefaultsInTheExactFormat) {
  TempDir dir;
  auto file = dir / "missing" / "deeper" / "config.json";
  // A missing file is not an error: loading writes the defaults and returns them.
  auto loaded = Config::load_from(file);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(*loaded, Config::defaults());
  EXPECT_EQ(read_file(file), default_file_text());
  // The text from to_file_text must match what was written to disk, so saving and first start
  // produce the same bytes.
  EXPECT_EQ(Config::defaults().to_file_text(), default_file_text());
}

TEST(ConfigFile, SaveWritesEveryFieldInOrderWithoutTheOlderLayout) {
  TempDir dir;
  auto file = dir / "config.json";
  Config config;
  config.local_port = 18000;
  // The first thumbprint holds a quote and a backslash to check JSON escaping. The second is
  // empty, which is allowed here because neither entry is flagged for refresh.
  config.organizations = {{7, "AB\"C\\", false, false}, {8, "", false, false}};
  config.remote_print.gateway_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Non-ASCII letters are written as they are, while the tab is escaped as \t, as the expected
  // text below shows.
  config.remote_print.name = "Склад \t1";
  // Duplicate printer names survive a save, and both appear in the file.
  config.remote_print.printers = {"Zebra", "Zebra"};
  ASSERT_TRUE(config.save_to(file).ok());

  std::string expected =
      "{\n"
      "  \"auth_base\": \"" +
      kOrigin +
      "/auth/jwt/\",\n"
      "  \"local_port\": 18000,\n"
      "  \"organizations\": [\n"
      "    {\n"
      "      \"id\": 7,\n"
      "      \"certificate_thumbprint\": \"AB\\\"C\\\\\",\n"
      "      \"refresh_crpt\": false,\n"
      "      \"refresh_suz\": false\n"
      "    },\n"
      "    {\n"
      "      \"id\": 8,\n"
      "      \"certificate_thumbprint\": \"\",\n"
      "      \"refresh_crpt\": false,\n"
      "      \"refresh_suz\": false\n"
      "    }\n"
      "  ],\n"
      "  \"marking\": {\n"
      "    \"api_base\": \"" +
      kOrigin +
      "/api/client/\",\n"
      "    \"interval_hours\": 8\n"
      "  },\n"
      "  \"documents\": {\n"
      "    \"enabled\": false,\n"
      "    \"api_base\": \"" +
      kOrigin +
      "/api/\",\n"
      "    \"interval_seconds\": 10\n"
      "  },\n"
      "  \"remote_print\": {\n"
      "    \"enabled\": false,\n"
      "    \"gateway_id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
      "    \"client_id\": 0,\n"
      "    \"user_id\": 0,\n"
      "    \"organization_id\": 0,\n"
      "    \"name\": \"Склад \\t1\",\n"
      "    \"printers\": [\n"
      "      \"Zebra\",\n"
      "      \"Zebra\"\n"
      "    ]\n"
      "  }\n"
      "}";
  // Nested arrays indent by two more spaces for each level, and an empty array is written as [] on
  // one line.
  EXPECT_EQ(read_file(file), expected);

  // A thumbprint that is not valid is kept as written: only flagged organisations are checked.
  auto again = Config::load_from(file);
  ASSERT_TRUE(again.ok()) << again.error();
  // The reload must give back an equal Config, so saving loses nothing, not even the unvalidated
  // thumbprint.
  EXPECT_EQ(*again, config);
}

// Every key is optional: a missing key takes its default value.
TEST(ConfigFile, EmptyObjectLoadsAsTheDefaults) {
  TempDir dir;
  write_file(dir / "config.json", "{}");
  auto loaded = Config::load_from(dir / "config.json");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(*loaded, Config::defaults());
  EXPECT_EQ(read_file(dir / "config.json"), "{}");  // loading never rewrites the file
}

// Only the start of the message is compared, because the trailing column or position detail is not
// fixed by the test.
struct InvalidFile {
  const char* name;
  std::string text;
  std::string message_start;
};

// A failing case is named by its name, not dumped as bytes.
void PrintTo(const InvalidFile& c, std::ostream* os) {
  *os << c.name;
}

class ConfigInvalidFile : public ::testing::TestWithParam<InvalidFile> {};

// A bad file must fail the load and be left byte for byte as it was. It is never replaced with the
// defaults.
TEST_P(ConfigInvalidFile, EndsStartUpWithTheReadersMessageAndKeepsTheFile) {
  TempDir dir;
  write_file(dir / "config.json", GetParam().text);
  auto loaded = Config::load_from(dir / "config.json");
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().substr(0, GetParam().message_start.size()), GetParam().message_start)
      << loaded.error();
  EXPECT_EQ(read_file(dir / "config.json"), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigInvalidFile,
    ::testing::Values(
        InvalidFile{"PortZero", R"({"local_port": 0})",
                    "Порт должен быть целым числом от 1 до 65535"},
        InvalidFile{"PortOutOfRange", R"({"local_port": 65536})",
                    "invalid value: integer `65536`, expected u16 at line 1 column"},
        InvalidFile{"OrganizationWithoutThumbprint", R"({"organizations": [{"id": 1}]})",
                    "missing field `certificate_thumbprint` at line 1"},
        InvalidFile{"OrganizationWithoutId",
                    R"({"marking": {"organizations": [{"certificate_thumbprint": ""}]}})",
                    "missing field `id` at line 1"},
        InvalidFile{"DuplicateKey", "{\"local_port\": 1,\n \"local_port\": 2}",
                    "duplicate field `local_port` at line 2"},
        InvalidFile{"WrongTypeOfRecord", "[]", "invalid type: sequence, expected struct Config"},
        InvalidFile{"WrongTypeOfSection", R"({"marking": 5})",
                    "invalid type: integer `5`, expected struct MarkingConfig"},
        InvalidFile{"NullOutsideGatewayId", R"({"auth_base": null})",
                    "invalid type: null, expected a string"},
        InvalidFile{"ByteOrderMark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        InvalidFile{"Comment", "{} // note", "trailing characters at line 1 column 4"},
        InvalidFile{"BadAuthBase", R"({"auth_base": "https://evil.example/auth/jwt/"})",
                    "api_base must be an HTTPS Plomix API URL"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// The load fails with the operating system's message, and nothing is removed from where the file
// should be.
TEST(ConfigFile, AFileThatCannotBeReadIsReportedAndLeftAlone) {
  TempDir dir;
  // Something that exists but cannot be read as a file: a folder in its place.
  std::filesystem::create_directories(dir / "config.json" / "inside");
  auto loaded = Config::load_from(dir / "config.json");
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "config.json" / "inside"));
}

// Parse works on text alone. In the file null is allowed only for gateway_id, and it maps to an
// empty optional.
TEST(ConfigFile, GatewayIdAcceptsNullAsAbsent) {
  auto parsed = Config::parse(R"({"remote_print": {"gateway_id": null, "printers": ["a"]}})");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_FALSE(parsed->remote_print.gateway_id.has_value());
  EXPECT_EQ(parsed->remote_print.printers, std::vector<std::string>{"a"});
}

// Unknown keys do not fail the load. Because saving writes only known fields, the unknown ones are
// gone after the next save.
TEST(ConfigFile, UnknownKeysAreIgnoredAndDroppedAtTheNextSave) {
  TempDir dir;
  write_file(dir / "config.json", R"({"future": {"x": [1, 2]}, "local_port": 18001})");
  auto loaded = Config::load_from(dir / "config.json");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->local_port, 18001);
  ASSERT_TRUE(loaded->save_to(dir / "config.json").ok());
  EXPECT_EQ(read_file(dir / "config.json").find("future"), std::string::npos);
}

// expected is the top-level organisations list that the older layout should be turned into.
struct MigrationCase {
  const char* name;
  std::string text;
  std::vector<MarkingOrganization> expected;
};

// A failing case is named by its name, not dumped as bytes.
void PrintTo(const MigrationCase& c, std::ostream* os) {
  *os << c.name;
}

class ConfigMigration : public ::testing::TestWithParam<MigrationCase> {};

// After migration the older fields are cleared, marking.enabled becomes false, and the file on
// disk stays as it was until something saves.
TEST_P(ConfigMigration, MovesTheOlderLayoutIntoOrganizations) {
  TempDir dir;
  write_file(dir / "config.json", GetParam().text);
  auto loaded = Config::load_from(dir / "config.json");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->organizations, GetParam().expected);
  EXPECT_FALSE(loaded->marking.enabled);
  EXPECT_TRUE(loaded->marking.organizations.empty());
  EXPECT_TRUE(loaded->documents.organizations.empty());
  EXPECT_EQ(read_file(dir / "config.json"), GetParam().text);  // only a save rewrites it

  ASSERT_TRUE(loaded->save_to(dir / "saved.json").ok());
  std::string saved = read_file(dir / "saved.json");
  // The slice from "marking" to "remote_print" relies on the saved key order, which puts documents
  // between those two sections.
  auto marking_at = saved.find("\"marking\"");
  auto remote_at = saved.find("\"remote_print\"");
  std::string sections = saved.substr(marking_at, remote_at - marking_at);
  EXPECT_EQ(sections.find("organizations"), std::string::npos) << sections;
  // The documents section always writes "enabled": false, so only a true value would show a
  // leftover older flag.
  EXPECT_EQ(sections.find("\"enabled\": true"), std::string::npos) << sections;
}

// Both thumbprints are 40 hex characters, so they pass the format check when flagged.
const std::string kThumb = "0123456789ABCDEF0123456789ABCDEF01234567";
const std::string kOtherThumb = "FEDCBA9876543210FEDCBA9876543210FEDCBA98";

// These cases show how the older layout is merged. When marking was enabled, refresh_crpt becomes
// true and refresh_suz is taken from the entry. When it was disabled, both flags are cleared. A
// documents entry keeps the marking thumbprint if marking was enabled and that thumbprint is not
// empty; otherwise the documents thumbprint is used, and its refresh_crpt is ignored. An unknown
// documents id is appended with refresh_crpt false and its own refresh_suz. A non-empty top-level
// list wins, and the older lists are discarded.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigMigration,
    ::testing::Values(MigrationCase{"EnabledSetsBothFlagsFromTheEntrysSuz",
                                    R"({"marking": {"enabled": true, "organizations": [
                          {"id": 1, "certificate_thumbprint": ")" +
                                        kThumb +
                                        R"(", "refresh_crpt": false, "refresh_suz": true},
                          {"id": 2, "certificate_thumbprint": ")" +
                                        kThumb +
                                        R"(", "refresh_crpt": true, "refresh_suz": false}]}})",
                                    {{1, kThumb, true, true}, {2, kThumb, true, false}}},
                      MigrationCase{"DisabledClearsBothFlags",
                                    R"({"marking": {"enabled": false, "organizations": [
                          {"id": 1, "certificate_thumbprint": "x", "refresh_crpt": true,
                           "refresh_suz": true}]}})",
                                    {{1, "x", false, false}}},
                      MigrationCase{"DocumentsKeepTheThumbprintWhenMarkingIsEnabled",
                                    R"({"marking": {"enabled": true, "organizations": [
                          {"id": 1, "certificate_thumbprint": ")" +
                                        kThumb + R"("}]},
                        "documents": {"organizations": [
                          {"id": 1, "certificate_thumbprint": ")" +
                                        kOtherThumb + R"("}]}})",
                                    {{1, kThumb, true, false}}},
                      MigrationCase{"DocumentsReplaceTheThumbprintWhenMarkingIsDisabled",
                                    R"({"marking": {"enabled": false, "organizations": [
                          {"id": 1, "certificate_thumbprint": ")" +
                                        kThumb + R"("}]},
                        "documents": {"organizations": [
                          {"id": 1, "certificate_thumbprint": ")" +
                                        kOtherThumb + R"(", "refresh_crpt": true}]}})",
                                    {{1, kOtherThumb, false, false}}},
                      MigrationCase{"DocumentsFillAnEmptyThumbprintAndAppendUnknownIds",
                                    R"({"marking": {"enabled": true, "organizations": [
                          {"id": 1, "certificate_thumbprint": ""}]},
                        "documents": {"organizations": [
                          {"id": 1, "certificate_thumbprint": ")" +
                                        kThumb + R"("},
                          {"id": 3, "certificate_thumbprint": ")" +
                                        kOtherThumb + R"(", "refresh_suz": true}]}})",
                                    {{1, kThumb, true, false}, {3, kOtherThumb, false, true}}},
                      MigrationCase{"NonEmptyOrganizationsDiscardTheOlderLists",
                                    R"({"organizations": [{"id": 9, "certificate_thumbprint": ""}],
                        "marking": {"enabled": true, "organizations": [
                          {"id": 1, "certificate_thumbprint": "x"}]},
                        "documents": {"organizations": [
                          {"id": 2, "certificate_thumbprint": "y"}]}})",
                                    {{9, "", false, false}}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Three failing saves are tried in a row. At the end, the existing file must be unchanged and no
// temporary file may be left in the folder.
TEST(ConfigFile, FailedSaveLeavesTheOldFileAndNoTemporaryFile) {
  TempDir dir;
  auto file = dir / "config.json";
  write_file(file, "{}");
  // The target is a folder holding a file, so the replacement cannot succeed.
  auto blocked = dir / "blocked.json";
  std::filesystem::create_directories(blocked / "inside");
  auto saved = Config::defaults().save_to(blocked);
  ASSERT_FALSE(saved.ok());
  // Calling rfind with position 0 checks that the message starts with the prefix.
  EXPECT_EQ(saved.error().rfind("failed to persist temporary file: ", 0), 0u) << saved.error();

  // A folder that cannot be created (its parent is a file).
  auto impossible = dir / "config.json" / "sub" / "config.json";
  // The path passes through config.json, which is a file, so the folders under it cannot be
  // created.
  EXPECT_FALSE(Config::defaults().save_to(impossible).ok());

  // An invalid configuration writes nothing.
  Config invalid;
  invalid.local_port = 0;
  auto refused = invalid.save_to(file);
  ASSERT_FALSE(refused.ok());
  // Validation runs before anything is written and returns the same port message as loading does.
  EXPECT_EQ(refused.error(), "Порт должен быть целым числом от 1 до 65535");

  EXPECT_EQ(read_file(file), "{}");
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    // Any name starting with ".tmp" would be a temporary file left by an interrupted save.
    EXPECT_NE(entry.path().filename().string().rfind(".tmp", 0), 0u) << entry.path();
  }
}

// The environment variable is used as given, even when the path is relative, and state files go in
// the same folder as it. Without the variable, the path is built under XDG_CONFIG_HOME, and if
// that is unset too, under HOME/.config.
TEST(ConfigFile, PathComesFromTheEnvironmentOrTheRoamingFolder) {
  {
    testing::ScopedEnv env("PLOMIX_TRAY_CONFIG_PATH", "relative/cfg.json");
    auto path = config::path();
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(path->string(), "relative/cfg.json");
    auto beside = config::state_file_path("print-origins.json");
    ASSERT_TRUE(beside.ok());
    EXPECT_EQ(beside->string(), "relative/print-origins.json");
  }
  {
    testing::ScopedEnv unset("PLOMIX_TRAY_CONFIG_PATH", nullptr);
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", "/somewhere/config");
    auto path = config::path();
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(path->string(), "/somewhere/config/Plomix.tray/config.json");
  }
  {
    testing::ScopedEnv unset("PLOMIX_TRAY_CONFIG_PATH", nullptr);
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    testing::ScopedEnv home("HOME", "/home/seller");
    auto path = config::path();
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(path->string(), "/home/seller/.config/Plomix.tray/config.json");
  }
}

// The older-layout fields count for equality, and an optional holding an empty string differs from
// an absent one.
TEST(ConfigFile, EqualityCoversEveryFieldIncludingTheOlderLayout) {
  Config a, b;
  EXPECT_EQ(a, b);
  b.marking.enabled = true;
  EXPECT_NE(a, b);
  b = a;
  b.remote_print.gateway_id = "";
  EXPECT_NE(a, b);  // an empty id is not an absent one
  b = a;
  b.documents.organizations.push_back({});
  EXPECT_NE(a, b);
  Config copy = b;
  EXPECT_EQ(copy, b);
}

}  // namespace
}  // namespace plomix
