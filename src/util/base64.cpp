#include "util/base64.hpp"

#include <array>
#include <cstdint>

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

Result<std::string> base64_decode(std::string_view text) {
  if (text.empty())
    return std::string();
  if (text.size() % 4 != 0)
    return fail(find_error(text));

  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t groups = text.size() / 4;
  std::string out(groups * 3, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());

  // Every group but the last holds four symbols.
  std::uint32_t bad = 0;
  for (std::size_t g = 0; g + 1 < groups; ++g, in += 4, o += 3) {
    const std::uint32_t n = kShift18[in[0]] | kShift12[in[1]] | kShift6[in[2]] | kShift0[in[3]];
    bad |= n;
    o[0] = static_cast<unsigned char>(n >> 16);
    o[1] = static_cast<unsigned char>(n >> 8);
    o[2] = static_cast<unsigned char>(n);
  }
  if (bad >= kBad)
    return fail(find_error(text));

  // The last group: two, three or four symbols, padded to four.
  const std::size_t pads = in[3] != kPad ? 0 : (in[2] != kPad ? 1 : 2);
  std::uint32_t n = kShift18[in[0]] | kShift12[in[1]];
  if (pads < 2)
    n |= kShift6[in[2]];
  if (pads < 1)
    n |= kShift0[in[3]];
  const std::uint32_t unused_bits = pads == 2 ? 0xFFFF : (pads == 1 ? 0xFF : 0);
  if (n >= kBad || (n & unused_bits) != 0)
    return fail(find_error(text));
  o[0] = static_cast<unsigned char>(n >> 16);
  o[1] = static_cast<unsigned char>(n >> 8);
  o[2] = static_cast<unsigned char>(n);
  out.resize(out.size() - pads);
  return out;
}

}  // namespace plomix::util
