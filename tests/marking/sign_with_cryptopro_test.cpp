// Real signatures: sign_with_cryptopro runs the plomix-tray-cms helper beside the test program
// over a store folder made at test time, and OpenSSL's own command checks what it made.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "marking/cryptopro.hpp"
#include "platform/child_process.hpp"
#include "support/test_pki.hpp"
#include "util/base64.hpp"

namespace plomix::marking {
namespace {

using testing::KeyKind;
using testing::TempDir;

// Points the helper, which inherits this process's environment, at a store folder of its own.
class ScopedDataHome {
 public:
  // Saves any existing XDG_DATA_HOME before replacing it, so the destructor can put it back; the
  // new value overwrites the old one.
  explicit ScopedDataHome(const std::filesystem::path& folder) {
    if (const char* old = std::getenv("XDG_DATA_HOME"))
      previous_ = old;
    ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
  }
  // Restores the saved value, or removes the variable if there was none before, so later tests see
  // the environment as it was.
  ~ScopedDataHome() {
    if (previous_) {
      ::setenv("XDG_DATA_HOME", previous_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }
  // Not copyable, so exactly one object restores the variable, and only once.
  ScopedDataHome(const ScopedDataHome&) = delete;
  ScopedDataHome& operator=(const ScopedDataHome&) = delete;

 private:
  // Holds no value when XDG_DATA_HOME was unset at construction.
  std::optional<std::string> previous_;
};

// ok is true only when openssl exited normally with code 0. content and signer_pem are read only
// in that case, while messages always holds openssl's error output from a normal exit.
struct Verified {
  bool ok = false;
  std::string content;     // attached: the content that came back
  std::string signer_pem;  // the signer's certificate
  std::string messages;
};

class SignWithCryptoProTest : public ::testing::Test {
 protected:
  SignWithCryptoProTest() : data_home_(folder_.path() / "data") {
    testing::write_file(folder_.path() / "root.pem", pki_.root_pem());
  }

  // The helper's store folder under the same data folder that data_home_ points XDG_DATA_HOME at.
  std::filesystem::path store() const { return testing::store_folder_in(folder_.path() / "data"); }

  // `openssl cms -verify` of the Base64 signature against the test root only, so the
  // intermediate must come from the signature itself.
  Verified verify(const std::string& signature, const std::optional<std::string>& detached_content,
                  bool gost = false) {
    auto der = util::base64_decode(signature);
    EXPECT_TRUE(der) << "the signature is not strict Base64";
    // When decoding fails, an empty file is written, so openssl also fails and the case reports
    // both problems.
    testing::write_file(folder_.path() / "signature.der", der ? *der : "");
    platform::ChildCommand command;
    command.program = "/usr/bin/openssl";
    command.arguments = {"cms",
                         "-verify",
                         "-binary",
                         "-inform",
                         "DER",
                         "-in",
                         (folder_.path() / "signature.der").string(),
                         "-CAfile",
                         (folder_.path() / "root.pem").string(),
                         "-out",
                         (folder_.path() / "content.out").string(),
                         "-signer",
                         (folder_.path() / "signer.pem").string()};
    if (gost)
      command.arguments.insert(command.arguments.begin() + 1, {"-engine", "gost"});
    if (detached_content) {
      // Detached signatures carry no content, so openssl is given the bytes to check against.
      // Without -content it can only use content embedded in the signature.
      testing::write_file(folder_.path() / "content.in", *detached_content);
      command.arguments.insert(command.arguments.end(),
                               {"-content", (folder_.path() / "content.in").string()});
    }
    platform::ChildOutcome outcome = platform::run_child(command);
    Verified verified;
    // Any other outcome leaves ok false and messages empty.
    if (const auto* exit = std::get_if<platform::ChildExit>(&outcome)) {
      verified.ok = exit->exit_code == 0;
      verified.messages = exit->error_output.bytes;
    }
    if (verified.ok) {
      verified.content = testing::read_file(folder_.path() / "content.out");
      verified.signer_pem = testing::read_file(folder_.path() / "signer.pem");
    }
    return verified;
  }

  TempDir folder_;
  ScopedDataHome data_home_;
  testing::TestPki pki_;
};

// Content whose line ends and bytes must survive exactly: no MIME canonicalisation.
constexpr char kContentBytes[] = "Вызов: 7f3a\r\nline\nend\r\n\0\xff";
// sizeof − 1 drops only the array's final NUL. The embedded \0 and \xff stay, which constructing
// from the pointer alone would lose at the \0.
const std::string kContent(kContentBytes, sizeof kContentBytes - 1);

TEST_F(SignWithCryptoProTest, SignaturesVerifyAgainstTheTestAuthority) {
  struct Case {
    const char* what;
    KeyKind key;
    bool pkcs12;
    bool detached;
  };
  const Case cases[] = {
      {"EC key in PEM, attached", KeyKind::Ec, false, false},
      {"RSA key in PEM, detached", KeyKind::Rsa, false, true},
      {"EC key in PKCS#12, detached", KeyKind::Ec, true, true},
      {"RSA key in PKCS#12, attached", KeyKind::Rsa, true, false},
  };
  int index = 0;
  for (const auto& c : cases) {
    testing::Leaf other = pki_.issue({{{"CN", "Другой сертификат"}}, c.key});
    testing::Leaf leaf = pki_.issue({{{"C", "RU"}, {"CN", c.what}}, c.key});
    // Files from earlier iterations stay in the store, so the per-case prefix keeps names apart
    // and adds more certificates the helper must skip.
    std::string prefix = "case" + std::to_string(index++);
    testing::write_file(store() / (prefix + "-a.pem"), other.certificate_pem + other.key_pem);
    if (c.pkcs12) {
      testing::write_file(store() / (prefix + "-b.p12"), leaf.pkcs12_der);
    } else {
      // The PEM bundle holds leaf, intermediate and key. Because verify trusts only the root, a
      // passing check shows the signature carries the intermediate.
      testing::write_file(store() / (prefix + "-b.pem"),
                          leaf.certificate_pem + pki_.intermediate_pem() + leaf.key_pem);
    }

    // The thumbprint is trimmed and upper-cased by the helper.
    std::string thumbprint = " " + leaf.thumbprint + "\t";
    for (char& ch : thumbprint)
      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto signature = sign_with_cryptopro(thumbprint, kContent, c.detached);
    ASSERT_TRUE(signature) << c.what << ": " << signature.error();
    // The signature must come back as one line without CR or LF.
    EXPECT_EQ(signature->find_first_of("\r\n"), std::string::npos) << c.what;

    Verified verified =
        verify(*signature, c.detached ? std::optional<std::string>(kContent) : std::nullopt);
    ASSERT_TRUE(verified.ok) << c.what << ": " << verified.messages;
    EXPECT_EQ(verified.content, kContent) << c.what;
    EXPECT_EQ(verified.signer_pem, leaf.certificate_pem) << c.what << ": signed by another";
    if (c.detached) {
      // Changing the content by one appended byte must fail the check, and a detached signature
      // verified without content must fail too.
      EXPECT_FALSE(verify(*signature, kContent + " ").ok) << c.what;
      EXPECT_FALSE(verify(*signature, std::nullopt).ok) << c.what << ": holds no content";
    }
  }
}

TEST_F(SignWithCryptoProTest, AttachedAndDetachedDifferAndOnlyAttachedHoldsTheContent) {
  testing::Leaf leaf = pki_.issue({{{"CN", "Подписант"}}, KeyKind::Ec});
  testing::write_file(store() / "signer.pem",
                      leaf.certificate_pem + pki_.intermediate_pem() + leaf.key_pem);
  const std::string content = "уникальное содержимое для поиска 8c1d";
  auto attached = sign_with_cryptopro(leaf.thumbprint, content, false);
  auto detached = sign_with_cryptopro(leaf.thumbprint, content, true);
  ASSERT_TRUE(attached) << attached.error();
  ASSERT_TRUE(detached) << detached.error();
  // Attached and detached signatures of the same content must differ.
  EXPECT_NE(*attached, *detached);
  EXPECT_NE(util::base64_decode(*attached)->find(content), std::string::npos);
  EXPECT_EQ(util::base64_decode(*detached)->find(content), std::string::npos);
}

TEST_F(SignWithCryptoProTest, HelperFailuresReachTheCallerAsOneLine) {
  testing::Leaf keyless = pki_.issue({{{"CN", "Без ключа"}}, KeyKind::Ec});
  testing::write_file(store() / "keyless.pem", keyless.certificate_pem);
  struct Case {
    std::string thumbprint;
    std::string content;
    std::string expected;
  };
  // The keyless thumbprint with empty content gets the parameter error rather than the missing-key
  // one, so inputs are checked before the key. A thumbprint of 39 or 41 characters is refused the
  // same way, while 40 unknown characters reach the store lookup.
  const Case cases[] = {
      {keyless.thumbprint, "content",
       "Подпись CryptoPro: У выбранного сертификата нет доступного закрытого ключа"},
      {std::string(40, 'A'), "content",
       "Подпись CryptoPro: Выбранный сертификат не найден в хранилище пользователя Windows"},
      {keyless.thumbprint.substr(1), "content",
       "Подпись CryptoPro: Некорректные параметры подписи"},
      {keyless.thumbprint + "0", "content", "Подпись CryptoPro: Некорректные параметры подписи"},
      {"", "content", "Подпись CryptoPro: Некорректные параметры подписи"},
      {keyless.thumbprint, "", "Подпись CryptoPro: Некорректные параметры подписи"},
  };
  for (const auto& c : cases) {
    // Every case signs detached.
    auto result = sign_with_cryptopro(c.thumbprint, c.content, true);
    ASSERT_FALSE(result) << c.thumbprint;
    EXPECT_EQ(result.error(), c.expected) << c.thumbprint;
  }
}

// GOST R 34.10-2012 keys, as the Russian qualified certificates have, work where OpenSSL's gost
// engine is installed (scripts/setup installs it).
TEST_F(SignWithCryptoProTest, GostKeysSignWhereTheEngineIsInstalled) {
  // True only for a normal exit with code 0, so a crash counts as failure.
  auto openssl = [&](std::vector<std::string> arguments) {
    platform::ChildCommand command;
    command.program = "/usr/bin/openssl";
    command.arguments = std::move(arguments);
    auto outcome = platform::run_child(command);
    const auto* exit = std::get_if<platform::ChildExit>(&outcome);
    return exit != nullptr && exit->exit_code == 0;
  };
  std::string key = (folder_.path() / "gost-key.pem").string();
  std::string certificate = (folder_.path() / "gost.pem").string();
  // A failure to generate the key is taken to mean the gost engine is absent, and the test is
  // skipped instead of failing.
  if (!openssl({"genpkey", "-engine", "gost", "-algorithm", "gost2012_256", "-pkeyopt",
                "paramset:A", "-out", key}))
    GTEST_SKIP() << "OpenSSL's gost engine is not installed";
  ASSERT_TRUE(openssl({"req", "-engine", "gost", "-new", "-x509", "-utf8", "-key", key, "-subj",
                       "/CN=ГОСТ/INN=7701234567", "-days", "30", "-out", certificate}));
  testing::write_file(store() / "gost.pem",
                      testing::read_file(certificate) + testing::read_file(key));
  // Overwrites the constructor's root.pem with the self-signed GOST certificate, so it becomes the
  // only trust anchor for verify.
  testing::write_file(folder_.path() / "root.pem", testing::read_file(certificate));

  platform::ChildCommand fingerprint;
  fingerprint.program = "/usr/bin/openssl";
  fingerprint.arguments = {"x509", "-in", certificate, "-noout", "-fingerprint", "-sha1"};
  auto outcome = platform::run_child(fingerprint);
  ASSERT_TRUE(std::holds_alternative<platform::ChildExit>(outcome));
  std::string thumbprint;
  std::string text = std::get<platform::ChildExit>(outcome).output.bytes;
  // openssl prints "SHA1 Fingerprint=AB:CD:…". Everything after '=' is kept except colons and the
  // line end, which leaves 40 hex digits.
  for (char c : text.substr(text.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c)))
      thumbprint += c;
  }

  for (bool detached : {false, true}) {
    auto signature = sign_with_cryptopro(thumbprint, kContent, detached);
    ASSERT_TRUE(signature) << signature.error();
    Verified verified =
        verify(*signature, detached ? std::optional<std::string>(kContent) : std::nullopt, true);
    ASSERT_TRUE(verified.ok) << verified.messages;
    EXPECT_EQ(verified.content, kContent);
  }
}

}  // namespace
}  // namespace plomix::marking
