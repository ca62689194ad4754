/*
 * Reads and writes JSON text. Reader is a cursor over text_: each read call skips white space,
 * parses one value at pos_ and stores it, while read_struct, read_members, begin_array with
 * next_element, and skip_value walk containers, and finish checks that only white space remains.
 * The first failure sets failed_ and an error_ with line and column, and every later call then
 * returns at once, so a whole structure can be read before looking for an error. depth_ counts
 * open containers against MAX_DEPTH, and first_element_ holds per depth whether an array still
 * awaits its first element. Writer appends to out_, keeping per open container whether it has
 * items and whether a key awaits its value, so that it places commas and, in the Pretty style,
 * line breaks and indentation.
 */
#include "util/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/utf.hpp"

namespace plomix::json {
namespace {

// Message texts shared by several parse paths; fail_at appends the line and column to each.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kInvalidNumber = "invalid number";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Only these four bytes count as white space, so a form feed between values fails as an unexpected
// byte.
bool is_json_space(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// The position of the first byte at or after `pos` that is a quote, a backslash, below 0x20 or
// (with `stop_above_ascii`) above 0x7F. Long strings (a print order's Base64 payload) are almost
// entirely made of bytes that need nothing, so this loop is where their time goes: sixteen bytes
// at a time where the processor has SSE2 (every x86-64 one), else eight.
std::size_t skip_plain_bytes(std::string_view text, std::size_t pos, bool stop_above_ascii) {
  const char* data = text.data();
  const std::size_t size = text.size();
#if defined(__SSE2__)
  // Each comparison sets a lane to all ones where the byte matches; the three results are OR-ed
  // into one mask of stop bytes.
  const __m128i quotes = _mm_set1_epi8('"');
  const __m128i backslashes = _mm_set1_epi8('\\');
  // A signed comparison with 0x20 finds the bytes below it and those above 0x7F at once. Without
  // the latter, flipping the high bit of both sides makes it an unsigned one.
  const __m128i flip = _mm_set1_epi8(static_cast<char>(stop_above_ascii ? 0 : 0x80));
  // For example, without stop_above_ascii the byte 0x1F becomes 0x9F (-97), below the limit 0xA0
  // (-96), while 0xC3 becomes 0x43 and passes.
  const __m128i limit = _mm_xor_si128(_mm_set1_epi8(0x20), flip);
  while (pos + 16 <= size) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quotes), _mm_cmpeq_epi8(bytes, backslashes)),
                     _mm_cmplt_epi8(_mm_xor_si128(bytes, flip), limit));
    const int found = _mm_movemask_epi8(stop);
    // Bit i of the mask belongs to the byte at pos + i, so the lowest set bit is the first stop
    // byte: a mask of 0b100 gives pos + 2.
    if (found != 0)
      return pos + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(found)));
    pos += 16;
  }
#endif
  // Eight bytes per step in a 64-bit word. A borrow in the subtractions starts only at a byte that
  // is itself a stop, so a set high bit may sit on the wrong byte but never appears without a stop
  // in the word; the word loop then breaks and the byte loop below finds the exact position.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // The byte-below-0x20 test misses bytes with their high bit set, so when those must stop too the
  // word's own high bits are added.
  const std::uint64_t high_mask = stop_above_ascii ? ~std::uint64_t{0} : 0;
  while (pos + 8 <= size) {
    std::uint64_t word = 0;
    std::memcpy(&word, data + pos, sizeof word);
    const std::uint64_t quote = word ^ (kOnes * '"');
    const std::uint64_t backslash = word ^ (kOnes * '\\');
    // A byte's high bit is set here exactly when that word holds a byte to stop at.
    const std::uint64_t stop = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                               ((word - kOnes * 0x20) & ~word) | (word & high_mask);
    if ((stop & kHighs) != 0)
      break;
    pos += 8;
  }
  // Fewer than eight bytes left, or the word that held a stop: checked one byte at a time.
  while (pos < size) {
    const auto byte = static_cast<unsigned char>(data[pos]);
    if (byte < 0x20 || byte == '"' || byte == '\\' || (stop_above_ascii && byte >= 0x80))
      break;
    ++pos;
  }
  return pos;
}

// -1 marks a byte that is no hex digit; parse_hex4 tracks validity apart from the masked value it
// builds.
int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// The shortest digits that read back as `value` (finite, not zero), with the decimal exponent of
// the first digit: value = 0.d1d2... * 10^(exponent + 1).
struct Digits {
  // The significant digits without sign or point: 1.5e-7 gives "15" with exponent -7.
  std::string digits;
  int exponent = 0;
};

