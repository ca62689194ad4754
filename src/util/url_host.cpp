// Hosts of URLs: IPv6 in brackets, the opaque hosts of non-special URLs, and domains (with the
// IPv4 forms a domain turns into when its last label is a number).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/url_detail.hpp"

namespace plomix::url::detail {
namespace {

constexpr const char* kBadIpv4 = "invalid IPv4 address";
constexpr const char* kBadIpv6 = "invalid IPv6 address";
constexpr const char* kBadCharacter = "invalid domain character";
constexpr const char* kBadIdn = "invalid international domain name";

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

// Yields a digit's value, or -1 for any non-hex character, so callers can test a byte and read its
// value with one call.
int hex_value(int c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// The forbidden host code points; parse_opaque_host refuses these, and domains refuse them along
// with the extra bytes added below.
bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Domains also refuse C0 controls, DEL and '%'. The '%' check runs after percent_decode, so it
// only catches a '%' that was not followed by two hex digits.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// A '%' followed by two hex digits becomes that byte, so "%2e" gives '.'. Any other '%' is copied
// as it is. The result can hold forbidden bytes, which parse_host checks afterwards.
std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && hex_value(input[i + 1]) >= 0 &&
        hex_value(input[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

// The IPv4 number parser: decimal, octal after a leading "0", hexadecimal after "0x". Values
// beyond 32 bits are clamped to 2^32, which every caller refuses.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty())
    return std::nullopt;
  unsigned radix = 10;
  // "0x" with nothing after it leaves an empty string, so the loop does not run and "0x" reads as
  // 0.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 32;
  std::uint64_t value = 0;
  for (char c : input) {
    int digit = hex_value(static_cast<unsigned char>(c));
    if (digit < 0 || static_cast<unsigned>(digit) >= radix)
      return std::nullopt;
    value = value * radix + static_cast<unsigned>(digit);
    // Clamping keeps long digit strings from overflowing 64 bits. 2^32 is above every limit in
    // parse_ipv4, so a clamped value is always refused.
    if (value > kLimit)
      value = kLimit;
  }
  return value;
}

// Whether the host is to be read as an IPv4 address: its last label (a final empty label
// ignored) is all digits or an IPv4 number.
bool ends_in_number(std::string_view input) {
  if (!input.empty() && input.back() == '.')
    input.remove_suffix(1);
  auto dot = input.rfind('.');
  auto last = dot == std::string_view::npos ? input : input.substr(dot + 1);
  // An all-digit last label counts even when its value is out of range. "foo.09" therefore goes to
  // parse_ipv4 and fails there, instead of being kept as a domain.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos)
    return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view input) {
  if (!input.empty() && input.back() == '.')
    input.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  for (;;) {
    auto dot = input.find('.');
    // This runs before a part is parsed, so a fifth part fails even when it is valid.
    if (count == numbers.size())
      return fail(kBadIpv4);
    auto number = parse_ipv4_number(input.substr(0, dot));
    if (!number)
      return fail(kBadIpv4);
    numbers[count++] = *number;
    if (dot == std::string_view::npos)
      break;
    input.remove_prefix(dot + 1);
  }
  std::uint64_t address = numbers[count - 1];
  // The last number must fit in the bytes it covers: 2^32 for one part, 2^24 for two, 2^16 for
  // three, 2^8 for four.
  if (address >= (std::uint64_t{1} << (8 * (5 - count))))
    return fail(kBadIpv4);
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255)
      return fail(kBadIpv4);
    address += numbers[i] << (8 * (3 - i));
  }
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0)
      out += '.';
  }
  return out;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::size_t compress = address.size();
  // best starts at 1, so a single zero piece is never compressed. The strict '>' keeps the first
  // of two equally long runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < address.size();) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < address.size() && address[end] == 0)
      ++end;
    if (end - i > best) {
      best = end - i;
      compress = i;
    }
    i = end;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i == compress) {
      // At index 0 both colons are written here. Anywhere else, the previous piece already wrote
      // one. [1,0,0,0,0,0,0,2] becomes "[1::2]".
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    std::uint16_t piece = address[i];
    bool started = false;
    // Lower-case hex without leading zeros; a zero piece prints as "0".
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = (piece >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out += kHexLower[digit];
        started = true;
      }
    }
    if (i != address.size() - 1)
      out += ':';
  }
  out += ']';
  return out;
}

