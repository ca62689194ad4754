/*
 * Tests the Base64 codec: base64_encode, the allocating base64_decode that returns a value or an
 * error text, and two in-place decoders that overwrite their input, one of which skips bytes a
 * predicate marks. Known vectors and round trips check that all decoders agree. Further tests
 * check that each non-alphabet byte is reported at its exact offset, that skipped bytes may stand
 * anywhere, and that padding and trailing bits are strict.
 */
#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace plomix::util {
namespace {

// Used only to pick the byte values that must be rejected.
constexpr std::string_view kAlphabetForTests =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Lengths 0 to 6 cover each remainder: one leftover byte gives two symbols and '==', and two give
// three symbols and '='.
TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  const struct {
    std::string_view bytes;
    std::string_view text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/"},
      {std::string_view("\0\0\0\0", 4), "AAAAAA=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    auto decoded = base64_decode(c.text);
    ASSERT_TRUE(decoded.ok()) << c.text << ": " << decoded.error();
    EXPECT_EQ(*decoded, c.bytes);
    std::string in_place(c.text);
    ASSERT_TRUE(base64_decode_in_place(in_place)) << c.text;
    EXPECT_EQ(in_place, c.bytes);
  }
}

TEST(Base64, RoundTripsEveryByteAndLength) {
  std::string bytes;
  // 7 and 256 are coprime, so i*7%256 walks all 256 values; lengths run from 1 to 770, hitting
  // each length mod 3 many times.
  for (int i = 0; i < 256 * 3 + 2; ++i) {
    bytes.push_back(static_cast<char>(i * 7 % 256));
    auto decoded = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(decoded.ok()) << bytes.size();
    ASSERT_EQ(*decoded, bytes);
    // Over its own bytes: the output never overtakes the symbols still to be read.
    std::string in_place = base64_encode(bytes);
    ASSERT_TRUE(base64_decode_in_place(in_place)) << bytes.size();
    ASSERT_EQ(in_place, bytes);
  }
}

TEST(Base64, EveryByteOutsideTheAlphabetIsFoundAtEveryOffset) {
  // The decoder takes many symbols at a time: each byte that is no symbol, at each offset
  // within and across its steps and in what it leaves to the end, is found there.
  std::string bytes(96, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(i * 37 % 256);
  // 96 bytes is a multiple of 3, so the text is exactly 96/3*4 = 128 symbols, and the substituted
  // byte is its only fault.
  const std::string encoded = base64_encode(bytes);  // 128 symbols, no padding
  for (int value = 0; value < 256; ++value) {
    const auto byte = static_cast<char>(value);
    // The '=' byte is left out, since at the end it can be read as padding.
    if (byte == '=' || kAlphabetForTests.find(byte) != std::string_view::npos)
      continue;
    for (std::size_t at = 0; at < encoded.size(); ++at) {
      std::string text = encoded;
      text[at] = byte;
      auto decoded = base64_decode(text);
      ASSERT_FALSE(decoded.ok()) << value << " at " << at;
      // For example, a space at offset 5 must give "Invalid symbol 32, offset 5.".
      EXPECT_EQ(decoded.error(), "Invalid symbol " + std::to_string(value) + ", offset " +
                                     std::to_string(at) + ".");
      EXPECT_FALSE(base64_decode_in_place(text)) << value << " at " << at;
    }
  }
}

TEST(Base64, IgnoredBytesAreDroppedWhereverTheyStand) {
  // Decoding over the text's own bytes while dropping the ignored ones gives what dropping them
  // first and then decoding gives: for ignored bytes at every offset, inside the padding, in
  // lines, and for texts that are not Base64 once they are dropped.
  const auto is_space = [](char c) { return c == ' ' || c == '\n'; };
  // The reference removes spaces and newlines first, then decodes strictly.
  auto reference = [&](std::string text) {
    text.erase(std::remove_if(text.begin(), text.end(), is_space), text.end());
    return base64_decode(text);
  };
  std::vector<std::string> texts;
  for (std::size_t size : {std::size_t{94}, std::size_t{95}, std::size_t{96}}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
      bytes[i] = static_cast<char>(i * 53 % 256);
    const std::string encoded = base64_encode(bytes);
    texts.push_back(encoded);
    for (std::size_t at = 0; at <= encoded.size(); ++at) {
      // A '-' is not ignored, so these texts must fail in both paths.
      texts.push_back(encoded.substr(0, at) + " " + encoded.substr(at));
      texts.push_back(encoded.substr(0, at) + "-" + encoded.substr(at));
    }
    std::string lines;
    for (std::size_t at = 0; at < encoded.size(); at += 76)
      lines += encoded.substr(at, 76) + "\n";
    texts.push_back(lines);
    // Puts ignored bytes right before the final symbol, inside the padding.
    texts.push_back(encoded.substr(0, encoded.size() - 1) + " \n " + encoded.back());
  }
  texts.insert(texts.end(), {"", " ", "Zg= =", "Zg=\n=", "Z g==", "Zg==Zg==", "Zg ==Zg", "Zm9v YmFy",
                             "Zm9vYmF", "Zm9vY mFy ="});
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto expected = reference(text);
    std::string in_place = text;
    // Only success or failure can be compared, since the in-place call returns no error text.
    ASSERT_EQ(base64_decode_in_place_ignoring(in_place, is_space), expected.ok());
    if (expected.ok()) {
      EXPECT_TRUE(in_place == *expected);
    }
  }
}

// The table fixes these rules: bytes outside the alphabet, including space and newline, are
// reported at their offset. One symbol too many is a length error, and a missing or short '=' is a
// padding error. A last symbol with nonzero unused bits, like 'h' after 'Z', is rejected, and '='
// anywhere but the end is an invalid symbol.
TEST(Base64, DecodingIsStrict) {
  const std::string long_prefix(400, 'A');
  const struct {
    std::string text;
    std::string_view error;
  } cases[] = {
      {"Zm9v-A==", "Invalid symbol 45, offset 4."},
      {"Zm9v_A==", "Invalid symbol 95, offset 4."},
      {" Zm9vZg=", "Invalid symbol 32, offset 0."},
      {"Zm9vZg==\n\n\n\n", "Invalid symbol 61, offset 6."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm9vZ", "Invalid input length."},
      {"Z", "Invalid input length."},
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zm9vYg", "Invalid padding"},
      {"Zm9vYg=", "Invalid padding"},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"AAAAAAB=", "Invalid last symbol 66, offset 6."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Zg=A", "Invalid symbol 61, offset 2."},
      {"====", "Invalid symbol 61, offset 0."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"Zm9vYmFyQ===", "Invalid symbol 61, offset 9."},
      {long_prefix + "AA-A" + long_prefix, "Invalid symbol 45, offset 402."},
      {long_prefix + "Zg==", ""},
      {long_prefix + "Zh==", "Invalid last symbol 104, offset 401."},
  };
  // The long prefixes check that offsets stay absolute past the decoder's multi-symbol steps: the
  // '-' sits at 400 + 2 = 402.
  for (const auto& c : cases) {
    auto decoded = base64_decode(c.text);
    std::string in_place = c.text;
    // The in-place decoder must agree with the allocating one on success or failure.
    EXPECT_EQ(base64_decode_in_place(in_place), c.error.empty()) << c.text;
    if (c.error.empty()) {
      EXPECT_TRUE(decoded.ok()) << c.text;
    } else {
      ASSERT_FALSE(decoded.ok()) << c.text;
      EXPECT_EQ(decoded.error(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace plomix::util