// to_chars in scientific form without a precision gives the shortest digits that round-trip; the
// sign is dropped with fabs and handled by the callers. For example 100.0 prints as "1e+02":
// digits "1", exponent 2. The '+' is skipped because from_chars for integers takes a leading '-'
// but not '+'.
Digits shortest_digits(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                                    std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  Digits out;
  const std::size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.')
      out.digits.push_back(c);
  }
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  out.exponent);
  return out;
}

// A double as a person reads it in a message: all digits, no exponent, and always a decimal
// point ("1.5", "100.0", "0.0001", "-0.0").
std::string plain_decimal(double value) {
  // The sign comes from signbit, so negative zero is written "-0.0".
  std::string out = std::signbit(value) ? "-" : "";
  if (value == 0) {
    out += "0.0";
    return out;
  }
  const Digits d = shortest_digits(value);
  // Worked cases: 0.0001 has digits "1", exponent -4, point -3, giving "0." then three zeros then
  // "1"; 100.0 has digits "1", point 3, giving "1" and two zeros and ".0"; 1.5 has digits "15",
  // point 1, giving "1.5".
  const int point = d.exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(d.digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += d.digits;
  } else if (point >= count) {
    out += d.digits;
    out.append(static_cast<std::size_t>(point - count), '0');
    out += ".0";
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(point));
  }
  return out;
}

// Whether a number literal that does not fit a double is too large (rather than too small): the
// decimal position of its first significant digit, moved by the exponent, is above zero.
bool magnitude_overflows(std::string_view literal) {
  // magnitude counts places before the decimal point, as `point` does in plain_decimal: 12.5 gives
  // 2, 0.005 gives -2. The literal has already passed scan_number, so its digits and signs are
  // well formed.
  std::size_t i = literal[0] == '-' ? 1 : 0;
  long long magnitude = 0;
  bool found = false;
  long long integer_digits = 0;
  for (; i < literal.size() && is_digit(literal[i]); ++i) {
    if (found || literal[i] != '0') {
      found = true;
      ++integer_digits;
    }
  }
  // "1e400" has one integer digit and exponent 400, so magnitude 401 and overflow; "0.001e-400"
  // has two zeros after the point, so -2 - 400 = -402 and underflow.
  if (found) {
    magnitude = integer_digits;
  } else if (i < literal.size() && literal[i] == '.') {
    long long zeros = 0;
    for (++i; i < literal.size() && literal[i] == '0'; ++i)
      ++zeros;
    magnitude = -zeros;
  }
  // Searching from i passes over the rest of the fraction digits, which do not change the
  // magnitude.
  i = literal.find_first_of("eE", i);
  if (i != std::string_view::npos) {
    ++i;
    bool negative = false;
    if (i < literal.size() && (literal[i] == '+' || literal[i] == '-'))
      negative = literal[i++] == '-';
    long long exponent = 0;
    for (; i < literal.size(); ++i)
      exponent = std::min(exponent * 10 + (literal[i] - '0'), 1'000'000'000LL);
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude > 0;
}

}  // namespace

// kind tells which one of the three value fields was set. Unsigned holds every non-negative
// integer that fits 64 bits, Signed only negative ones, Float everything else, negative zero
// included.
struct Reader::Number {
  enum class Kind { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;

  // Names the number in type and range errors; floats go through plain_decimal, so 1e20 reads
  // "100000000000000000000.0".
  [[nodiscard]] std::string describe() const {
    switch (kind) {
      case Kind::Unsigned:
        return "integer `" + std::to_string(unsigned_value) + "`";
      case Kind::Signed:
        return "integer `" + std::to_string(signed_value) + "`";
      case Kind::Float:
        break;
    }
    return "floating point `" + plain_decimal(float_value) + "`";
  }
};

Reader::Reader(std::string_view text) : text_(text) {}

void Reader::fail_at(std::size_t index, std::string_view message) {
  if (failed_)
    return;
  failed_ = true;
  index = std::min(index, text_.size());
  // The column counts the bytes of the line up to and including the one the problem was found
  // at; a problem found just after a line break is at column 0 of the next line.
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  error_.assign(message);
  error_ += " at line " + std::to_string(line) + " column " + std::to_string(index - line_start);
}

// The byte at pos_ is the offending one, so the column includes it.
void Reader::fail_peek(std::string_view message) {
  fail_at(pos_ + 1, message);
}

// The column ends just before the byte at pos_.
void Reader::fail_here(std::string_view message) {
  fail_at(pos_, message);
}

// False at the end of the text; a true result means text_[pos_] may be read, which every caller
// relies on.
bool Reader::skip_white_space() {
  while (pos_ < text_.size() && is_json_space(text_[pos_]))
    ++pos_;
  return pos_ < text_.size();
}

// depth_ is raised before the check, so at most MAX_DEPTH - 1 containers can be open at once; it
// comes down again when the container's closing bracket is consumed.
bool Reader::enter_container() {
  if (++depth_ >= MAX_DEPTH) {
    fail_peek("recursion limit exceeded");
    return false;
  }
  return true;
}

// The caller has consumed the first letter. pos_ moves past each compared byte first, so a wrong
// byte is included in the column; a text ending inside the word, such as "nul", fails as the end
// of a value.
void Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) {
      fail_at(pos_, kEofValue);
      return;
    }
    if (text_[pos_++] != expected) {
      fail_at(pos_, "expected ident");
      return;
    }
  }
}