Result<std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  // Gives -1 past the end of the input, so every lookahead can stop on that value without a
  // separate bounds check.
  auto at = [&](std::size_t i) {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
  };

  // A leading ':' must be "::". compress records the piece index where the run of zeros will be
  // inserted.
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':')
      return fail(kBadIpv6);
    pointer += 2;
    compress = ++piece_index;
  }
  while (at(pointer) != -1) {
    if (piece_index == 8)
      return fail(kBadIpv6);
    // Reaching ':' here means it follows the ':' a piece already consumed, which makes "::". A
    // second "::" fails.
    if (at(pointer) == ':') {
      if (compress)
        return fail(kBadIpv6);
      ++pointer;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // A piece takes at most four hex digits. A fifth digit is neither ':' nor '.', so it fails
    // below.
    while (length < 4 && hex_value(at(pointer)) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(pointer)));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      // An IPv4 address in the last 32 bits.
      if (length == 0)
        return fail(kBadIpv6);
      // The hex digits just read are re-read as decimal. piece_index must be 6 or less so that two
      // pieces are left for the 32 bits.
      pointer -= length;
      if (piece_index > 6)
        return fail(kBadIpv6);
      int numbers_seen = 0;
      while (at(pointer) != -1) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4)
            ++pointer;
          else
            return fail(kBadIpv6);
        }
        int c = at(pointer);
        if (c < '0' || c > '9')
          return fail(kBadIpv6);
        while (c >= '0' && c <= '9') {
          auto number = static_cast<unsigned>(c - '0');
          if (!ipv4_piece)
            ipv4_piece = number;
          else if (*ipv4_piece == 0)
            return fail(kBadIpv6);
          else
            ipv4_piece = *ipv4_piece * 10 + number;
          if (*ipv4_piece > 255)
            return fail(kBadIpv6);
          c = at(++pointer);
        }
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        // Each pair of decimal numbers fills one 16-bit piece.
        if (numbers_seen == 2 || numbers_seen == 4)
          ++piece_index;
      }
      if (numbers_seen != 4)
        return fail(kBadIpv6);
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      // A trailing single ':' such as "1:" fails.
      if (at(pointer) == -1)
        return fail(kBadIpv6);
    } else if (at(pointer) != -1) {
      return fail(kBadIpv6);
    }
    address[piece_index++] = static_cast<std::uint16_t>(value);
  }
  // Moves the pieces written after compress to the end of the array, leaving zeros between. For
  // "1::2" the array is [1,2,0,...] with compress 1; one swap moves the 2 to index 7.
  if (compress) {
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return fail(kBadIpv6);
  }
  return serialize_ipv6(address);
}

// Non-special URLs keep their host without decoding. Only controls and bytes >= 0x80 are
// percent-encoded, and '%' passes through as it is.
Result<std::string> parse_opaque_host(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    auto byte = static_cast<unsigned char>(c);
    if (is_forbidden_host_code_point(byte))
      return fail(kBadCharacter);
    append_encoded(out, byte, EncodeSet::C0Control);
  }
  return out;
}

}  // namespace

bool in_encode_set(unsigned char c, EncodeSet set) {
  // Controls, DEL and every byte >= 0x80 are in all sets.
  if (c < 0x20 || c > 0x7E)
    return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_encode_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_encode_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_encode_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  // Reached only for a value outside the enumerators; such a value is treated as encoded.
  return true;
}

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  if (!in_encode_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  out += '%';
  // Escapes use upper-case hex, so 0x7F becomes "%7F".
  out += kHexUpper[c >> 4];
  out += kHexUpper[c & 0xF];
}

Result<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    // A '[' without a closing ']' (including "[" alone) fails as IPv6 instead of being read as a
    // domain.
    if (input.size() < 2 || input.back() != ']')
      return fail(kBadIpv6);
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque)
    return parse_opaque_host(input);
  // Decoding comes first, so "%2F" is refused as '/' by the check below.
  auto domain = percent_decode(input);
  // ToASCII keeps ASCII as it is (but for case), so a forbidden ASCII code point fails the host
  // whatever else the name holds; finding it first gives the clearer text.
  for (char c : domain)
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c)))
      return fail(kBadCharacter);
  auto ascii = domain_to_ascii(domain);
  if (!ascii)
    return ascii;
  // An empty host, for example from empty input, gives an empty string from domain_to_ascii and is
  // refused here.
  if (ascii->empty())
    return fail(kBadIdn);
  // Checked again on the converted text, whose non-ASCII labels come from libidn2 or the
  // placeholder path rather than straight from the input.
  for (char c : *ascii)
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c)))
      return fail(kBadCharacter);
  // If the last label is numeric, the whole host must be a valid IPv4 address. When it is not, the
  // host fails rather than staying a domain.
  if (ends_in_number(*ascii))
    return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace plomix::url::detail
