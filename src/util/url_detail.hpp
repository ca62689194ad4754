#pragma once

// The parts of the URL parser shared between its files: percent-encoding, the host parser and the
// conversion of domain names to ASCII. Not for use outside src/util/url*.cpp and their tests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/utf.hpp"

namespace plomix::url::detail {

// The percent-encode sets of the URL Standard, each a superset of the one before.
enum class EncodeSet : std::uint8_t {
  C0Control,
  Fragment,
  Query,
  SpecialQuery,
  Path,
  Userinfo,
};

[[nodiscard]] bool in_encode_set(unsigned char c, EncodeSet set);
// Appends `c` to `out`, as "%XX" when it is in `set`. Bytes of UTF-8 sequences (>= 0x80) are in
// every set, so encoding byte by byte is the UTF-8 percent-encoding of each code point.
void append_encoded(std::string& out, unsigned char c, EncodeSet set);

// The host parser: the serialised host ("example.com", "1.2.3.4", "[::1]", an opaque host of a
// non-special URL), or the failure text.
[[nodiscard]] Result<std::string> parse_host(std::string_view input, bool is_opaque);

// "Domain to ASCII" with beStrict false: UTS #46 ToASCII (non-transitional, CheckBidi and
// CheckJoiners on, CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off) of an already
// percent-decoded domain. Forbidden code points are left for the caller to find.
[[nodiscard]] Result<std::string> domain_to_ascii(std::string_view domain);

// Punycode (RFC 3492) of the code points of one label, without the "xn--" prefix, and back.
[[nodiscard]] std::optional<std::string> punycode_encode(const std::vector<char32_t>& label);
[[nodiscard]] std::optional<std::vector<char32_t>> punycode_decode(std::string_view text);

// Symbols that UTS #46 keeps valid in domain names but IDNA2008 (and so libidn2) disallows, such
// as U+2603 SNOWMAN or emoji.
[[nodiscard]] bool is_uts46_only_symbol(char32_t c);

// The code points of valid UTF-8, or nullopt.
[[nodiscard]] std::optional<std::vector<char32_t>> decode_utf8(std::string_view text);
using util::append_utf8;

}  // namespace plomix::url::detail