// Checks the syntax of the number at pos_ and moves past it. A skipped number reports a cut-off
// end as an invalid number, a number being read as the end of the text.
bool Reader::scan_number(bool skipping, bool& is_float) {
  const std::size_t size = text_.size();
  const std::string_view eof = skipping ? kInvalidNumber : kEofValue;
  is_float = false;
  // A minus sign must be followed by a digit: "-" alone is an early end, "-x" and "-.5" are
  // invalid numbers.
  if (text_[pos_] == '-')
    ++pos_;
  if (pos_ >= size) {
    fail_at(pos_, eof);
    return false;
  }
  const char first = text_[pos_++];
  // A leading zero must stand alone in the integer part: "01" fails, "0" and "0.5" pass.
  if (first == '0') {
    if (pos_ < size && is_digit(text_[pos_])) {
      fail_peek(kInvalidNumber);
      return false;
    }
  } else if (first >= '1' && first <= '9') {
    while (pos_ < size && is_digit(text_[pos_]))
      ++pos_;
  } else {
    fail_at(pos_, kInvalidNumber);
    return false;
  }
  if (pos_ < size && text_[pos_] == '.') {
    ++pos_;
    is_float = true;
    // A point needs at least one digit after it: "1." fails, as the end of the text when that is
    // what follows.
    if (pos_ >= size || !is_digit(text_[pos_])) {
      fail_peek(pos_ >= size ? eof : kInvalidNumber);
      return false;
    }
    while (pos_ < size && is_digit(text_[pos_]))
      ++pos_;
  }
  // An exponent also makes the number a float, so "1e2" is read as the double 100.0, not the
  // integer 100.
  if (pos_ < size && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    is_float = true;
    if (pos_ < size && (text_[pos_] == '+' || text_[pos_] == '-'))
      ++pos_;
    if (pos_ >= size) {
      fail_at(pos_, eof);
      return false;
    }
    // pos_ has moved past the bad byte, so the column includes it.
    if (!is_digit(text_[pos_++])) {
      fail_at(pos_, kInvalidNumber);
      return false;
    }
    while (pos_ < size && is_digit(text_[pos_]))
      ++pos_;
  }
  return true;
}

// Reads the number at pos_: an integer that fits 64 bits as such, anything else as a double.
// Negative zero is the double -0.0, as integers have no sign for zero.
bool Reader::parse_number(Number& number) {
  const std::size_t start = pos_;
  bool is_float = false;
  if (!scan_number(false, is_float))
    return false;
  const std::string_view literal = text_.substr(start, pos_ - start);
  const bool negative = literal[0] == '-';
  if (!is_float) {
    const std::string_view digits = literal.substr(negative ? 1 : 0);
    std::uint64_t value = 0;
    // from_chars fails for more than 2^64 - 1, and such integers fall through to the double parse
    // below.
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (result.ec == std::errc()) {
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (!negative) {
        number.kind = Number::Kind::Unsigned;
        number.unsigned_value = value;
        return true;
      }
      // "-0" skips this branch and becomes -0.0 below. A magnitude of exactly 2^63 is mapped to
      // the minimum directly, as it cannot be negated as a 64-bit signed value:
      // "-9223372036854775808" is Signed, "-9223372036854775809" becomes a double.
      if (value != 0 && value <= kMinMagnitude) {
        number.kind = Number::Kind::Signed;
        number.signed_value = value == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                     : -static_cast<std::int64_t>(value);
        return true;
      }
    }
  }
  double value = 0;
  const auto result = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  // A result out of range either way is told apart by magnitude_overflows: too large fails, too
  // small becomes zero with the literal's sign. So "1e400" fails and "-1e-400" gives -0.0.
  if (result.ec == std::errc::result_out_of_range || std::isinf(value)) {
    if (magnitude_overflows(literal)) {
      fail_at(pos_, "number out of range");
      return false;
    }
    value = negative ? -0.0 : 0.0;
  }
  number.kind = Number::Kind::Float;
  number.float_value = value;
  return true;
}

