#include "util/base64.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#define PLOMIX_BASE64_SSSE3 1
#endif

namespace plomix::util {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> values{};
  for (auto& value : values)
    value = kInvalid;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return values;
}
constexpr std::array<std::uint8_t, 256> kValues = make_values();

// One table per position in a group of four: the symbol's six bits already shifted into place,
// or kBad (outside 24 bits) for a byte that is not in the alphabet. OR-ing the four entries gives
// the three bytes of a group, and any bad symbol shows as a value of kBad or above.
constexpr std::uint32_t kBad = 0x01000000;
constexpr std::array<std::uint32_t, 256> make_shifted(unsigned shift) {
  std::array<std::uint32_t, 256> table{};
  for (std::size_t i = 0; i < 256; ++i)
    table[i] = kValues[i] == kInvalid ? kBad : static_cast<std::uint32_t>(kValues[i]) << shift;
  return table;
}
constexpr std::array<std::uint32_t, 256> kShift18 = make_shifted(18);
constexpr std::array<std::uint32_t, 256> kShift12 = make_shifted(12);
constexpr std::array<std::uint32_t, 256> kShift6 = make_shifted(6);
constexpr std::array<std::uint32_t, 256> kShift0 = make_shifted(0);

std::string invalid_symbol(std::size_t offset, unsigned char byte) {
  return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

// Finds why `text` is not canonical Base64, checking in the order a decoder meets the problems:
// the length, each byte from the start (misplaced padding included), the amount of padding, the
// unused bits of the last symbol. Empty when the text is valid.
std::string find_error(std::string_view text) {
  const auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const std::size_t length = text.size();
  if (length % 4 == 1) {
    const unsigned char last = byte_at(length - 1);
    if (last != kPad && kValues[last] == kInvalid)
      return invalid_symbol(length - 1, last);
    return "Invalid input length.";
  }
  std::size_t symbols = 0;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char byte = byte_at(i);
    if (byte == kPad) {
      // Padding may only fill the third and fourth place of the final group.
      if (i % 4 < 2)
        return invalid_symbol(pads > 0 ? first_pad : i, byte);
      if (pads == 0)
        first_pad = i;
      ++pads;
      continue;
    }
    if (pads > 0)
      return invalid_symbol(first_pad, kPad);
    if (kValues[byte] == kInvalid)
      return invalid_symbol(i, byte);
    ++symbols;
  }
  if ((symbols + pads) % 4 != 0)
    return "Invalid padding";
  const std::size_t remainder = symbols % 4;
  if (remainder != 0) {
    const unsigned char last = byte_at(symbols - 1);
    const std::uint8_t unused_mask = remainder == 2 ? 0x0F : 0x03;
    if ((kValues[last] & unused_mask) != 0)
      return "Invalid last symbol " + std::to_string(last) + ", offset " +
             std::to_string(symbols - 1) + ".";
  }
  return {};
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t full = bytes.size() / 3;
  const std::size_t rest = bytes.size() % 3;
  std::string out((full + (rest != 0 ? 1 : 0)) * 4, '\0');
  char* o = out.data();
  for (std::size_t g = 0; g < full; ++g, in += 3, o += 4) {
    const std::uint32_t n = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    o[0] = kAlphabet[(n >> 18) & 0x3F];
    o[1] = kAlphabet[(n >> 12) & 0x3F];
    o[2] = kAlphabet[(n >> 6) & 0x3F];
    o[3] = kAlphabet[n & 0x3F];
  }
  if (rest != 0) {
    const std::uint32_t n =
        (std::uint32_t{in[0]} << 16) | (rest == 2 ? std::uint32_t{in[1]} << 8 : 0);
    o[0] = kAlphabet[(n >> 18) & 0x3F];
    o[1] = kAlphabet[(n >> 12) & 0x3F];
    o[2] = rest == 2 ? kAlphabet[(n >> 6) & 0x3F] : kPad;
    o[3] = kPad;
  }
  return out;
}

namespace {

#if defined(PLOMIX_BASE64_SSSE3)
// Sixteen symbols at a time with SSSE3's byte shuffles, for the processors that have it (checked
// at run time: the program is built for every x86-64): each symbol's value comes from its two
// halves through small tables, which also tell the bytes outside the alphabet; the values are
// then packed into twelve bytes. Writes sixteen bytes per step, the last four of no use, so the
// caller leaves room behind each step. Returns how many groups it decoded: all of `groups`, or
// fewer when a step met a byte outside the alphabet (left for the caller to find).
__attribute__((target("ssse3"))) std::size_t decode_groups_ssse3(const unsigned char* in,
                                                                  unsigned char* out,
                                                                  std::size_t groups) {
  // Per low half of a byte, the classes of byte it can be part of; per high half, the class it
  // is; a byte is outside the alphabet when the two share a bit.
  const __m128i lut_lo = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                       0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m128i lut_hi = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // What to add to a symbol, by its high half ('/' has a row of its own), to get its value.
  const __m128i lut_roll = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i low_half = _mm_set1_epi8(0x0F);
  const __m128i slash = _mm_set1_epi8('/');
  const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  std::size_t done = 0;
  for (; done + 4 <= groups; done += 4, in += 16, out += 12) {
    const __m128i symbols = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i high = _mm_and_si128(_mm_srli_epi32(symbols, 4), low_half);
    const __m128i low = _mm_and_si128(symbols, low_half);
    const __m128i classes =
        _mm_and_si128(_mm_shuffle_epi8(lut_lo, low), _mm_shuffle_epi8(lut_hi, high));
    if (_mm_movemask_epi8(_mm_cmpgt_epi8(classes, _mm_setzero_si128())) != 0)
      break;
    const __m128i roll =
        _mm_shuffle_epi8(lut_roll, _mm_add_epi8(_mm_cmpeq_epi8(symbols, slash), high));
    const __m128i values = _mm_add_epi8(symbols, roll);
    // Two symbols into twelve bits of each 16-bit lane, two lanes into 24 bits of each 32-bit
    // one, then the three bytes of each group in order.
    const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
    const __m128i groups_of_three = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(groups_of_three, pack));
  }
  return done;
}

