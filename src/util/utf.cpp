/*
 * Decodes UTF-8 one character at a time with decode_utf8, which classifies each position as a
 * well-formed character, an invalid sequence or a truncated tail. The validating, lossy, trimming,
 * control-search and quoting functions all walk the text by the lengths those steps return.
 * append_utf8 and the UTF-16LE converters go the other way, from code points to bytes. The checked
 * conversions report failures as Status or Result values with text messages.
 */
#include "util/utf.hpp"

#include <charconv>

#include <cstdint>

namespace plomix::util {
namespace {

// A continuation byte has the bit pattern 10xxxxxx.
bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// The code point of a failed step is 0, which callers must not read as a character.
Utf8Step invalid(std::size_t length) {
  return Utf8Step{Utf8Step::Kind::Invalid, 0, length};
}

// The low byte is written first, as little-endian order requires.
void append_utf16le_unit(std::string& out, std::uint16_t unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>(unit >> 8));
}

}  // namespace

// Reads bytes[pos] without a check, so pos must be below text.size(). Example: E2 82 AC gives 2,
// then 0x82, then 0x20AC with length 3.
Utf8Step decode_utf8(std::string_view text, std::size_t pos) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t left = text.size() - pos;
  const unsigned char first = bytes[pos];
  if (first < 0x80)
    return Utf8Step{Utf8Step::Kind::Ok, first, 1};

  // Only the second byte's range depends on the lead byte, and later bytes need only be
  // continuation bytes.
  std::size_t width = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (first >= 0xC2 && first <= 0xDF) {
    width = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    width = 3;
    if (first == 0xE0)
      second_low = 0xA0;  // shorter forms are overlong
    if (first == 0xED)
      second_high = 0x9F;  // U+D800 to U+DFFF are surrogates
  } else if (first >= 0xF0 && first <= 0xF4) {
    width = 4;
    if (first == 0xF0)
      second_low = 0x90;
    if (first == 0xF4)
      second_high = 0x8F;  // above U+10FFFF
  } else {
    // 0x80..0xC1 and 0xF5..0xFF begin no well-formed character.
    return invalid(1);
  }

  // Spans every remaining byte, so a caller that adds length reaches the end of the text.
  const auto incomplete = Utf8Step{Utf8Step::Kind::Incomplete, 0, left};
  if (left < 2)
    return incomplete;
  const unsigned char second = bytes[pos + 1];
  // Only the lead byte is rejected, so the next step starts at the bad byte itself.
  if (second < second_low || second > second_high)
    return invalid(1);
  // Keeps the lead byte's payload bits: mask 0x1F for width 2, 0x0F for width 3 and 0x07 for width
  // 4.
  char32_t code_point = (first & (0xFF >> (width + 1)));
  code_point = (code_point << 6) | (second & 0x3F);
  for (std::size_t i = 2; i < width; ++i) {
    if (left <= i)
      return incomplete;
    const unsigned char next = bytes[pos + i];
    // The invalid sequence covers the lead and the continuation bytes before this one. For E2 82
    // 41 that is two bytes, and the next step starts at 0x41.
    if (!is_continuation(next))
      return invalid(i);
    code_point = (code_point << 6) | (next & 0x3F);
  }
  return Utf8Step{Utf8Step::Kind::Ok, code_point, width};
}

std::size_t utf8_char_length(std::string_view text, std::size_t pos) {
  const Utf8Step step = decode_utf8(text, pos);
  return step.kind == Utf8Step::Kind::Ok ? step.length : 0;
}

std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t taken = 0; taken < count && pos < text.size(); ++taken) {
    const std::size_t length = utf8_char_length(text, pos);
    // A byte that begins no valid character advances by one, so an incomplete tail counts one per
    // byte.
    pos += length == 0 ? 1 : length;
  }
  return text.substr(0, pos);
}

Status check_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Skips decode_utf8 for ASCII bytes.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Utf8Step step = decode_utf8(text, pos);
    switch (step.kind) {
      case Utf8Step::Kind::Ok:
        pos += step.length;
        break;
      case Utf8Step::Kind::Invalid:
        return fail("invalid utf-8 sequence of " + std::to_string(step.length) +
                    " bytes from index " + std::to_string(pos));
      case Utf8Step::Kind::Incomplete:
        return fail("incomplete utf-8 byte sequence from index " + std::to_string(pos));
    }
  }
  return {};
}

bool is_valid_utf8(std::string_view text) {
  return check_utf8(text).ok();
}