bool Reader::parse_hex4(std::uint32_t& unit) {
  // With fewer than four bytes left the escape is cut off, so the position jumps to the end and
  // the error is the unfinished string.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    fail_at(pos_, kEofString);
    return false;
  }
  unit = 0;
  bool valid = true;
  // All four bytes are read before judging, so a bad digit is reported after the whole escape.
  for (std::size_t i = 0; i < 4; ++i) {
    const int digit = hex_value(text_[pos_ + i]);
    valid = valid && digit >= 0;
    unit = (unit << 4) | static_cast<std::uint32_t>(digit & 0xF);
  }
  pos_ += 4;
  if (!valid)
    fail_at(pos_, "invalid escape");
  return valid;
}

// pos_ is just after the backslash. Appends the escaped character to `out`; without `out` the
// escape is only checked for its form (a skipped string may hold any \u code unit).
bool Reader::parse_escape(std::string* out) {
  if (pos_ >= text_.size()) {
    fail_at(pos_, kEofString);
    return false;
  }
  const char kind = text_[pos_++];
  char simple = 0;
  switch (kind) {
    case '"':
    case '\\':
    case '/':
      simple = kind;
      break;
    case 'b':
      simple = '\b';
      break;
    case 'f':
      simple = '\f';
      break;
    case 'n':
      simple = '\n';
      break;
    case 'r':
      simple = '\r';
      break;
    case 't':
      simple = '\t';
      break;
    case 'u':
      break;
    default:
      fail_at(pos_, "invalid escape");
      return false;
  }
  if (simple != 0) {
    if (out != nullptr)
      out->push_back(simple);
    return true;
  }

  std::uint32_t unit = 0;
  if (!parse_hex4(unit))
    return false;
  if (out == nullptr)
    return true;
  // A unit from DC00 to DFFF cannot start a pair and fails.
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    fail_at(pos_, "lone leading surrogate in hex escape");
    return false;
  }
  if (unit < 0xD800 || unit > 0xDBFF) {
    util::append_utf8(*out, unit);
    return true;
  }
  // A leading surrogate must be followed by the escape of a trailing one.
  for (char expected : std::string_view("\\u")) {
    if (pos_ >= text_.size()) {
      fail_at(pos_, kEofString);
      return false;
    }
    if (text_[pos_++] != expected) {
      fail_at(pos_, "unexpected end of hex escape");
      return false;
    }
  }
  std::uint32_t low = 0;
  if (!parse_hex4(low))
    return false;
  if (low < 0xDC00 || low > 0xDFFF) {
    fail_at(pos_, "lone leading surrogate in hex escape");
    return false;
  }
  util::append_utf8(*out, 0x10000 + (((unit - 0xD800) << 10) | (low - 0xDC00)));
  return true;
}

// pos_ is just after the opening quote. Reads up to and including the closing quote into `out`
// (or only checks the string when `out` is null). Runs of bytes without escapes are copied whole.
bool Reader::parse_string(std::string* out) {
  const std::size_t size = text_.size();
  // run marks the start of the bytes not yet copied to `out`; they are appended in one piece at
  // each escape or at the closing quote.
  std::size_t run = pos_;
  bool reserved = false;
  // read_without_copy reads this to decide whether a view into the text holds the string.
  string_had_escape_ = false;
  if (out != nullptr)
    out->clear();
  for (;;) {
    // Stopping at every byte above 0x7F sends each multi-byte sequence through the UTF-8 check
    // below.
    pos_ = skip_plain_bytes(text_, pos_, true);
    if (pos_ >= size) {
      fail_at(size, kEofString);
      return false;
    }
    const auto byte = static_cast<unsigned char>(text_[pos_]);
    if (byte == '"') {
      if (out != nullptr)
        out->append(text_.data() + run, pos_ - run);
      ++pos_;
      return true;
    }
    if (byte == '\\') {
      string_had_escape_ = true;
      if (out != nullptr) {
        if (!reserved) {
          // The closing quote is not before the next quote byte, so this is a lower bound.
          const void* quote = std::memchr(text_.data() + pos_, '"', size - pos_);
          const std::size_t ahead = quote != nullptr
                                        ? static_cast<std::size_t>(static_cast<const char*>(quote) -
                                                                   (text_.data() + pos_))
                                        : size - pos_;
          out->reserve(pos_ - run + ahead);
          reserved = true;
        }
        out->append(text_.data() + run, pos_ - run);
      }
      ++pos_;
      if (!parse_escape(out))
        return false;
      run = pos_;
      continue;
    }
    // Raw control bytes are not allowed inside a string; pos_ moves first so the column includes
    // the byte.
    if (byte < 0x20) {
      ++pos_;
      fail_at(pos_, "control character (\\u0000-\\u001F) found while parsing a string");
      return false;
    }
    // An Incomplete step is reported at the end of the text as an unfinished string, any other bad
    // step one byte past its start.
    const util::Utf8Step step = util::decode_utf8(text_, pos_);
    if (step.kind == util::Utf8Step::Kind::Ok) {
      pos_ += step.length;
      continue;
    }
    if (step.kind == util::Utf8Step::Kind::Incomplete) {
      fail_at(size, kEofString);
      return false;
    }
    fail_at(pos_ + 1, "invalid unicode code point");
    return false;
  }
}

