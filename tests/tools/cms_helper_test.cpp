// plomix-tray-cms run directly, as the program runs it: its command line, its checks of the
// signing inputs, and its answers when the store is missing or cannot be read.

#include <gtest/gtest.h>

#include <string>

#include "platform/child_process.hpp"
#include "support/test_pki.hpp"
#include "util/base64.hpp"

namespace plomix {
namespace {

using testing::KeyKind;
using testing::TempDir;

struct HelperRun {
  // Stays -1 when the helper did not run or ended without an exit code.
  int status = -1;
  std::string out;
  std::string err;
};

class CmsHelperTest : public ::testing::Test {
 protected:
  std::filesystem::path data_home() const { return folder_.path() / "data"; }
  // The helper finds its store under XDG_DATA_HOME, which run() points at data_home(), so every
  // file the test writes here is what the helper sees.
  std::filesystem::path store() const { return testing::store_folder_in(data_home()); }

  HelperRun run(std::vector<std::string> arguments,
                std::vector<std::pair<std::string, std::string>> environment = {},
                std::optional<std::string> input = std::string()) {
    platform::ChildCommand command;
    command.program = std::string(PLOMIX_BINARY_DIR) + "/plomix-tray-cms";
    command.arguments = std::move(arguments);
    command.extra_environment = std::move(environment);
    // Appended after the caller's variables.
    command.extra_environment.emplace_back("XDG_DATA_HOME", data_home().string());
    command.input = std::move(input);
    command.poll_interval = std::chrono::milliseconds(20);
    command.time_limit = std::chrono::seconds(60);
    platform::ChildOutcome outcome = platform::run_child(command);
    HelperRun result;
    // A child that could not be run leaves status at -1, and its system message goes into err so
    // failed expectations show it.
    if (const auto* exit = std::get_if<platform::ChildExit>(&outcome)) {
      result.status = exit->exit_code.value_or(-1);
      result.out = exit->output.bytes;
      result.err = exit->error_output.bytes;
    } else {
      result.err = "did not run: " + std::get<platform::ChildFailure>(outcome).system_message;
    }
    return result;
  }

  // The thumbprint and mode go in through the environment and the Base64 content through the
  // input.
  HelperRun sign(const std::string& thumbprint, const std::string& mode, const std::string& input) {
    return run({"sign"},
               {{"PLOMIX_TRAY_CERT_THUMBPRINT", thumbprint}, {"PLOMIX_TRAY_SIGN_MODE", mode}},
               input);
  }

