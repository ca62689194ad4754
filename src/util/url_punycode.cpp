// Punycode (RFC 3492), the encoding of the Unicode labels of domain names in ASCII.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/url_detail.hpp"

namespace plomix::url::detail {
namespace {

// Bootstring parameters: digits are base 36, each digit's threshold is clamped to 1..26, skew and
// damp shape adapt, and decoding and encoding start at bias 72 and code point 0x80.
constexpr std::uint32_t kBase = 36;
constexpr std::uint32_t kTMin = 1;
constexpr std::uint32_t kTMax = 26;
constexpr std::uint32_t kSkew = 38;
constexpr std::uint32_t kDamp = 700;
constexpr std::uint32_t kInitialBias = 72;
constexpr std::uint32_t kInitialN = 0x80;
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// Damps delta by 700 after the first code point and halves it otherwise, then adds delta/points.
// Each division by 35 while delta exceeds 455 adds 36 to the result. Example: delta 7000, one
// point, first: 7000/700 = 10, plus 10 gives 20, no loop, so the bias is 36*20/58 = 12.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// The result is k - bias clamped to 1..26. With bias 72, k 36 gives 1 and k 108 gives 26.
std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
  if (k <= bias)
    return kTMin;
  if (k >= bias + kTMax)
    return kTMax;
  return k - bias;
}

char digit_char(std::uint32_t digit) {
  return static_cast<char>(digit < 26 ? 'a' + digit : '0' + (digit - 26));
}

// Both letter cases give one value, so decoding ignores case while encoding writes lowercase only.
std::optional<std::uint32_t> digit_value(char c) {
  if (c >= 'a' && c <= 'z')
    return static_cast<std::uint32_t>(c - 'a');
  if (c >= 'A' && c <= 'Z')
    return static_cast<std::uint32_t>(c - 'A');
  if (c >= '0' && c <= '9')
    return static_cast<std::uint32_t>(c - '0' + 26);
  return std::nullopt;
}

}  // namespace

// ASCII code points are copied first, and then every other code point is written as a delta in
// increasing code point order. Example: U+00FC alone has no basic part and no '-'. Its delta is
// 0xFC - 0x80 = 124, written as digits 19, 3 and 0 under thresholds 1, 1 and 26, which gives
// "tda".
std::optional<std::string> punycode_encode(const std::vector<char32_t>& label) {
  std::string out;
  for (char32_t c : label)
    if (c < 0x80)
      out += static_cast<char>(c);
  const auto basic = static_cast<std::uint32_t>(out.size());
  std::uint32_t handled = basic;
  if (basic > 0)
    out += '-';

  std::uint32_t n = kInitialN;
  std::uint32_t delta = 0;
  std::uint32_t bias = kInitialBias;
  while (handled < label.size()) {
    std::uint32_t next = kMax;
    for (char32_t c : label)
      if (c >= n && c < next)
        next = c;
    // Returns nullopt when adding (next - n) * (handled + 1) would not fit in 32 bits.
    if (next - n > (kMax - delta) / (handled + 1))
      return std::nullopt;
    delta += (next - n) * (handled + 1);
    n = next;
    for (char32_t c : label) {
      // Each smaller code point adds one to delta, and a wrap to zero means overflow.
      if (c < n && ++delta == 0)
        return std::nullopt;
      if (c != n)
        continue;
      // Digits at or above t continue the integer and a digit below t ends it. Each later digit
      // weighs 36 - t times more.
      std::uint32_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        std::uint32_t t = threshold(k, bias);
        if (q < t)
          break;
        out += digit_char(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += digit_char(q);
      // first holds only for the first encoded code point, while handled still equals basic.
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

// Each integer read after the basic part gives both how far n advances and where the code point is
// inserted. Example: "tda" gives i = 19 + 3*35 = 124 with length 1, so 0xFC is inserted at
// position 0.
std::optional<std::vector<char32_t>> punycode_decode(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t in = 0;
  auto delimiter = text.rfind('-');
  if (delimiter != std::string_view::npos) {
    for (std::size_t i = 0; i < delimiter; ++i) {
      auto c = static_cast<unsigned char>(text[i]);
      if (c >= 0x80)
        return std::nullopt;
      out.push_back(c);
    }
    // The delimiter is consumed only when basic code points came before it.
    in = delimiter > 0 ? delimiter + 1 : 0;
  }

  std::uint32_t n = kInitialN;
  std::uint32_t i = 0;
  std::uint32_t bias = kInitialBias;
  while (in < text.size()) {
    std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (in >= text.size())
        return std::nullopt;
      auto digit = digit_value(text[in++]);
      // A character outside the alphabet fails here, and so does a leading '-' left unconsumed.
      if (!digit || *digit > (kMax - i) / w)
        return std::nullopt;
      i += *digit * w;
      std::uint32_t t = threshold(k, bias);
      if (*digit < t)
        break;
      if (w > kMax / (kBase - t))
        return std::nullopt;
      w *= kBase - t;
    }
    auto length = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(i - old_i, length, old_i == 0);
    // i / length advances n and i % length is the insertion slot.
    if (i / length > kMax - n)
      return std::nullopt;
    n += i / length;
    i %= length;
    // Only Unicode scalar values enter the output.
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF))
      return std::nullopt;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

}  // namespace plomix::url::detail
