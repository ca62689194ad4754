#include "util/utf.hpp"

#include <gtest/gtest.h>

#include <string>

namespace plomix::util {
namespace {

TEST(Utf8, ChecksAndNamesWhereTheBadSequenceBegins) {
  const struct {
    std::string_view text;
    std::string_view error;  // empty: valid
  } cases[] = {
      {"", ""},
      {"plain ASCII", ""},
      {"Ж€😀\x7f", ""},
      {"\xF4\x8F\xBF\xBF", ""},  // U+10FFFF
      {"a\xFF"
       "b",
       "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},          // overlong
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // > U+10FFFF
      {"ab\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 2"},
      {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"Ж\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    const Status checked = check_utf8(c.text);
    EXPECT_EQ(is_valid_utf8(c.text), c.error.empty()) << c.text;
    EXPECT_EQ(checked.ok() ? std::string() : checked.error(), c.error) << c.text;
  }
}

TEST(Utf8, LossyDecodingReplacesEachBadSequenceOnce) {
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b\xE2\x82x\xF0\x9F\x98"),
            "a\uFFFDb\uFFFDx\uFFFD");
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\uFFFD\uFFFD");
  EXPECT_EQ(utf8_lossy("Привет"), "Привет");
}

TEST(Utf16, ConvertsBothWays) {
  const struct {
    std::string_view utf8;
    std::string_view utf16le;
  } cases[] = {
      {"", ""},
      {"A", std::string_view("A\0", 2)},
      {"Ж", "\x16\x04"},
      {"€", "\xAC\x20"},
      {"😀", std::string_view("\x3D\xD8\x00\xDE", 4)},
      {"\xEF\xBF\xBF", "\xFF\xFF"},
  };
  for (const auto& c : cases) {
    auto encoded = utf8_to_utf16le(c.utf8);
    ASSERT_TRUE(encoded.ok()) << c.utf8;
    EXPECT_EQ(*encoded, c.utf16le) << c.utf8;
    auto decoded = utf16le_to_utf8(c.utf16le);
    ASSERT_TRUE(decoded.ok()) << c.utf8;
    EXPECT_EQ(*decoded, c.utf8);
  }
  EXPECT_EQ(utf8_to_utf16le("a\xFF").error(), "invalid utf-8 sequence of 1 bytes from index 1");
  EXPECT_EQ(utf16le_to_utf8("A").error(), "invalid utf-16: odd number of bytes");
  EXPECT_EQ(utf16le_to_utf8(std::string_view("\x00\xD8", 2)).error(),
            "invalid utf-16: lone surrogate found");
  EXPECT_EQ(utf16le_to_utf8(std::string_view("\x00\xD8"
                                             "A\0",
                                             4))
                .error(),
            "invalid utf-16: lone surrogate found");
  EXPECT_EQ(utf16le_to_utf8(std::string_view("\x00\xDC\x00\xD8", 4)).error(),
            "invalid utf-16: lone surrogate found");
}

TEST(UnicodeText, TrimsEveryWhiteSpaceCharacter) {
  const struct {
    std::string_view text;
    std::string_view trimmed;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n\v\f\r abc \r\n", "abc"},
      {"a b", "a b"},
      {"\xC2\x85\xC2\xA0x\xE1\x9A\x80", "x"},                          // U+0085, U+00A0, U+1680
      {"\xE2\x80\x80\xE2\x80\x8Ay z\xE2\x80\xA8\xE2\x80\xA9", "y z"},  // U+2000, 200A, 2028/9
      {"\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80Имя\xE3\x80\x80", "Имя"},  // U+202F, 205F, 3000
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},      // U+200B is not white space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                              // neither is U+FEFF
      {" \xFF ", "\xFF"},
      {" \x80", "\x80"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(trim_whitespace(c.text), c.trimmed) << c.text;
}

TEST(UnicodeText, ControlCharacters) {
  for (char32_t c : {0u, 9u, 31u, 127u, 0x85u, 159u})
    EXPECT_TRUE(is_control(c)) << static_cast<unsigned>(c);
  for (char32_t c : {32u, 126u, 160u, 0x200Bu, 0x416u})
    EXPECT_FALSE(is_control(c)) << static_cast<unsigned>(c);
}

}  // namespace
}  // namespace plomix::util