  TempDir folder_;
  testing::TestPki pki_;
};

TEST_F(CmsHelperTest, AnyOtherCommandLineGivesTheUsageLine) {
  // Anything other than exactly "sign" or "list" alone: no arguments, an unknown command, an extra
  // argument, the command in capitals, or an option.
  const std::vector<std::string> command_lines[] = {
      {}, {"verify"}, {"sign", "extra"}, {"SIGN"}, {"--help"}};
  for (const auto& arguments : command_lines) {
    HelperRun result = run(arguments);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "usage: plomix-tray-cms sign|list\n");
    EXPECT_EQ(result.out, "");
  }
}

TEST_F(CmsHelperTest, SignChecksItsInputsBeforeTheStore) {
  testing::Leaf leaf = pki_.issue({{{"CN", "Подписант"}}, KeyKind::Ec});
  // The certificate and its key sit together in one PEM file.
  testing::write_file(store() / "signer.pem", leaf.certificate_pem + leaf.key_pem);
  std::string lower = leaf.thumbprint;
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string content = util::base64_encode("content");
  const std::string invalid = "Подпись CryptoPro: Некорректные параметры подписи\n";

  struct Case {
    const char* what;
    std::string thumbprint;
    std::string mode;
    std::string input;
    std::string error;  // empty: signs
  };
  // The thumbprint is trimmed and matched in any letter case, the mode is matched in any case but
  // not trimmed, and the content is trimmed. Forty characters alone do not pass, as the path case
  // shows. Text that is not Base64 gets the decoder's own message instead of the generic one.
  const Case cases[] = {
      {"lower case with blanks around", "  " + lower + "\n", "attached", content, ""},
      {"mode in any letter case", leaf.thumbprint, "DeTaChEd", " " + content + "\n", ""},
      {"39 digits", leaf.thumbprint.substr(1), "attached", content, invalid},
      {"41 digits", leaf.thumbprint + "A", "attached", content, invalid},
      {"empty thumbprint", "", "attached", content, invalid},
      {"a path", "../x", "attached", content, invalid},
      {"a path of 40 characters", "../../../../../../../../../../etc/passwd", "attached", content,
       invalid},
      {"a blank inside", leaf.thumbprint.substr(0, 20) + " " + leaf.thumbprint.substr(20),
       "attached", content, invalid},
      {"a mode that is neither", leaf.thumbprint, "signed", content, invalid},
      {"a mode with a blank", leaf.thumbprint, "attached ", content, invalid},
      {"no content", leaf.thumbprint, "attached", " \n", invalid},
      {"content that is not Base64", leaf.thumbprint, "attached", "@@@@",
       "Подпись CryptoPro: Invalid symbol 64, offset 0.\n"},
  };
  for (const auto& c : cases) {
    HelperRun result = sign(c.thumbprint, c.mode, c.input);
    if (c.error.empty()) {
      EXPECT_EQ(result.status, 0) << c.what << ": " << result.err;
      // A success writes Base64 to stdout and nothing to stderr.
      EXPECT_TRUE(util::base64_decode(result.out)) << c.what;
      EXPECT_EQ(result.err, "") << c.what;
    } else {
      EXPECT_EQ(result.status, 1) << c.what;
      EXPECT_EQ(result.err, c.error) << c.what;
      EXPECT_EQ(result.out, "") << c.what;
    }
  }
}

TEST_F(CmsHelperTest, ABadThumbprintNeverReachesTheStore) {
  // A store that cannot be opened shows whether the store was looked at.
  testing::write_file(store(), "not a folder");
  HelperRun bad = sign("../x", "attached", util::base64_encode("content"));
  EXPECT_EQ(bad.err, "Подпись CryptoPro: Некорректные параметры подписи\n");
  // Forty 'A' characters pass the input checks, so this run does reach the store. The bad
  // thumbprint's different message shows it was rejected before the store was opened.
  HelperRun good = sign(std::string(40, 'A'), "attached", util::base64_encode("content"));
  EXPECT_EQ(good.status, 1);
  EXPECT_EQ(good.err.rfind("Подпись CryptoPro: не удалось открыть хранилище сертификатов ", 0), 0u)
      << good.err;
  // The only newline is the last character, so the message is a single line.
  EXPECT_EQ(good.err.find('\n'), good.err.size() - 1) << "one line";
}

TEST_F(CmsHelperTest, SignNeedsExactlyOneCertificateWithItsKey) {
  testing::Leaf twice = pki_.issue({{{"CN", "Дважды"}}, KeyKind::Ec});
  testing::Leaf keyless = pki_.issue({{{"CN", "Без ключа"}}, KeyKind::Ec});
  testing::Leaf other = pki_.issue({{{"CN", "Другой"}}, KeyKind::Ec});
  testing::Leaf mismatched = pki_.issue({{{"CN", "Чужой ключ"}}, KeyKind::Ec});
  testing::Leaf encrypted = pki_.issue({{{"CN", "Ключ под паролем"}}, KeyKind::Rsa});
  testing::write_file(store() / "a.pem", twice.certificate_pem + twice.key_pem);
  testing::write_file(store() / "b.p12", twice.pkcs12_der);
  testing::write_file(store() / "keyless.pem", keyless.certificate_pem);
  testing::write_file(store() / "other.pem", other.certificate_pem + other.key_pem);
  // This file pairs mismatched's certificate with other's key.
  testing::write_file(store() / "mismatched.pem", mismatched.certificate_pem + other.key_pem);
  // Nobody is asked for the password: the key counts as unavailable.
  testing::write_file(store() / "encrypted.pem",
                      encrypted.certificate_pem + encrypted.encrypted_key_pem);
  const std::string content = util::base64_encode("content");
  struct Case {
    std::string thumbprint;
    std::string error;
  };
  // Only "other" signs, even though its key also sits in mismatched.pem. A certificate found in
  // two files counts as not found, the same as one that is absent. No key, a key that does not
  // match, and a key under a password all give the no-key message.
  const Case cases[] = {
      {twice.thumbprint,
       "Подпись CryptoPro: Выбранный сертификат не найден в хранилище пользователя Windows\n"},
      {std::string(40, '0'),
       "Подпись CryptoPro: Выбранный сертификат не найден в хранилище пользователя Windows\n"},
      {keyless.thumbprint,
       "Подпись CryptoPro: У выбранного сертификата нет доступного закрытого ключа\n"},
      {mismatched.thumbprint,
       "Подпись CryptoPro: У выбранного сертификата нет доступного закрытого ключа\n"},
      {encrypted.thumbprint,
       "Подпись CryptoPro: У выбранного сертификата нет доступного закрытого ключа\n"},
      {other.thumbprint, ""},
  };
  for (const auto& c : cases) {
    HelperRun result = sign(c.thumbprint, "detached", content);
    EXPECT_EQ(result.err, c.error) << c.thumbprint;
    EXPECT_EQ(result.status, c.error.empty() ? 0 : 1) << c.thumbprint;
  }
}

TEST_F(CmsHelperTest, ListAnswersWithAJsonArray) {
  // A store that does not exist is an empty list with status 0, not an error.
  HelperRun missing = run({"list"}, {}, std::nullopt);
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.out, "[]");

  testing::Leaf leaf =
      pki_.issue({{{"INN", "7701234567"}, {"CN", "Один \"в\" кавычках"}}, KeyKind::Ec});
  testing::write_file(store() / "one.pem", leaf.certificate_pem + leaf.key_pem);
  HelperRun one = run({"list"}, {}, std::nullopt);
  EXPECT_EQ(one.status, 0);
  // 16 is the length of [{"thumbprint":", so the thumbprint must be the first value.
  EXPECT_EQ(one.out.substr(0, 16 + leaf.thumbprint.size()),
            "[{\"thumbprint\":\"" + leaf.thumbprint);
  // The name is the CN with JSON escaping. In subjectName the CN is quoted with its inner quotes
  // doubled and comes before INN.
  EXPECT_NE(one.out.find(R"("name":"Один \"в\" кавычках",)"
                         R"("subjectName":"CN=\"Один \"\"в\"\" кавычках\", INN=7701234567",)"
                         R"("validTo":")"),
            std::string::npos)
      << one.out;
  EXPECT_EQ(one.out.back(), ']');

  std::filesystem::remove_all(store());
  // A store that exists but cannot be read fails with nothing on stdout.
  testing::write_file(store(), "not a folder");
  HelperRun unreadable = run({"list"}, {}, std::nullopt);
  EXPECT_NE(unreadable.status, 0);
  EXPECT_EQ(unreadable.out, "");
}

}  // namespace
}  // namespace plomix
