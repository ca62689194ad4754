/*
 * Parses RFC 3339 date-times into Unix seconds. A Scanner walks the text left to right and keeps
 * only the first error it meets. After that, every further read returns 0 without moving, so the
 * parser reads all fields in a fixed order and checks once. Syntax is checked before calendar
 * ranges; the date then becomes days since the epoch, and the zone offset is subtracted.
 */
#include "util/rfc3339.hpp"

namespace plomix::util {
namespace {

constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTooLong = "trailing input";
constexpr std::string_view kOutOfRange = "input is out of range";

// Reads the text piece by piece; the first problem met is kept.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // Exactly `count` decimal digits.
  int digits(std::size_t count) {
    // Digits accumulate left to right, so "08" gives 0 and then 8. With at most four digits
    // requested here, the int cannot overflow.
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (!error_.empty())
        return 0;
      if (pos_ >= text_.size()) {
        error_ = kTooShort;
        return 0;
      }
      const char c = text_[pos_];
      if (c < '0' || c > '9') {
        error_ = kInvalid;
        return 0;
      }
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return value;
  }

  // One character out of `allowed`; returns it.
  char one_of(std::string_view allowed) {
    // Returns 0 on any failure, which matches none of the characters the parser compares the
    // result against.
    if (!error_.empty())
      return 0;
    if (pos_ >= text_.size()) {
      error_ = kTooShort;
      return 0;
    }
    const char c = text_[pos_];
    if (allowed.find(c) == std::string_view::npos) {
      error_ = kInvalid;
      return 0;
    }
    ++pos_;
    return c;
  }

  [[nodiscard]] bool at(char c) const {
    return error_.empty() && pos_ < text_.size() && text_[pos_] == c;
  }
  void skip_digits() {
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
      ++pos_;
  }
  void advance() { ++pos_; }
  [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }
  [[nodiscard]] bool at_digit() const {
    return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9';
  }
  [[nodiscard]] std::string_view error() const { return error_; }
  void set_error(std::string_view error) {
    if (error_.empty())
      error_ = error;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::string_view error_;
};

bool is_leap_year(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Indexes kDays with month - 1, so month must be 1 to 12; the parser's range check tests month
  // before calling this.
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Counting years from March puts February, with its leap day, at the end of the year. For
  // 1970-01-01: year 1969, era 4, year of era 369, day of year 306, day of era 135080, and 4 *
  // 146097 + 135080 - 719468 = 0.
  year -= month <= 2 ? 1 : 0;
  // Subtracting 399 makes the division round down for negative years: January of year 0000 gives
  // year -1 and era -1.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

}  // namespace

Result<std::int64_t> parse_rfc3339_checked(std::string_view text) {
  Scanner scan(text);
  const int year = scan.digits(4);
  scan.one_of("-");
  const int month = scan.digits(2);
  scan.one_of("-");
  const int day = scan.digits(2);
  scan.one_of("Tt ");
  const int hour = scan.digits(2);
  scan.one_of(":");
  const int minute = scan.digits(2);
  scan.one_of(":");
  int second = scan.digits(2);
  // A dot must be followed by at least one digit; the digits are skipped, so fractions never
  // change the result.
  if (scan.at('.')) {
    scan.advance();
    if (scan.at_end())
      scan.set_error(kTooShort);
    else if (!scan.at_digit())
      scan.set_error(kInvalid);
    scan.skip_digits();
  }
  int offset_minutes = 0;
  const char zone = scan.one_of("Zz+-");
  if (zone == '+' || zone == '-') {
    const int offset_hours = scan.digits(2);
    scan.one_of(":");
    const int offset_mins = scan.digits(2);
    // Offsets are range-checked only when both parts were read cleanly.
    if (scan.error().empty() && (offset_hours > 23 || offset_mins > 59))
      scan.set_error(kOutOfRange);
    // The sign applies to the whole offset: "-05:30" gives -330.
    offset_minutes = (offset_hours * 60 + offset_mins) * (zone == '-' ? -1 : 1);
  }
  if (scan.error().empty() && !scan.at_end())
    scan.set_error(kTooLong);
  if (!scan.error().empty())
    return fail(std::string(scan.error()));

  // Every syntax error is reported before any range error. The day limit depends on the year:
  // 2023-02-29 fails, 2024-02-29 passes.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60)
    return fail(std::string(kOutOfRange));
  if (second == 60)
    second = 59;  // a leap second is the last second of its minute, held longer
  const std::int64_t days =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const std::int64_t seconds_of_day =
      std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second;
  // The offset is subtracted to reach UTC: "1970-01-01T03:00:00+03:00" gives 0 + 10800 - 180 * 60
  // = 0.
  return days * 86400 + seconds_of_day - std::int64_t{offset_minutes} * 60;
}

std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  auto parsed = parse_rfc3339_checked(text);
  if (!parsed)
    return std::nullopt;
  return *parsed;
}

}  // namespace plomix::util
