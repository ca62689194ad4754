/*
 * Exercises a JSON reader and writer through three small record types. Each type has a read_json
 * that lists its members for Reader::read_struct and a write_json that emits them through Writer.
 * Reading goes through parse<T>, whose result holds either the value or one error text that ends
 * in a 1-based line and column, and the tests compare those texts exactly. Writing goes through
 * to_string or a Writer in compact or pretty style, and several tests feed the output back into
 * parse to check that values survive. The reader tests end by calling lower-level Reader methods
 * such as read_without_copy, finish and fail_here directly.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace plomix::json {
namespace {

// Two members must be present on input, while refresh may be left out; the defaulted == lets tests
// compare whole records and vectors of them.
struct Organization {
  std::uint64_t id = 0;
  std::string certificate_thumbprint;
  bool refresh = false;
  bool operator==(const Organization&) const = default;
};

// required() turns an absent key into a "missing field" error reported at the object's closing
// brace, while field() leaves the member as it was. Keys may appear in any order in the text, as
// the first organization in the full test shows.
void read_json(Reader& r, Organization& o) {
  r.read_struct("Organization",
                {required("id", o.id), required("certificate_thumbprint", o.certificate_thumbprint),
                 field("refresh", o.refresh)});
}

// Members are written in this order however they were read, and the compact test expects exactly
// this sequence.
void write_json(Writer& w, const Organization& o) {
  w.begin_object();
  w.member("id", o.id);
  w.member("certificate_thumbprint", o.certificate_thumbprint);
  w.member("refresh", o.refresh);
  w.end_object();
}

// The default of 8 is kept when the key is absent and shows up as "interval":8 in compact output.
struct Nested {
  std::uint32_t interval = 8;
  bool operator==(const Nested&) const = default;
};

void read_json(Reader& r, Nested& n) {
  r.read_struct("Nested", {field("interval", n.interval)});
}

void write_json(Writer& w, const Nested& n) {
  w.begin_object();
  w.member("interval", n.interval);
  w.end_object();
}

// Every member is read with field(), so an empty object yields Settings{} unchanged. gateway is
// the only member that accepts null, and the vectors and the nested record exercise lists and
// inner objects.
struct Settings {
  std::string name = "default";
  std::uint16_t port = 17777;
  bool flag = false;
  double ratio = 0.5;
  std::optional<std::string> gateway;
  std::vector<Organization> organizations;
  std::vector<std::string> printers;
  Nested nested;
  bool operator==(const Settings&) const = default;
};

// The name passed here appears in messages such as "expected struct Settings" when the value is
// not an object.
void read_json(Reader& r, Settings& s) {
  r.read_struct("Settings", {field("name", s.name), field("port", s.port), field("flag", s.flag),
                             field("ratio", s.ratio), field("gateway", s.gateway),
                             field("organizations", s.organizations), field("printers", s.printers),
                             field("nested", s.nested)});
}

// An empty gateway is written as null, which the reader turns back into an empty optional.
void write_json(Writer& w, const Settings& s) {
  w.begin_object();
  w.member("name", s.name);
  w.member("port", s.port);
  w.member("flag", s.flag);
  w.member("ratio", s.ratio);
  w.member("gateway", s.gateway);
  w.member("organizations", s.organizations);
  w.member("printers", s.printers);
  w.member("nested", s.nested);
  w.end_object();
}

// Returns the error text, or "(no error)" on success, so an unexpected success shows up as a
// string mismatch instead of a call to error() on a successful result.
template <class T>
std::string error_of(std::string_view text) {
  auto parsed = parse<T>(text);
  return parsed ? "(no error)" : parsed.error();
}

// Checks that absent keys leave defaults, unknown keys of any shape are skipped, key order is
// free, repeated list entries are kept and string escapes are decoded.
TEST(JsonReader, FillsRecordsAndKeepsDefaultsForAbsentKeys) {
  auto empty = parse<Settings>(" { } ");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(*empty, Settings{});

  // The "unknown" member and the "extra" key inside the second organization match no field, so
  // they are parsed only to be skipped; they still have to be valid JSON.
  auto full = parse<Settings>(R"({
    "name": "Касса \"1\"\n", "port": 8080, "flag": true, "ratio": -1.25e2,
    "gateway": "9f0c", "unknown": {"deep": [1, 2.5e-3, null, "x", {"a": {}}]},
    "organizations": [{"certificate_thumbprint": "AB", "id": 7}, {"id": 7,
                       "certificate_thumbprint": "", "refresh": true, "extra": false}],
    "printers": ["Zebra", "Zebra"], "nested": {"interval": 12}
  })");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->name, "Касса \"1\"\n");
  EXPECT_EQ(full->port, 8080);
  EXPECT_TRUE(full->flag);
  // -1.25e2 is -1.25 times 100, so the double reads back as exactly -125.0.
  EXPECT_EQ(full->ratio, -125.0);
  EXPECT_EQ(full->gateway, "9f0c");
  EXPECT_EQ(full->organizations, (std::vector<Organization>{{7, "AB", false}, {7, "", true}}));
  EXPECT_EQ(full->printers, (std::vector<std::string>{"Zebra", "Zebra"}));
  EXPECT_EQ(full->nested.interval, 12u);
}

// Only optional members accept null, which empties them; for any other member null is a type error
// like any wrong kind of value.
TEST(JsonReader, NullOnlyForOptionalMembers) {
  auto absent = parse<Settings>(R"({"gateway": null})");
  ASSERT_TRUE(absent.ok()) << absent.error();
  EXPECT_FALSE(absent->gateway.has_value());

  Settings initial;
  initial.gateway = "old";
  // The second argument supplies the starting values: gateway begins as "old", and the explicit
  // null clears it rather than leaving it untouched.
  auto cleared = parse<Settings>(R"({"gateway": null})", initial);
  ASSERT_TRUE(cleared.ok());
  EXPECT_FALSE(cleared->gateway.has_value());

  // The column is the 1-based position of the last byte of the offending value. In {"gateway": 5}
  // the 5 is byte 13, and in {"flag": null} the final l of null is also byte 13.
  EXPECT_EQ(error_of<Settings>(R"({"gateway": 5})"),
            "invalid type: integer `5`, expected a string at line 1 column 13");
  EXPECT_EQ(error_of<Settings>(R"({"flag": null})"),
            "invalid type: null, expected a boolean at line 1 column 13");
  EXPECT_EQ(error_of<Settings>(R"({"nested": null})"),
            "invalid type: null, expected struct Nested at line 1 column 15");
  // A misspelt literal fails at the first byte that breaks it: n, u and l are bytes 13 to 15, so
  // the } at 16 is reported.
  EXPECT_EQ(error_of<Settings>(R"({"gateway": nul})"), "expected ident at line 1 column 16");
}

// Keys that match no field are still parsed in full, so syntax errors inside them are reported.
// Duplicate keys are allowed there, including a repeated "u" at the top level.
TEST(JsonReader, UnknownKeysAreSkippedButChecked) {
  EXPECT_TRUE(parse<Settings>(R"({"u": {"a": 1, "a": 2}, "u": [true, false, -0.5E+3]})").ok());
  EXPECT_TRUE(parse<Settings>(R"({"u": "\uDC00 lone surrogates pass unread"})").ok());
  const struct {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {R"({"u": [1, {"a": tru}]})", "expected ident at line 1 column 20"},
      {R"({"u": [1 2]})", "expected `,` or `]` at line 1 column 10"},
      {R"({"u": {"a" 1}})", "expected `:` at line 1 column 12"},
      {R"({"u": {"a": 1 "b": 2}})", "expected `,` or `}` at line 1 column 15"},
      {R"({"u": {1: 2}})", "key must be a string at line 1 column 8"},
      {R"({"u": [1,]})", "expected value at line 1 column 10"},
      {R"({"u": 01})", "invalid number at line 1 column 8"},
      {R"({"u": 1.})", "invalid number at line 1 column 9"},
      {R"({"u": "\x"})", "invalid escape at line 1 column 9"},
      {R"({"u": [)", "EOF while parsing a list at line 1 column 7"},
      {R"({"u": [1,)", "EOF while parsing a value at line 1 column 9"},
      {R"({"u": [1)", "EOF while parsing a list at line 1 column 8"},
      {R"({"u": {"a": 1)", "EOF while parsing an object at line 1 column 13"},
      {"{\"u\": \"a\xC3\"}", "invalid unicode code point at line 1 column 9"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of<Settings>(c.text), c.error) << c.text;
}

// Most errors point at the last byte consumed. An array or object of the wrong kind is instead
// reported at the column just before its opening bracket: "[1]" gives column 0, and {"port": [1]}
// gives 9 while the [ is byte 10. Empty input reports column 0, and neither a byte order mark nor
// comments are accepted.
TEST(JsonReader, ReportsProblemsWithLineAndColumn) {
  const struct {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}// comment", "trailing characters at line 1 column 3"},
      {"{/* comment */}", "key must be a string at line 1 column 2"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"5", "invalid type: integer `5`, expected struct Settings at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct Settings at line 1 column 3"},
      {"[1]", "invalid type: sequence, expected struct Settings at line 1 column 0"},
      {"x", "expected value at line 1 column 1"},
      {R"({"port": 70000})", "invalid value: integer `70000`, expected u16 at line 1 column 14"},
      {R"({"port": -1})", "invalid value: integer `-1`, expected u16 at line 1 column 11"},
      {R"({"port": "abc"})", "invalid type: string \"abc\", expected u16 at line 1 column 14"},
      {R"({"port": 1.5})", "invalid type: floating point `1.5`, expected u16 at line 1 column 12"},
      {R"({"port": true})", "invalid type: boolean `true`, expected u16 at line 1 column 13"},
      {R"({"port": [1]})", "invalid type: sequence, expected u16 at line 1 column 9"},
      {R"({"name": null})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"port": "a\"\n\u0001"})",
       "invalid type: string \"a\\\"\\n\\u{1}\", expected u16 at line 1 column 22"},
      {R"({"printers": {}})", "invalid type: map, expected a sequence at line 1 column 13"},
      {R"({"printers": [1]})", "invalid type: integer `1`, expected a string at line 1 column 15"},
      {R"({"nested": 5})", "invalid type: integer `5`, expected struct Nested at line 1 column 12"},
      {R"({"nested": {"interval": -3}})",
       "invalid value: integer `-3`, expected u32 at line 1 column 26"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {"{\n  \"port\": 0,\n  \"port\": 1\n}", "duplicate field `port` at line 3 column 8"},
      {R"({"organizations":[{"id":1}]})",
       "missing field `certificate_thumbprint` at line 1 column 26"},
      {R"({"organizations":[{"certificate_thumbprint":""}]})",
       "missing field `id` at line 1 column 47"},
      {R"({"organizations":[{"id":1,"certificate_thumbprint":"","id":2}]})",
       "duplicate field `id` at line 1 column 58"},
      {R"({"port": 1,})", "trailing comma at line 1 column 12"},
      {R"({"printers": ["a",]})", "trailing comma at line 1 column 19"},
      {R"({"port" 1})", "expected `:` at line 1 column 9"},
      {R"({port: 1})", "key must be a string at line 1 column 2"},
      {R"({"port": 1 "name": "x"})", "expected `,` or `}` at line 1 column 12"},
      {R"({"printers": ["a" "b"]})", "expected `,` or `]` at line 1 column 19"},
      {R"({"printers": ["a",)", "EOF while parsing a value at line 1 column 18"},
      {R"({"printers": ["a")", "EOF while parsing a list at line 1 column 17"},
      {R"({"port": 1)", "EOF while parsing an object at line 1 column 10"},
      {R"({"port":)", "EOF while parsing a value at line 1 column 8"},
      {R"({"name": "ab)", "EOF while parsing a string at line 1 column 12"},
      {"{\"name\": \"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {"{\"name\": \"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"({"name": "\q"})", "invalid escape at line 1 column 12"},
      {R"({"name": "\u12G4"})", "invalid escape at line 1 column 16"},
      {R"({"name": "\u12)", "EOF while parsing a string at line 1 column 14"},
      {R"({"name": "\uDC00"})", "lone leading surrogate in hex escape at line 1 column 16"},
      {R"({"name": "\uD800x"})", "unexpected end of hex escape at line 1 column 17"},
      {R"({"name": "\uD800\u0041"})", "lone leading surrogate in hex escape at line 1 column 22"},
      {"{\"name\": \"a\xFF\"}", "invalid unicode code point at line 1 column 12"},
      {"{\"name\": \"\xC0\xAF\"}", "invalid unicode code point at line 1 column 11"},
      {"{\"name\": \"\xED\xA0\x80\"}", "invalid unicode code point at line 1 column 11"},
      {R"({"port": 01})", "invalid number at line 1 column 11"},
      {R"({"port": -})", "invalid number at line 1 column 11"},
      {R"({"port": -)", "EOF while parsing a value at line 1 column 10"},
      {R"({"port": 1.})", "invalid number at line 1 column 12"},
      {R"({"port": 1.)", "EOF while parsing a value at line 1 column 11"},
      {R"({"port": 1e})", "invalid number at line 1 column 12"},
      {R"({"port": +1})", "expected value at line 1 column 10"},
      {R"({"ratio": 1e400})", "number out of range at line 1 column 15"},
      {R"({"ratio": -1e400})", "number out of range at line 1 column 16"},
      {R"({"flag": tru})", "expected ident at line 1 column 13"},
      {R"({"flag": "true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 15"},
      {R"({"flag": 1})", "invalid type: integer `1`, expected a boolean at line 1 column 10"},
  };
  // Numbers follow JSON strictly: no leading zero, no plus sign, and at least one digit after a
  // point or an exponent marker. A double that overflows is an error, and input that stops
  // mid-number reports EOF instead.
  for (const auto& c : cases)
    EXPECT_EQ(error_of<Settings>(c.text), c.error) << c.text;
}

// Each unsigned and signed kind accepts its full range and rejects the next value out with
// "invalid value", at the column of the last digit.
TEST(JsonReader, IntegerKindsKeepTheirRanges) {
  EXPECT_EQ(*parse<std::uint8_t>("255"), 255);
  EXPECT_EQ(error_of<std::uint8_t>("256"),
            "invalid value: integer `256`, expected u8 at line 1 column 3");
  EXPECT_EQ(error_of<std::uint8_t>("-1"),
            "invalid value: integer `-1`, expected u8 at line 1 column 2");
  EXPECT_EQ(*parse<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(error_of<std::uint16_t>("65536"),
            "invalid value: integer `65536`, expected u16 at line 1 column 5");
  EXPECT_EQ(*parse<std::uint32_t>("4294967295"), 4294967295u);
  EXPECT_EQ(error_of<std::uint32_t>("4294967296"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  EXPECT_EQ(*parse<std::uint64_t>("18446744073709551615"),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(*parse<std::uint64_t>("0"), 0u);
  // Beyond 64 bits a number is read as a double, as are fractions, exponents and -0.
  EXPECT_EQ(error_of<std::uint64_t>("18446744073709551616"),
            "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 "
            "column 20");
  EXPECT_EQ(error_of<std::uint64_t>("-1"),
            "invalid value: integer `-1`, expected u64 at line 1 column 2");
  EXPECT_EQ(error_of<std::uint64_t>("-0"),
            "invalid type: floating point `-0.0`, expected u64 at line 1 column 2");
  EXPECT_EQ(error_of<std::uint64_t>("1e2"),
            "invalid type: floating point `100.0`, expected u64 at line 1 column 3");
  EXPECT_EQ(error_of<std::uint64_t>("1.0"),
            "invalid type: floating point `1.0`, expected u64 at line 1 column 3");
  EXPECT_EQ(error_of<std::uint64_t>("0.00012"),
            "invalid type: floating point `0.00012`, expected u64 at line 1 column 7");

  EXPECT_EQ(*parse<std::int32_t>("2147483647"), 2147483647);
  EXPECT_EQ(*parse<std::int32_t>("-2147483648"), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(error_of<std::int32_t>("2147483648"),
            "invalid value: integer `2147483648`, expected i32 at line 1 column 10");
  EXPECT_EQ(error_of<std::int32_t>("-2147483649"),
            "invalid value: integer `-2147483649`, expected i32 at line 1 column 11");
  EXPECT_EQ(*parse<std::int64_t>("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(*parse<std::int64_t>("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  // A positive literal up to the u64 maximum stays an integer, so 2^63 is a value error for i64. A
  // negative literal below the i64 minimum is read as a double and becomes a type error showing
  // its rounded value.
  EXPECT_EQ(error_of<std::int64_t>("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  EXPECT_EQ(error_of<std::int64_t>("-9223372036854775809"),
            "invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 "
            "column 20");

  // Doubles accept integer literals, an exponent so small that it underflows gives 0.0 rather than
  // an error, and a 30-digit integer is rounded to the nearest double.
  EXPECT_EQ(*parse<double>("5"), 5.0);
  EXPECT_EQ(*parse<double>("-0.1e-2"), -0.001);
  EXPECT_EQ(*parse<double>("1e-400"), 0.0);
  EXPECT_EQ(*parse<double>("123456789012345678901234567890"), 1.2345678901234568e29);
  EXPECT_EQ(error_of<double>("\"1\""),
            "invalid type: string \"1\", expected f64 at line 1 column 3");
}

// Top-level values need not be objects. Errors inside nested lists keep the element's own column;
// for example, the 2 in [[1],2] is byte 6.
TEST(JsonReader, NestedListsAndTopLevelValues) {
  using Grid = std::vector<std::vector<std::uint8_t>>;
  auto grid = parse<Grid>(" [[1, 2], [], [255]] ");
  ASSERT_TRUE(grid.ok()) << grid.error();
  EXPECT_EQ(*grid, (Grid{{1, 2}, {}, {255}}));
  EXPECT_EQ(error_of<Grid>("[[1],[256]]"),
            "invalid value: integer `256`, expected u8 at line 1 column 9");
  EXPECT_EQ(error_of<Grid>("[[1],2]"),
            "invalid type: integer `2`, expected a sequence at line 1 column 6");

  auto strings =
      parse<std::vector<std::optional<std::string>>>(R"(["a", null, "\u0416\ud83d\ude00"])");
  ASSERT_TRUE(strings.ok()) << strings.error();
  EXPECT_EQ(*strings, (std::vector<std::optional<std::string>>{"a", std::nullopt, "Ж😀"}));
  EXPECT_EQ(*parse<std::string>(R"("\"\\\/\b\f\n\r\t\u0000")"),
            std::string("\"\\/\b\f\n\r\t\0", 9));
  EXPECT_EQ(*parse<bool>("false"), false);
  // Trailing text is reported at its first non-space byte; here the f of false is byte 6.
  EXPECT_EQ(error_of<bool>("true false"), "trailing characters at line 1 column 6");
}

// A std::map accepts any key. The text lists "b" before "a", but the map is ordered, so comparison
// is by key. A repeated key is reported as a duplicate field, as in records.
TEST(JsonReader, ObjectsWithFreeKeysReadAsMaps) {
  using Map = std::map<std::string, Organization>;
  auto map = parse<Map>(R"({"b": {"id": 2, "certificate_thumbprint": ""},
                            "a": {"id": 1, "certificate_thumbprint": "x", "refresh": true}})");
  ASSERT_TRUE(map.ok()) << map.error();
  EXPECT_EQ(*map, (Map{{"a", {1, "x", true}}, {"b", {2, "", false}}}));
  EXPECT_EQ(parse<Map>(" {} ")->size(), 0u);
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"a": {"id": 1, "certificate_thumbprint": ""}, "a": {}})",
       "duplicate field `a` at line 1 column 50"},
      {R"({"a": {"id": 1, "certificate_thumbprint": ""},})", "trailing comma at line 1 column 47"},
      {R"({"a" {}})", "expected `:` at line 1 column 6"},
      {R"({1: {}})", "key must be a string at line 1 column 2"},
      {R"({"a": {"id": 1, "certificate_thumbprint": ""}} {})",
       "trailing characters at line 1 column 48"},
      {"[]", "invalid type: sequence, expected a map at line 1 column 0"},
      {"null", "invalid type: null, expected a map at line 1 column 4"},
      {R"({"a": {"id": 1, "certificate_thumbprint": ""})",
       "EOF while parsing an object at line 1 column 45"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of<Map>(c.text), c.error) << c.text;
}

TEST(JsonReader, NestingDepthIsLimited) {
  // The record itself is one level; 126 more nest fine, 127 more reach the limit of 128.
  const auto nested = [](std::size_t levels) {
    // The prefix {"u": is 5 bytes, so the 127th [ sits at column 132, where the limit is reported.
    return "{\"u\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  EXPECT_TRUE(parse<Settings>(nested(126)).ok());
  EXPECT_EQ(error_of<Settings>(nested(127)), "recursion limit exceeded at line 1 column 132");
  // Far deeper input fails the same way, without deep recursion.
  EXPECT_EQ(error_of<Settings>(nested(100000)), "recursion limit exceeded at line 1 column 132");

  using Deep = std::vector<std::vector<std::vector<int>>>;
  // Nested vectors as the top-level type are read the same way as nested arrays inside a record.
  EXPECT_TRUE(parse<Deep>("[[[1]]]").ok());
}

TEST(JsonReader, ReadsLongStringsWholeAndChecksEveryByte) {
  // The string is just over 3 MiB with a lowercase letter every 4099 bytes, so a dropped or
  // shifted chunk would change the result.
  std::string payload(3 * 1024 * 1024 + 5, 'A');
  for (std::size_t i = 0; i < payload.size(); i += 4099)
    payload[i] = static_cast<char>('a' + i % 26);
  auto plain = parse<std::string>("\"" + payload + "\"");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, payload);

  // Escapes, Cyrillic and a bad byte far into the string are all seen.
  auto escaped = parse<std::string>("\"" + payload + "\\n\\u0416Ж\"");
  ASSERT_TRUE(escaped.ok());
  EXPECT_EQ(*escaped, payload + "\nЖЖ");
  // Each bad byte is tried at the last index, 8 bytes before the end and in the middle. The
  // opening quote is column 1, so the byte at index at is at column at + 2.
  for (std::size_t at : {payload.size() - 1, payload.size() - 8, payload.size() / 2}) {
    std::string bad = payload;
    bad[at] = '\x1f';
    EXPECT_EQ(error_of<std::string>("\"" + bad + "\""),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                  std::to_string(at + 2));
    // \x80 cannot start a UTF-8 character, so it fails as an invalid code point at the same
    // column.
    bad[at] = '\x80';
    EXPECT_EQ(error_of<std::string>("\"" + bad + "\""),
              "invalid unicode code point at line 1 column " + std::to_string(at + 2));
  }
}

TEST(JsonReader, EveryByteToStopAtIsSeenAtEveryOffsetOfTheScan) {
  // The scan reads several bytes at a time: each kind of byte it must stop at, at each offset
  // within and across its steps, and in the tail that is too short for a step.
  const std::string plain(70, 'A');
  for (std::size_t at = 0; at < plain.size(); ++at) {
    SCOPED_TRACE(at);
    std::string text = plain;
    // The early quote closes the string, so the byte after it, at column at + 3, is reported as
    // trailing. When at is the last index nothing follows, and the check is skipped.
    text[at] = '"';
    // The string ends there; what follows it is not JSON.
    if (at + 1 < text.size()) {
      EXPECT_EQ(error_of<std::string>("\"" + text),
                "trailing characters at line 1 column " + std::to_string(at + 3));
    }
    // The backslash begins a \t escape spliced into the place of the byte, which must decode to a
    // tab at the same index.
    text[at] = '\\';
    auto escaped = parse<std::string>("\"" + text.substr(0, at) + "\\t" + text.substr(at + 1) +
                                      "\"");
    ASSERT_TRUE(escaped.ok());
    EXPECT_EQ(*escaped, plain.substr(0, at) + "\t" + plain.substr(at + 1));
    const std::string column = std::to_string(at + 2);
    text[at] = '\x01';
    EXPECT_EQ(error_of<std::string>("\"" + text + "\""),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                  column);
    text[at] = '\xff';
    EXPECT_EQ(error_of<std::string>("\"" + text + "\""),
              "invalid unicode code point at line 1 column " + column);
    text[at] = '\x7f';  // not a byte to stop at
    auto kept = parse<std::string>("\"" + text + "\"");
    ASSERT_TRUE(kept.ok());
    // The DEL byte passes through unchanged, so the result equals the input text.
    EXPECT_EQ(*kept, text);
  }
}

// read_without_copy fills the view and empties copy when the string has no escapes; otherwise it
// decodes into copy and leaves the view empty. Starting copy as "left over" checks that it really
// is emptied.
TEST(JsonReader, StringsWithoutEscapesAreReadWithoutCopy) {
  const struct {
    std::string text;
    std::string value;
    bool in_place;
  } cases[] = {
      {R"(  "Zm9vYmFy"  )", "Zm9vYmFy", true}, {R"("")", "", true},
      {R"("Жж+/=")", "Жж+/=", true},           {R"("a\/b")", "a/b", false},
      {R"("\u0041\n")", "A\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Reader reader(c.text);
    std::string copy = "left over";
    std::string_view view;
    reader.read_without_copy(copy, view);
    // finish() checks that only whitespace follows the value, which lets the first case's
    // surrounding spaces through.
    reader.finish();
    ASSERT_FALSE(reader.failed()) << reader.error();
    // The view points into c.text itself, strictly between the quotes, so it stays valid only
    // while that string lives.
    if (c.in_place) {
      EXPECT_TRUE(copy.empty());
      EXPECT_EQ(view, c.value);
      // A view of the text itself, not of a copy.
      EXPECT_TRUE(view.empty() || (view.data() > c.text.data() &&
                                   view.data() + view.size() < c.text.data() + c.text.size()));
    } else {
      EXPECT_TRUE(view.empty());
      EXPECT_EQ(copy, c.value);
    }
  }
  // Failures read exactly as those of read(std::string&).
  for (std::string_view bad : {R"(5)", R"("abc)", "\"a\x01\"", R"("a\x")", "\"\xC3\"", ""}) {
    SCOPED_TRACE(bad);
    Reader reader(bad);
    std::string copy;
    std::string_view view;
    reader.read_without_copy(copy, view);
    ASSERT_TRUE(reader.failed());
    EXPECT_EQ(reader.error(), error_of<std::string>(bad));
  }
}

TEST(JsonReader, CustomChecksReportTheirPlace) {
  Reader reader("{\n  \"format\": \"PDF\"}");
  std::string format;
  reader.read_struct("PrintRequest", {field("format", format)});
  ASSERT_FALSE(reader.failed());
  reader.fail_here("unknown variant `PDF`");
  reader.fail_here("a second problem is not reported");
  EXPECT_EQ(reader.error(), "unknown variant `PDF` at line 2 column 18");
}

// Pretty style indents by two spaces, puts ": " after keys and writes each element of a non-empty
// array or object on its own line. Empty ones stay as [] or {}, and there is no trailing newline.
// key() names the next value so that begin_array or begin_object can follow it, while member()
// writes a key and its value together.
TEST(JsonWriter, PrettyMatchesTheFileFormatExactly) {
  Writer w(Style::Pretty);
  w.begin_object();
  w.member("auth_base", "https://plomix.ru/auth/jwt/");
  w.member("local_port", std::uint16_t{17777});
  w.key("organizations");
  w.begin_array();
  w.end_array();
  w.key("empty");
  w.begin_object();
  w.end_object();
  w.key("remote_print");
  w.begin_object();
  w.member("gateway_id", std::optional<std::string>{});
  w.member("name", "Касса №1");
  w.member("printers", std::vector<std::string>{"a", "b"});
  w.member("ids", std::vector<std::vector<int>>{{}, {1}});
  w.end_object();
  w.end_object();
  EXPECT_EQ(w.text(),
            "{\n"
            "  \"auth_base\": \"https://plomix.ru/auth/jwt/\",\n"
            "  \"local_port\": 17777,\n"
            "  \"organizations\": [],\n"
            "  \"empty\": {},\n"
            "  \"remote_print\": {\n"
            "    \"gateway_id\": null,\n"
            "    \"name\": \"Касса №1\",\n"
            "    \"printers\": [\n"
            "      \"a\",\n"
            "      \"b\"\n"
            "    ],\n"
            "    \"ids\": [\n"
            "      [],\n"
            "      [\n"
            "        1\n"
            "      ]\n"
            "    ]\n"
            "  }\n"
            "}");
}

// Compact style, which to_string uses by default, writes no whitespace at all; a pretty empty
// vector is still written as [].
TEST(JsonWriter, CompactHasNoSpaces) {
  Settings s;
  s.organizations = {{5, "AB", true}};
  s.printers = {"x y"};
  EXPECT_EQ(to_string(s),
            R"({"name":"default","port":17777,"flag":false,"ratio":0.5,"gateway":null,)"
            R"("organizations":[{"id":5,"certificate_thumbprint":"AB","refresh":true}],)"
            R"("printers":["x y"],"nested":{"interval":8}})");
  EXPECT_EQ(to_string(std::vector<std::string>{"document:5:17", "order:5:9"}),
            R"(["document:5:17","order:5:9"])");
  EXPECT_EQ(to_string(std::vector<int>{}, Style::Pretty), "[]");
  EXPECT_EQ(to_string(std::int64_t{-42}), "-42");
}

TEST(JsonWriter, EscapesOnlyWhatJsonNeeds) {
  std::string out;
  append_string(out, std::string("q\"b\\ \b\f\n\r\t\x01\x1f\x7f/é\0", 17));
  EXPECT_EQ(out, std::string(R"("q\"b\\ \b\f\n\r\t\u0001\u001f)") + "\x7f/é\\u0000\"");
  EXPECT_EQ(to_string(std::string("Привет")), "\"Привет\"");

  // Special bytes at every offset within the words the writer scans, in a long string.
  const std::string_view specials[] = {"\"", "\\", "\n", "\x01", "\x7f", "Ж", "😀"};
  std::string text;
  // Runs of 0 to 10 x's alternate with the 7 specials. Because 11 and 7 share no factor, each
  // special eventually follows every run length and so lands at every offset within the scanned
  // words.
  for (std::size_t i = 0; text.size() < 5000; ++i) {
    text.append(i % 11, 'x');
    text += specials[i % std::size(specials)];
  }
  const std::string written = to_string(text);
  // No raw newline or control byte may survive into the output, and reading the output back must
  // give the original text.
  EXPECT_EQ(written.find('\n'), std::string::npos);
  EXPECT_EQ(written.find('\x01'), std::string::npos);
  auto back = parse<std::string>(written);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, text);
}

// Doubles are written in the shortest form that reads back exactly. Integral values below 1e16
// keep a .0, while larger ones and those below 1e-5 switch to exponent form. NaN and infinity
// become null.
TEST(JsonWriter, DoublesAreShortestAndReadBack) {
  const struct {
    double value;
    std::string_view text;
  } cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e300, "1.5e300"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {std::nan(""), "null"},
      {HUGE_VAL, "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.value), c.text);
    // Non-finite values are written as null, which cannot read back as a double, so only finite
    // values are round-tripped.
    if (std::isfinite(c.value)) {
      auto back = parse<double>(to_string(c.value));
      ASSERT_TRUE(back.ok()) << c.text;
      EXPECT_EQ(*back, c.value);
    }
  }
}

// Round-trips edge values in both styles: the largest u64 and u32, an empty but present gateway
// (distinct from null), and quotes, tabs, control bytes and backslashes in strings.
TEST(JsonWriter, RecordsRoundTrip) {
  Settings s;
  s.name = "Склад \"Север\"\t\x01";
  s.port = 1;
  s.flag = true;
  s.ratio = 0.30000000000000004;
  s.gateway = "";
  s.organizations = {{18446744073709551615u, "Ё", false}, {0, "", true}};
  s.printers = {"", "a\\b"};
  s.nested.interval = 4294967295u;
  for (Style style : {Style::Compact, Style::Pretty}) {
    auto back = parse<Settings>(to_string(s, style));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, s);
  }
}

}  // namespace
}  // namespace plomix::json
