// Domain names to ASCII (UTS #46 ToASCII as browsers apply it), on top of libidn2.
//
// libidn2 implements UTS #46 on IDNA2008, which is stricter than what browsers do in ways that
// matter here, and which it has no switches for:
// - it refuses hyphens at the start or end of a label and in its third and fourth places
//   (CheckHyphens), even in pure ASCII labels;
// - it refuses ASCII punctuation such as '~' or '{' next to non-ASCII letters, which browsers
//   allow (UseSTD3ASCIIRules off);
// - it refuses symbols that UTS #46 keeps valid but IDNA2008 disallows (U+2603, emoji);
// - it refuses labels longer than 63 bytes and names longer than 255 (VerifyDnsLength).
// So labels are handled one by one: ASCII labels without the "xn--" prefix only need lower case
// (and never reach libidn2); the others go to libidn2, and when it refuses one for a hyphen,
// punctuation or such a symbol, those code points are replaced by a placeholder letter for its
// checks and put back into the Punycode afterwards. What remains refused: labels that need
// libidn2 and are longer than 63 bytes in ASCII, and punctuation or symbols in right-to-left
// labels (the placeholder is a left-to-right letter, so the Bidi rule refuses the mix). What
// remains unchecked: the Bidi rule for the left-to-right labels of a name that also has a
// right-to-left label ("0a.\u05D0"), since libidn2 checks each label on its own.

#include <idn2.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/ascii.hpp"
#include "util/url_detail.hpp"

namespace plomix::url::detail {
namespace {

constexpr const char* kBadIdn = "invalid international domain name";

struct Idn2Free {
  void operator()(std::uint8_t* text) const { idn2_free(text); }
};
using Idn2Text = std::unique_ptr<std::uint8_t, Idn2Free>;

// libidn2's UTS #46 processing: non-transitional, input brought to NFC, STD3 rules off. CheckBidi
// and CheckJoiners are always on in libidn2.
constexpr int kIdn2Flags = IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT;

struct Lookup {
  int code = IDN2_OK;
  std::string ascii;
};

Lookup idn2_lookup(const std::string& label) {
  std::uint8_t* raw = nullptr;
  int code = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(label.c_str()), &raw, kIdn2Flags);
  Idn2Text owned(raw);
  Lookup result{code, {}};
  if (code == IDN2_OK && owned)
    result.ascii = reinterpret_cast<const char*>(owned.get());
  return result;
}

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80)
      return false;
  return true;
}

bool all_ascii(const std::vector<char32_t>& code_points) {
  for (char32_t c : code_points)
    if (c >= 0x80)
      return false;
  return true;
}

bool has_ace_prefix(std::string_view label) {
  return label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') &&
         (label[1] == 'n' || label[1] == 'N') && label[2] == '-' && label[3] == '-';
}

std::string utf8_of(const std::vector<char32_t>& code_points) {
  std::string out;
  for (char32_t c : code_points)
    append_utf8(out, c);
  return out;
}

// Letters that IDNA2008 allows everywhere, take part in no context rule and compose with
// nothing, so that standing in for a symbol or hyphen they change no other check.
constexpr std::array<char32_t, 3> kPlaceholders = {U'\u014B', U'\u0278', U'\u0283'};

// ASCII other than letters and digits (the hyphen, and punctuation that browsers allow in names)
// and the symbols of is_uts46_only_symbol.
bool is_substituted(char32_t c) {
  if (c < 0x80)
    return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
  return is_uts46_only_symbol(c);
}

// A label libidn2 refused for a hyphen or a UTS #46-only symbol, checked again with those code
// points replaced; the ASCII form with them put back, or nullopt.
std::optional<std::string> label_with_placeholders(std::string_view label) {
  bool ace = has_ace_prefix(label);
  std::string lower = ace ? util::ascii_lowercase(label) : std::string(label);
  auto decoded = ace ? punycode_decode(std::string_view(lower).substr(4)) : decode_utf8(label);
  if (!decoded)
    return std::nullopt;
  auto code_points = std::move(*decoded);

  char32_t placeholder = 0;
  for (char32_t candidate : kPlaceholders) {
    bool used = false;
    for (char32_t c : code_points)
      used = used || c == candidate;
    if (!used) {
      placeholder = candidate;
      break;
    }
  }
  if (placeholder == 0)
    return std::nullopt;

  std::vector<char32_t> replaced;
  for (char32_t& c : code_points) {
    if (is_substituted(c)) {
      replaced.push_back(c);
      c = placeholder;
    }
  }
  if (replaced.empty())
    return std::nullopt;

  if (ace) {
    // An A-label is checked as it stands; only its validity is in question.
    auto encoded = punycode_encode(code_points);
    if (!encoded)
      return std::nullopt;
    return idn2_lookup("xn--" + *encoded).code == IDN2_OK ? std::optional(lower) : std::nullopt;
  }

  auto checked = idn2_lookup(utf8_of(code_points));
  if (checked.code != IDN2_OK || !has_ace_prefix(checked.ascii))
    return std::nullopt;
  auto mapped = punycode_decode(std::string_view(checked.ascii).substr(4));
  if (!mapped)
    return std::nullopt;
  std::size_t next = 0;
  for (char32_t& c : *mapped) {
    if (c != placeholder)
      continue;
    if (next == replaced.size())
      return std::nullopt;
    c = replaced[next++];
  }
  if (next != replaced.size())
    return std::nullopt;
  if (all_ascii(*mapped))
    return utf8_of(*mapped);
  auto encoded = punycode_encode(*mapped);
  if (!encoded)
    return std::nullopt;
  return "xn--" + *encoded;
}