// The value at pos_ is of another kind than `expected`: consumes scalars (so the message can
// name them) and reports "invalid type: {what}, expected {expected}".
void Reader::invalid_type(std::string_view expected) {
  std::string what;
  // Callers have checked that pos_ is inside the text. The scalar is consumed so the message can
  // quote it, e.g. "invalid type: boolean `true`, expected u8".
  switch (text_[pos_]) {
    case 'n':
      ++pos_;
      parse_ident("ull");
      what = "null";
      break;
    case 't':
      ++pos_;
      parse_ident("rue");
      what = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      parse_ident("alse");
      what = "boolean `false`";
      break;
    case '"':
      ++pos_;
      // key_ serves as a scratch buffer here; it holds no member key at this point.
      if (parse_string(&key_))
        what = "string " + util::debug_quote(key_);
      break;
    // Containers are not consumed, so the error is reported just past the opening bracket's
    // position.
    case '[':
      what = "sequence";
      break;
    case '{':
      what = "map";
      break;
    default:
      if (text_[pos_] == '-' || is_digit(text_[pos_])) {
        Number number;
        if (parse_number(number))
          what = number.describe();
        break;
      }
      fail_peek("expected value");
      return;
  }
  // A malformed scalar has already set its own error, and fail_at would ignore this one anyway.
  if (failed_)
    return;
  std::string message = "invalid type: ";
  message += what;
  message += ", expected ";
  message += expected;
  fail_at(pos_, message);
}

// out keeps its value on any failure.
void Reader::read(bool& out) {
  if (failed_)
    return;
  if (!skip_white_space()) {
    fail_peek(kEofValue);
    return;
  }
  const char c = text_[pos_];
  if (c == 't' || c == 'f') {
    ++pos_;
    parse_ident(c == 't' ? "rue" : "alse");
    if (!failed_)
      out = c == 't';
    return;
  }
  invalid_type("a boolean");
}

// Checks the parsed number against Int: reading u8 from 300 gives "invalid value: integer `300`,
// expected u8", u32 from -1 is an invalid value too, and i32 from 1.0 gives "invalid type:
// floating point `1.0`, expected i32".
template <class Int>
void Reader::read_integer(Int& out, std::string_view name) {
  if (failed_)
    return;
  if (!skip_white_space()) {
    fail_peek(kEofValue);
    return;
  }
  const char c = text_[pos_];
  if (c != '-' && !is_digit(c)) {
    invalid_type(name);
    return;
  }
  Number number;
  if (!parse_number(number))
    return;
  using Limits = std::numeric_limits<Int>;
  switch (number.kind) {
    case Number::Kind::Unsigned:
      if (number.unsigned_value <= static_cast<std::uint64_t>(Limits::max())) {
        out = static_cast<Int>(number.unsigned_value);
        return;
      }
      break;
    case Number::Kind::Signed:
      // For an unsigned Int a negative number is always out of range, so this branch compiles
      // away.
      if constexpr (Limits::is_signed) {
        if (number.signed_value >= static_cast<std::int64_t>(Limits::min())) {
          out = static_cast<Int>(number.signed_value);
          return;
        }
      }
      break;
    case Number::Kind::Float: {
      std::string message = "invalid type: " + number.describe() + ", expected ";
      message += name;
      fail_at(pos_, message);
      return;
    }
  }
  std::string message = "invalid value: " + number.describe() + ", expected ";
  message += name;
  fail_at(pos_, message);
}

void Reader::read(std::uint8_t& out) {
  read_integer(out, "u8");
}
void Reader::read(std::uint16_t& out) {
  read_integer(out, "u16");
}
void Reader::read(std::uint32_t& out) {
  read_integer(out, "u32");
}
void Reader::read(std::uint64_t& out) {
  read_integer(out, "u64");
}
void Reader::read(std::int32_t& out) {
  read_integer(out, "i32");
}
void Reader::read(std::int64_t& out) {
  read_integer(out, "i64");
}