// Each invalid sequence becomes a single U+FFFD, and so does an incomplete tail, because its
// length runs to the end.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Utf8Step step = decode_utf8(bytes, pos);
    if (step.kind == Utf8Step::Kind::Ok) {
      out.append(bytes.substr(pos, step.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    pos += step.length;
  }
  return out;
}

// Example: 0x20AC takes the three-byte branch: E2 82 AC.
void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

Result<std::string> utf8_to_utf16le(std::string_view text) {
  // After this check every decode step below is Ok, so kind is not tested again.
  if (Status valid = check_utf8(text); !valid)
    return valid.failure();
  std::string out;
  // An upper bound: each UTF-8 byte yields at most two output bytes.
  out.reserve(text.size() * 2);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Step step = decode_utf8(text, pos);
    pos += step.length;
    if (step.code_point < 0x10000) {
      append_utf16le_unit(out, static_cast<std::uint16_t>(step.code_point));
    } else {
      // Example: U+1F600 gives offset 0xF600, a high unit of 0xD800 + 0x3D = 0xD83D and a low unit
      // of 0xDC00 + 0x200 = 0xDE00.
      const char32_t offset = step.code_point - 0x10000;
      append_utf16le_unit(out, static_cast<std::uint16_t>(0xD800 + (offset >> 10)));
      append_utf16le_unit(out, static_cast<std::uint16_t>(0xDC00 + (offset & 0x3FF)));
    }
  }
  return out;
}

Result<std::string> utf16le_to_utf8(std::string_view bytes) {
  if (bytes.size() % 2 != 0)
    return fail("invalid utf-16: odd number of bytes");
  const auto unit_at = [&](std::size_t index) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2 * index]) |
                                      (static_cast<unsigned char>(bytes[2 * index + 1]) << 8));
  };
  const std::size_t units = bytes.size() / 2;
  std::string out;
  out.reserve(units);
  for (std::size_t i = 0; i < units; ++i) {
    const std::uint16_t unit = unit_at(i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      append_utf8(out, unit);
      continue;
    }
    // A low surrogate first, or a high surrogate as the last unit, fails.
    if (unit > 0xDBFF || i + 1 == units)
      return fail("invalid utf-16: lone surrogate found");
    const std::uint16_t low = unit_at(i + 1);
    if (low < 0xDC00 || low > 0xDFFF)
      return fail("invalid utf-16: lone surrogate found");
    append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit - 0xD800) << 10) | (low - 0xDC00)));
    // Skips the low unit already consumed.
    ++i;
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Step step = decode_utf8(text, begin);
    // Stops at the first invalid byte as well, which keeps that byte.
    if (step.kind != Utf8Step::Kind::Ok || !is_white_space(step.code_point))
      break;
    begin += step.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // The last character starts at the nearest byte that is not a continuation byte.
    std::size_t start = end - 1;
    // Backs up at most three bytes and never before begin, far enough for the lead of a four-byte
    // character.
    while (start > begin && end - start < 4 &&
           is_continuation(static_cast<unsigned char>(text[start])))
      --start;
    const Utf8Step step = decode_utf8(text, start);
    // A step that does not end exactly at end, as with stray continuation bytes, stops the trim.
    if (step.kind != Utf8Step::Kind::Ok || start + step.length != end ||
        !is_white_space(step.code_point))
      break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_control(char32_t code_point) {
  return code_point <= 31 || (code_point >= 127 && code_point <= 159);
}

bool has_control_character(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = decode_utf8(text, pos);
    // Failed steps carry code point 0, which is_control would accept, so kind Ok is required.
    if (step.kind == Utf8Step::Kind::Ok && is_control(step.code_point))
      return true;
    pos += step.length;
  }
  return false;
}

std::string debug_quote(std::string_view bytes) {
  // Read as the lossy reading gives it: a byte that is not UTF-8 shows as U+FFFD, never as the
  // NUL that the decoder's failed step holds.
  const std::string text = utf8_lossy(bytes);
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const util::Utf8Step step = decode_utf8(text, pos);
    const char32_t c = step.code_point;
    pos += step.length;
    // Each case appends its escape and continues with the next character. Every other character
    // falls through to the control test below.
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (is_control(c)) {
      char hex[16];
      const auto end = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(c), 16).ptr;
      out += "\\u{";
      out.append(hex, end);
      out += '}';
    } else {
      // Re-encoding a decoded character gives back its original bytes.
      append_utf8(out, c);
    }
  }
  out += '"';
  return out;
}

}  // namespace plomix::util
