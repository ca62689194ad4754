/*
 * Checks the PowerShell -EncodedCommand form: a script becomes Base64 of its UTF-16LE bytes, and
 * text that is not UTF-8 gives no encoding. The sign and list scripts built into the program must
 * equal their asset files byte for byte, and their argument lists must decode back to the same
 * text.
 */
#include "platform/powershell.hpp"

#include <gtest/gtest.h>

#include "certificates/certificates.hpp"
#include "marking/cryptopro.hpp"
#include "support/test_pki.hpp"
#include "util/base64.hpp"
#include "util/utf.hpp"

namespace plomix::platform::powershell {
namespace {

TEST(PowerShellEncodedCommand, IsBase64OfUtf16LittleEndian) {
  struct Case {
    std::string script;
    std::string encoded;
  };
  // For "ab" the UTF-16LE bytes are four, which Base64 writes as eight characters ending in two
  // padding signs; an empty script gives an empty text.
  const Case cases[] = {
      {"", ""},
      {"ab", "YQBiAA=="},
      {"exit 1\n", "ZQB4AGkAdAAgADEACgA="},
      {"Ж", "FgQ="},                     // U+0416, low byte first
      {"\xF0\x9F\x98\x80", "PdgA3g=="},  // a surrogate pair
  };
  for (const auto& c : cases) {
    auto encoded = encode_command(c.script);
    ASSERT_TRUE(encoded) << c.script;
    EXPECT_EQ(*encoded, c.encoded) << c.script;
  }
  // A lone 0xFF byte is never valid UTF-8, so no encoding is returned.
  EXPECT_FALSE(encode_command("\xff"));
}

TEST(PowerShellEncodedCommand, TheScriptsAreTheAssetsByteForByteAndDecodeBack) {
  struct Case {
    std::string_view script;
    const char* asset;
    bool non_interactive;
  };
  const Case cases[] = {
      {marking::SIGN_SCRIPT, "sign_script.ps1", false},
      {certificates::LIST_SCRIPT, "list_script.ps1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.script, testing::read_file(std::string(PLOMIX_SOURCE_DIR) + "/assets/" + c.asset));
    // Each script must be free of CR and valid UTF-8, as the encoding requires.
    EXPECT_EQ(c.script.find('\r'), std::string_view::npos) << c.asset;
    EXPECT_TRUE(util::is_valid_utf8(c.script)) << c.asset;

    // The expected order is -NoProfile, -NonInteractive only when asked for, -EncodedCommand, then
    // the encoded script as the last argument.
    auto arguments = encoded_command_arguments(c.script, c.non_interactive);
    ASSERT_TRUE(arguments) << c.asset;
    std::vector<std::string> expected_flags{"-NoProfile"};
    if (c.non_interactive)
      expected_flags.push_back("-NonInteractive");
    expected_flags.push_back("-EncodedCommand");
    ASSERT_EQ(arguments->size(), expected_flags.size() + 1) << c.asset;
    EXPECT_EQ(std::vector<std::string>(arguments->begin(), arguments->end() - 1), expected_flags);

    // Decoding the last argument through Base64 and UTF-16LE must give back the script unchanged.
    auto utf16 = util::base64_decode(arguments->back());
    ASSERT_TRUE(utf16) << c.asset;
    auto decoded = util::utf16le_to_utf8(*utf16);
    ASSERT_TRUE(decoded) << c.asset;
    EXPECT_EQ(*decoded, c.script) << c.asset;
  }
}

}  // namespace
}  // namespace plomix::platform::powershell