bool has_ssse3() {
  static const bool supported = __builtin_cpu_supports("ssse3") != 0;
  return supported;
}
#endif

// Decodes `text` into `out`, which may be `text.data()` itself: each group of four symbols is
// read whole before its three bytes are written, and the output never overtakes the input. The
// number of bytes written, or nothing when the text is not canonical Base64 (what was written
// then is of no use).
std::optional<std::size_t> decode_groups(std::string_view text, unsigned char* out) {
  if (text.empty())
    return 0;
  if (text.size() % 4 != 0)
    return std::nullopt;

  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t groups = text.size() / 4;
  unsigned char* o = out;

  // Every group but the last holds four symbols.
  std::size_t g = 0;
#if defined(PLOMIX_BASE64_SSSE3)
  // Each step writes four bytes past its twelve: the groups it decodes stop three short of the
  // last one, so those bytes fall on groups decoded later (and, over the text itself, on
  // symbols already read).
  if (groups > 7 && has_ssse3()) {
    g = decode_groups_ssse3(in, o, groups - 7);
    in += g * 4;
    o += g * 3;
  }
#endif
  std::uint32_t bad = 0;
  for (; g + 1 < groups; ++g, in += 4, o += 3) {
    const std::uint32_t n = kShift18[in[0]] | kShift12[in[1]] | kShift6[in[2]] | kShift0[in[3]];
    bad |= n;
    o[0] = static_cast<unsigned char>(n >> 16);
    o[1] = static_cast<unsigned char>(n >> 8);
    o[2] = static_cast<unsigned char>(n);
  }
  if (bad >= kBad)
    return std::nullopt;

  // The last group: two, three or four symbols, padded to four.
  const std::size_t pads = in[3] != kPad ? 0 : (in[2] != kPad ? 1 : 2);
  std::uint32_t n = kShift18[in[0]] | kShift12[in[1]];
  if (pads < 2)
    n |= kShift6[in[2]];
  if (pads < 1)
    n |= kShift0[in[3]];
  const std::uint32_t unused_bits = pads == 2 ? 0xFFFF : (pads == 1 ? 0xFF : 0);
  if (n >= kBad || (n & unused_bits) != 0)
    return std::nullopt;
  o[0] = static_cast<unsigned char>(n >> 16);
  if (pads < 2)
    o[1] = static_cast<unsigned char>(n >> 8);
  if (pads < 1)
    o[2] = static_cast<unsigned char>(n);
  return groups * 3 - pads;
}

// Decodes over their own bytes the groups of four symbols at the start of `text`, up to the
// first group that holds a byte outside the alphabet (padding included) and at most `limit`;
// returns how many. Their bytes are then the first three per group of the text, and the
// symbols after them are as they were.
std::size_t decode_leading_groups(unsigned char* text, std::size_t limit) {
  std::size_t g = 0;
#if defined(PLOMIX_BASE64_SSSE3)
  // Over the text's own bytes the four bytes each step writes past its twelve fall on symbols
  // it has read already.
  if (limit >= 4 && has_ssse3())
    g = decode_groups_ssse3(text, text, limit);
#endif
  for (; g < limit; ++g) {
    const unsigned char* in = text + g * 4;
    const std::uint32_t n = kShift18[in[0]] | kShift12[in[1]] | kShift6[in[2]] | kShift0[in[3]];
    if (n >= kBad)
      break;
    unsigned char* o = text + g * 3;
    o[0] = static_cast<unsigned char>(n >> 16);
    o[1] = static_cast<unsigned char>(n >> 8);
    o[2] = static_cast<unsigned char>(n);
  }
  return g;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  auto written = decode_groups(text, reinterpret_cast<unsigned char*>(out.data()));
  if (!written)
    return fail(find_error(text));
  out.resize(*written);
  return out;
}

bool base64_decode_in_place(std::string& text) {
  auto written = decode_groups(text, reinterpret_cast<unsigned char*>(text.data()));
  if (!written)
    return false;
  text.resize(*written);
  return true;
}

bool base64_decode_in_place_ignoring(std::string& text, bool (*ignored)(char)) {
  auto* bytes = reinterpret_cast<unsigned char*>(text.data());
  // Never the last group, which may hold padding: what follows the leading groups is then never
  // empty, and is decoded with the rules for the end of the text.
  const std::size_t whole = text.size() / 4;
  const std::size_t leading = whole > 0 ? decode_leading_groups(bytes, whole - 1) : 0;
  const std::size_t read = leading * 4;
  const std::size_t written = leading * 3;
  text.erase(std::remove_if(text.begin() + static_cast<std::ptrdiff_t>(read), text.end(), ignored),
             text.end());
  auto decoded =
      decode_groups(std::string_view(text).substr(read), bytes + written);
  if (!decoded)
    return false;
  text.resize(written + *decoded);
  return true;
}

}  // namespace plomix::util
