/*
 * Tests parse_rfc3339_checked, which turns an RFC 3339 date-time into Unix seconds or a reason for
 * rejecting it, and parse_rfc3339, which gives the same seconds or nullopt.
 */
#include "util/rfc3339.hpp"

#include <gtest/gtest.h>

#include <string>

namespace plomix::util {
namespace {

// The offset is subtracted to reach UTC, so 12:34:56+03:00 is 10800 seconds before 12:34:56Z
// (1709199296 vs 1709210096), and -01:30 adds 5400. Lowercase t and z and a space separator are
// accepted. Fractions of any length are dropped toward the earlier second, so 23:59:59.5 on the
// day before the epoch is -1. Second 60 counts as 59, and -00:00 is treated as Z.
TEST(Rfc3339, ParsesDateTimesWithTheirOffset) {
  const struct {
    std::string_view text;
    std::int64_t unix_seconds;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T12:34:56+03:00", 1709199296},
      {"2024-02-29t12:34:56.789z", 1709210096},
      {"2024-02-29 12:34:56-01:30", 1709215496},
      {"2024-02-29T12:34:56.123456789123+00:00", 1709210096},
      {"2016-12-31T23:59:60Z", 1483228799},  // leap second
      {"1969-12-31T23:59:59.5Z", -1},
      {"2000-03-01T00:00:00-00:00", 951868800},
      {"0001-01-01T00:00:00Z", -62135596800},
      {"9999-12-31T23:59:59Z", 253402300799},
      {"1970-01-01T00:00:00+23:59", -86340},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rfc3339_checked(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.unix_seconds) << c.text;
    EXPECT_EQ(parse_rfc3339(c.text), c.unix_seconds);
  }
}

// Input must match exactly, with no surrounding spaces, two-digit fields, seconds present, at
// least one digit after a point and a colon in the offset. Day limits follow leap years, seconds
// may reach 60 and offsets 23:59.
TEST(Rfc3339, RejectsAnythingElseWithAReason) {
  const struct {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"", "premature end of input"},
      {"2024-01-01", "premature end of input"},
      {"2024-01-01T00:00:00", "premature end of input"},
      {"2024-01-01T00:00:00.", "premature end of input"},
      {"2024-01-01T00:00:00+03", "premature end of input"},
      {"2024-01-01T00:00:00.Z", "input contains invalid characters"},
      {"2024-01-01T00:00:00+0300", "input contains invalid characters"},
      {"2024-1-01T00:00:00Z", "input contains invalid characters"},
      {"2024-01-01X00:00:00Z", "input contains invalid characters"},
      {"2024-01-01T00:00Z", "input contains invalid characters"},
      {" 2024-01-01T00:00:00Z", "input contains invalid characters"},
      {"2024-01-01T00:00:00Zx", "trailing input"},
      {"2024-01-01T00:00:00Z ", "trailing input"},
      {"2024-02-30T00:00:00Z", "input is out of range"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2024-13-01T00:00:00Z", "input is out of range"},
      {"2024-00-01T00:00:00Z", "input is out of range"},
      {"2024-01-00T00:00:00Z", "input is out of range"},
      {"2024-01-01T24:00:00Z", "input is out of range"},
      {"2024-01-01T00:60:00Z", "input is out of range"},
      {"2024-01-01T00:00:61Z", "input is out of range"},
      {"2024-01-01T00:00:00+24:00", "input is out of range"},
      {"2024-01-01T00:00:00+01:60", "input is out of range"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rfc3339_checked(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
    EXPECT_EQ(parse_rfc3339(c.text), std::nullopt);
  }
}

}  // namespace
}  // namespace plomix::util