void Reader::read(double& out) {
  if (failed_)
    return;
  if (!skip_white_space()) {
    fail_peek(kEofValue);
    return;
  }
  const char c = text_[pos_];
  if (c != '-' && !is_digit(c)) {
    invalid_type("f64");
    return;
  }
  Number number;
  if (!parse_number(number))
    return;
  // Integers are converted to double, so an integer above 2^53 may be rounded.
  switch (number.kind) {
    case Number::Kind::Unsigned:
      out = static_cast<double>(number.unsigned_value);
      break;
    case Number::Kind::Signed:
      out = static_cast<double>(number.signed_value);
      break;
    case Number::Kind::Float:
      out = number.float_value;
      break;
  }
}

// parse_string clears out first, so after the opening quote out never keeps earlier text.
void Reader::read(std::string& out) {
  if (failed_)
    return;
  if (!skip_white_space()) {
    fail_peek(kEofValue);
    return;
  }
  if (text_[pos_] != '"') {
    invalid_type("a string");
    return;
  }
  ++pos_;
  parse_string(&out);
}

// On success the string is in `view`, pointing into the text, when it had no escape, else in
// `copy` with `view` empty; an empty string leaves both empty.
void Reader::read_without_copy(std::string& copy, std::string_view& view) {
  copy.clear();
  view = {};
  if (failed_)
    return;
  if (!skip_white_space()) {
    fail_peek(kEofValue);
    return;
  }
  if (text_[pos_] != '"') {
    invalid_type("a string");
    return;
  }
  const std::size_t start = ++pos_;
  // The view ends one byte before pos_, which is past the closing quote.
  if (parse_string(nullptr) && !string_had_escape_) {
    view = text_.substr(start, pos_ - 1 - start);
    return;
  }
  // Escapes, or a fault: read again into the copy. The checking pass does not look at what an
  // escape stands for, so a fault is found again this way, with the message read() gives.
  failed_ = false;
  error_.clear();
  // Rewinding to the first byte after the quote reads the same string again, now decoding its
  // escapes.
  pos_ = start;
  parse_string(&copy);
}

// Keys are matched against fields in order of declaration. Unknown keys are skipped each time they
// occur; only a known key seen twice fails as duplicate. Required fields that never appeared are
// reported after the closing brace.
void Reader::read_struct(std::string_view name, std::initializer_list<Field> fields) {
  std::vector<bool> seen(fields.size(), false);
  // The field of the key last met, found once for both callbacks.
  const Field* found = nullptr;
  // read_members calls this for each key before the colon and before `each`, so `found` belongs to
  // the key that `each` then reads.
  auto seen_before = [&](const std::string& key) {
    found = nullptr;
    for (const Field& f : fields) {
      if (f.key == key) {
        found = &f;
        break;
      }
    }
    return found != nullptr && seen[static_cast<std::size_t>(found - fields.begin())];
  };
  auto each = [&](const std::string&) {
    if (found == nullptr) {
      skip_value();
      return;
    }
    seen[static_cast<std::size_t>(found - fields.begin())] = true;
    found->read(*this);
  };
  if (!read_members("struct ", name, each, seen_before))
    return;
  std::size_t index = 0;
  for (const Field& f : fields) {
    if (f.required && !seen[index]) {
      std::string message = "missing field `";
      message += f.key;
      message += '`';
      fail_at(pos_, message);
      return;
    }
    ++index;
  }
}

// each must consume exactly the member's value; if it leaves the value unread, the next round
// fails on it as a missing comma.
bool Reader::read_members(std::string_view kind, std::string_view name,
                          CallbackRef<void(const std::string& key)> each,
                          CallbackRef<bool(const std::string& key)> seen_before) {
  if (failed_)
    return false;
  if (!skip_white_space()) {
    fail_peek(kEofValue);
    return false;
  }
  if (text_[pos_] != '{') {
    std::string expected(kind);
    expected += name;
    invalid_type(expected);
    return false;
  }
  if (!enter_container())
    return false;
  ++pos_;

  // Before the first member no comma is allowed; before every later one a comma is required.
  bool first = true;
  for (;;) {
    if (!skip_white_space()) {
      fail_peek(kEofObject);
      return false;
    }
    char c = text_[pos_];
    if (c == '}')
      break;
    if (!first) {
      if (c != ',') {
        fail_peek("expected `,` or `}`");
        return false;
      }
      ++pos_;
      if (!skip_white_space()) {
        fail_peek(kEofValue);
        return false;
      }
      c = text_[pos_];
    }
    first = false;
    // Reached only after a comma, as a '}' before the first member ends the loop above.
    if (c == '}') {
      fail_peek("trailing comma");
      return false;
    }
    if (c != '"') {
      fail_peek("key must be a string");
      return false;
    }
    ++pos_;
    if (!parse_string(&key_))
      return false;
    // White space is skipped first, so the duplicate is reported at the byte after it.
    if (seen_before(key_)) {
      skip_white_space();
      fail_at(pos_, "duplicate field `" + key_ + "`");
      return false;
    }
    if (!skip_white_space()) {
      fail_peek(kEofObject);
      return false;
    }
    if (text_[pos_] != ':') {
      fail_peek("expected `:`");
      return false;
    }
    ++pos_;
    each(key_);
    if (failed_)
      return false;
  }
  // Consumes the '}' and leaves the container.
  ++pos_;
  --depth_;
  return true;
}