// One label that is not plain ASCII, or that claims to be an A-label.
std::optional<std::string> label_to_ascii(std::string_view label) {
  if (has_ace_prefix(label)) {
    // UTS #46 refuses an A-label that is not valid Punycode or decodes to nothing but ASCII.
    auto decoded = punycode_decode(util::ascii_lowercase(label.substr(4)));
    if (!decoded || decoded->empty() || all_ascii(*decoded))
      return std::nullopt;
  } else if (!decode_utf8(label)) {
    return std::nullopt;
  }
  auto result = idn2_lookup(std::string(label));
  if (result.code == IDN2_OK)
    return std::move(result.ascii);
  // Punctuation comes back as a failed round trip through Punycode (in an A-label, which our
  // own decoder accepted above, as Punycode that libidn2 will not decode), the others by name.
  if (result.code == IDN2_DISALLOWED || result.code == IDN2_2HYPHEN ||
      result.code == IDN2_HYPHEN_STARTEND || result.code == IDN2_ALABEL_ROUNDTRIP_FAILED ||
      result.code == IDN2_PUNYCODE_BAD_INPUT)
    return label_with_placeholders(label);
  return std::nullopt;
}

// The length in bytes of a label separator at `text`: '.' or one of the three full stops that
// UTS #46 maps to it (U+3002, U+FF0E, U+FF61); 0 elsewhere.
std::size_t separator_length(std::string_view text) {
  if (!text.empty() && text[0] == '.')
    return 1;
  if (text.size() < 3)
    return 0;
  auto b0 = static_cast<unsigned char>(text[0]);
  auto b1 = static_cast<unsigned char>(text[1]);
  auto b2 = static_cast<unsigned char>(text[2]);
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x82)
    return 3;
  if (b0 == 0xEF && ((b1 == 0xBC && b2 == 0x8E) || (b1 == 0xBD && b2 == 0xA1)))
    return 3;
  return 0;
}

}  // namespace

Result<std::string> domain_to_ascii(std::string_view domain) {
  std::string out;
  out.reserve(domain.size());
  std::size_t start = 0;
  for (std::size_t i = 0;; ++i) {
    std::size_t separator = i < domain.size() ? separator_length(domain.substr(i)) : 0;
    if (i < domain.size() && separator == 0)
      continue;
    auto label = domain.substr(start, i - start);
    if (is_ascii(label) && !has_ace_prefix(label)) {
      for (char c : label)
        out += util::ascii_lower(c);
    } else {
      auto ascii = label_to_ascii(label);
      if (!ascii)
        return fail(kBadIdn);
      out += *ascii;
    }
    if (i >= domain.size())
      break;
    out += '.';
    i += separator - 1;
    start = i + 1;
  }
  return out;
}

std::optional<std::vector<char32_t>> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t c = 0;
    char32_t minimum = 0;
    if (byte < 0x80) {
      length = 1;
      c = byte;
    } else if ((byte & 0xE0) == 0xC0) {
      length = 2;
      c = byte & 0x1F;
      minimum = 0x80;
    } else if ((byte & 0xF0) == 0xE0) {
      length = 3;
      c = byte & 0x0F;
      minimum = 0x800;
    } else if ((byte & 0xF8) == 0xF0) {
      length = 4;
      c = byte & 0x07;
      minimum = 0x10000;
    } else {
      return std::nullopt;
    }
    if (i + length > text.size())
      return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80)
        return std::nullopt;
      c = (c << 6) | (next & 0x3F);
    }
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
      return std::nullopt;
    out.push_back(c);
    i += length;
  }
  return out;
}

}  // namespace plomix::url::detail
