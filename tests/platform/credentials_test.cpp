// The credential store against the real Secret Service of the test run, checked from another
// process with secret-tool.

#include "platform/credentials.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/secret_tool.hpp"

namespace plomix::platform {
namespace {

// Fixture whose tests all open their entries under one service name from
// testing::unique_service_name, taken in SetUp.
class CredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the private keyring every test of the fixture is skipped instead of failing, and
    // service_ is then never set.
    if (!testing::private_credential_store())
      GTEST_SKIP() << "needs the private keyring of scripts/test-env";
    service_ = testing::unique_service_name("ru.plomix.tray");
  }

  // Opens the entry for user under the fixture's service; a failed open is reported with its error
  // text as a non-fatal failure of the calling test.
  CredentialEntry entry(const std::string& user) {
    auto opened = CredentialEntry::open(service_, user);
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error());
    return std::move(*opened);
  }

  std::string service_;
};

TEST_F(CredentialStoreTest, WhatOneProcessWritesAnotherReads) {
  auto e = entry("jwt-session");
  ASSERT_TRUE(e.write("{\"accessToken\":\"ключ\"}").ok());
  // secret-tool, running as another process, must read back the exact bytes, including the
  // non-ASCII UTF-8 letters.
  EXPECT_EQ(testing::secret_tool_lookup(service_, "jwt-session"), "{\"accessToken\":\"ключ\"}");
  // The item's label is expected as the user name, a dot, then the service name, as secret-tool
  // search prints it.
  EXPECT_NE(
      testing::secret_tool_search(service_, "jwt-session").find("label = jwt-session." + service_),
      std::string::npos);

  // The other direction: an item stored by secret-tool under the same service and user is read
  // back here with status Ok.
  ASSERT_TRUE(testing::secret_tool_store(service_, "print-gateway:g1", "x", "written elsewhere"));
  auto read = entry("print-gateway:g1").read();
  EXPECT_EQ(read.status, CredentialStatus::Ok);
  EXPECT_EQ(read.secret, "written elsewhere");
}

TEST_F(CredentialStoreTest, WritingReplacesAndDeletingRemoves) {
  auto e = entry("jwt-session");
  ASSERT_TRUE(e.write("first").ok());
  // A second write to the same user replaces the first rather than adding a second item.
  ASSERT_TRUE(e.write("second").ok());
  EXPECT_EQ(e.read().secret, "second");
  // Entries of other user names are separate.
  ASSERT_TRUE(entry("other").write("other secret").ok());
  EXPECT_EQ(e.read().secret, "second");

  // Removing an existing entry reports Ok; afterwards neither this process nor secret-tool finds
  // it, while the entry of the other user stays.
  EXPECT_EQ(e.remove().status, CredentialStatus::Ok);
  EXPECT_EQ(e.read().status, CredentialStatus::Missing);
  EXPECT_EQ(testing::secret_tool_lookup(service_, "jwt-session"), std::nullopt);
  EXPECT_EQ(entry("other").read().secret, "other secret");
}

// Missing is kept apart from Failed for both read and remove when nothing was ever written.
TEST_F(CredentialStoreTest, AMissingEntryIsToldApart) {
  auto e = entry("never-written");
  EXPECT_EQ(e.read().status, CredentialStatus::Missing);
  EXPECT_EQ(e.remove().status, CredentialStatus::Missing);
}

TEST_F(CredentialStoreTest, ASecretThatIsNotTextIsAFailureNotAMissingEntry) {
  // Bytes that are not valid UTF-8 are stored from outside; reading them must give Failed with a
  // non-empty error, not Missing.
  ASSERT_TRUE(testing::secret_tool_store(service_, "jwt-session", "x", "\xff\xfe broken"));
  auto read = entry("jwt-session").read();
  EXPECT_EQ(read.status, CredentialStatus::Failed);
  EXPECT_FALSE(read.error.empty());
}

// The limit counts UTF-16 code units of two bytes each: 2560 bytes are 1280 units. An ASCII letter
// and the two-byte UTF-8 letter take one unit each, so 1280 fit and 1281 do not; the four-byte
// UTF-8 sequence takes two units, so 640 of them fill the limit exactly and one more letter
// overflows it.
TEST_F(CredentialStoreTest, SecretsAreLimitedTo2560BytesOfUtf16) {
  struct Case {
    std::string name;
    std::string secret;
    bool fits;
  };
  auto repeat = [](const std::string& unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
      out += unit;
    return out;
  };
  const Case cases[] = {
      {"1280 ASCII letters", std::string(1280, 'a'), true},
      {"1281 ASCII letters", std::string(1281, 'a'), false},
      {"1280 Cyrillic letters (2 bytes in UTF-8, 1 unit)", repeat("ж", 1280), true},
      {"1281 Cyrillic letters", repeat("ж", 1281), false},
      {"640 emoji (2 units each)", repeat("\xF0\x9F\x98\x80", 640), true},
      {"640 emoji and a letter", repeat("\xF0\x9F\x98\x80", 640) + "a", false},
      {"not UTF-8", "\xC3", false},
  };
  // A known secret is written first so that each refused write can be shown to leave the stored
  // one in place.
  auto e = entry("jwt-session");
  ASSERT_TRUE(e.write("kept").ok());
  for (const auto& c : cases) {
    EXPECT_EQ(e.write(c.secret).ok(), c.fits) << c.name;
    EXPECT_EQ(e.read().secret, c.fits ? c.secret : "kept") << c.name;
    // Restored after every case, even one that fit, so the next refused case again compares
    // against "kept".
    ASSERT_TRUE(e.write("kept").ok());
  }
}

// A plain test without the fixture, so it runs without the private keyring.
TEST(CredentialEntryTest, NamesMustNotBeEmpty) {
  EXPECT_FALSE(CredentialEntry::open("", "jwt-session").ok());
  EXPECT_FALSE(CredentialEntry::open("ru.plomix.tray", "").ok());
}

}  // namespace
}  // namespace plomix::platform