// Iterative, with the open containers kept in a string, so that deep nesting costs no stack.
void Reader::skip_value() {
  if (failed_)
    return;
  // The stack of open brackets; depth_ still counts them against MAX_DEPTH.
  std::string open;
  for (;;) {
    if (!skip_white_space()) {
      fail_peek(kEofValue);
      return;
    }
    const char c = text_[pos_];
    bool opened = false;
    switch (c) {
      case 'n':
        ++pos_;
        parse_ident("ull");
        break;
      case 't':
        ++pos_;
        parse_ident("rue");
        break;
      case 'f':
        ++pos_;
        parse_ident("alse");
        break;
      case '"':
        ++pos_;
        parse_string(nullptr);
        break;
      case '[':
      case '{':
        if (!enter_container())
          return;
        ++pos_;
        open.push_back(c);
        opened = true;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          bool is_float = false;
          // skipping is true, so a number cut off by the end of the text fails as an invalid
          // number.
          scan_number(true, is_float);
          break;
        }
        fail_peek("expected value");
        return;
    }
    if (failed_)
      return;
    // A scalar outside any container is the whole value.
    if (open.empty())
      return;

    // After a value: close the containers that end here, or move past the comma to the next.
    bool accept_comma = !opened;
    char frame = open.back();
    for (;;) {
      if (!skip_white_space()) {
        fail_peek(frame == '[' ? kEofList : kEofObject);
        return;
      }
      const char next = text_[pos_];
      if (accept_comma && next == ',') {
        ++pos_;
        break;
      }
      // A closing bracket of the other kind fails: after a value as a missing comma, right after
      // an opener as an unexpected value.
      if ((next == ']' && frame == '[') || (next == '}' && frame == '{')) {
        ++pos_;
        --depth_;
        open.pop_back();
        if (open.empty())
          return;
        frame = open.back();
        accept_comma = true;
        continue;
      }
      if (accept_comma) {
        fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        return;
      }
      // The container was just opened and does not close here, so its first element follows.
      break;
    }
    // In an object each value is preceded by a key and a colon, which are checked here.
    if (frame == '{') {
      if (!skip_white_space()) {
        fail_peek(kEofObject);
        return;
      }
      if (text_[pos_] != '"') {
        fail_peek("key must be a string");
        return;
      }
      ++pos_;
      if (!parse_string(nullptr))
        return;
      if (!skip_white_space()) {
        fail_peek(kEofObject);
        return;
      }
      if (text_[pos_] != ':') {
        fail_peek("expected `:`");
        return;
      }
      ++pos_;
    }
  }
}

// Only peeks at the 'n'; read_null or another read then consumes the value.
bool Reader::next_is_null() {
  if (failed_)
    return false;
  return skip_white_space() && text_[pos_] == 'n';
}

void Reader::read_null() {
  if (failed_)
    return;
  if (!skip_white_space()) {
    fail_peek(kEofValue);
    return;
  }
  if (text_[pos_] != 'n') {
    // "unit" is the name the error gives to the expected null.
    invalid_type("unit");
    return;
  }
  ++pos_;
  parse_ident("ull");
}

// Call after the top-level value; only white space may follow it.
void Reader::finish() {
  if (failed_)
    return;
  if (skip_white_space())
    fail_peek("trailing characters");
}

// Pairs with next_element in a loop: "[1,2]" gives true, read 1, true, read 2, then false at ']'.
bool Reader::begin_array(std::string_view expected) {
  if (failed_)
    return false;
  if (!skip_white_space()) {
    fail_peek(kEofValue);
    return false;
  }
  if (text_[pos_] != '[') {
    invalid_type(expected);
    return false;
  }
  if (!enter_container())
    return false;
  ++pos_;
  // Kept per depth, so a nested array does not change its parent's state.
  first_element_[depth_] = true;
  return true;
}

// False at ']' after leaving the container, and on any failure; a comma with nothing after it
// before ']' fails as a trailing comma.
bool Reader::next_element() {
  if (failed_)
    return false;
  if (!skip_white_space()) {
    fail_peek(kEofList);
    return false;
  }
  char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (!first_element_[depth_]) {
    if (c != ',') {
      fail_peek("expected `,` or `]`");
      return false;
    }
    ++pos_;
    if (!skip_white_space()) {
      fail_peek(kEofValue);
      return false;
    }
    c = text_[pos_];
    if (c == ']') {
      fail_peek("trailing comma");
      return false;
    }
  }
  first_element_[depth_] = false;
  return true;
}

// --- writer ----------------------------------------------------------------------------------

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Room for the text without escapes plus the two quotes.
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t pos = 0;
  for (;;) {
    // Bytes above 0x7F are not stops here, so UTF-8 text is copied as it is; '/' is not escaped
    // either.
    const std::size_t stop = skip_plain_bytes(text, pos, false);
    out.append(text.data() + pos, stop - pos);
    if (stop == text.size())
      break;
    const auto byte = static_cast<unsigned char>(text[stop]);
    pos = stop + 1;
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0xF]);
        break;
    }
  }
  out.push_back('"');
}

Writer::Writer(Style style) : style_(style) {}

// Two spaces per open container.
void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(2 * has_items_.size(), ' ');
}

// After a key the value follows the colon directly; at the top level no separator is written.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty())
    return;
  if (has_items_.back())
    out_.push_back(',');
  has_items_.back() = true;
  if (style_ == Style::Pretty)
    newline_indent();
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  has_items_.push_back(false);
}

// Indentation is taken after the pop, so the bracket lines up with its opener; an empty container
// stays "{}" or "[]".
void Writer::close_container(char bracket) {
  const bool had_items = has_items_.back();
  has_items_.pop_back();
  if (had_items && style_ == Style::Pretty)
    newline_indent();
  out_.push_back(bracket);
}

void Writer::end_object() {
  close_container('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  has_items_.push_back(false);
}

void Writer::end_array() {
  close_container(']');
}

// Call only with an object open, and follow with exactly one value or container.
void Writer::key(std::string_view name) {
  if (has_items_.back())
    out_.push_back(',');
  has_items_.back() = true;
  if (style_ == Style::Pretty)
    newline_indent();
  append_string(out_, name);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::value(std::string_view text) {
  before_value();
  append_string(out_, text);
}

void Writer::value(bool flag) {
  before_value();
  out_ += flag ? "true" : "false";
}

void Writer::value(std::uint64_t number) {
  before_value();
  out_ += std::to_string(number);
}

void Writer::value(std::int64_t number) {
  before_value();
  out_ += std::to_string(number);
}

// Shortest digits that read back as the same double, laid out as 1.0, 0.001, 1e16 or 1.5e-7:
// plain notation for magnitudes from 1e-5 up to 1e16, exponent notation beyond.
void Writer::value(double number) {
  before_value();
  // JSON has no infinity or NaN, so these are written as null.
  if (!std::isfinite(number)) {
    out_ += "null";
    return;
  }
  // signbit also catches negative zero, written "-0.0".
  if (std::signbit(number))
    out_.push_back('-');
  if (number == 0) {
    out_ += "0.0";
    return;
  }
  const Digits d = shortest_digits(number);
  const int length = static_cast<int>(d.digits.size());
  const int point = d.exponent + 1;  // 10^(point-1) <= |number| < 10^point
  // 1e15 has point 16, giving "1000000000000000.0"; 1e16 has point 17 and takes the exponent
  // branch, giving "1e16".
  if (point >= length && point <= 16) {
    out_ += d.digits;
    out_.append(static_cast<std::size_t>(point - length), '0');
    out_ += ".0";
  } else if (point > 0 && point <= 16) {
    out_.append(d.digits, 0, static_cast<std::size_t>(point));
    out_.push_back('.');
    out_.append(d.digits, static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out_ += "0.";
    out_.append(static_cast<std::size_t>(-point), '0');
    out_ += d.digits;
  } else {
    out_.push_back(d.digits[0]);
    if (length > 1) {
      out_.push_back('.');
      out_.append(d.digits, 1);
    }
    out_.push_back('e');
    out_ += std::to_string(point - 1);
  }
}

void Writer::null() {
  before_value();
  out_ += "null";
}

}  // namespace plomix::json
