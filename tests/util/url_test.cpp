#include "util/url.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/utf.hpp"

namespace plomix::url {
namespace {

// ---- The WHATWG conformance data ------------------------------------------------------------

// One case of urltestdata.json: input, base (null for none), and either the expected failure or
// the expected parts under their names in the data ("href", "host", ...).
struct ConformanceCase {
  std::string input;
  std::optional<std::string> base;
  bool failure = false;
  std::map<std::string, std::string> expected;
};

// Just enough JSON for the data file: an array of comment strings and objects whose values are
// strings, null, booleans or (ignored) nested objects. Strings become UTF-8; a lone surrogate
// becomes U+FFFD, as it does when a browser hands the string to its URL parser.
class DataReader {
 public:
  explicit DataReader(std::string text) : text_(std::move(text)) {}

  std::vector<ConformanceCase> cases() {
    std::vector<ConformanceCase> out;
    expect('[');
    while (!failed_) {
      skip_space();
      if (peek() == ']')
        break;
      if (peek() == '"') {
        read_string();  // a comment
      } else {
        out.push_back(read_case());
      }
      skip_space();
      if (peek() == ',')
        ++pos_;
    }
    return failed_ ? std::vector<ConformanceCase>{} : out;
  }

 private:
  ConformanceCase read_case() {
    ConformanceCase c;
    expect('{');
    while (!failed_) {
      skip_space();
      if (peek() == '}') {
        ++pos_;
        break;
      }
      std::string key = read_string();
      expect(':');
      skip_space();
      if (peek() == '"') {
        std::string value = read_string();
        if (key == "input")
          c.input = value;
        else if (key == "base")
          c.base = value;
        else
          c.expected[key] = value;
      } else if (peek() == '{') {
        skip_object();
      } else {
        std::string word;
        while (pos_ < text_.size() && text_[pos_] >= 'a' && text_[pos_] <= 'z')
          word += text_[pos_++];
        if (key == "failure")
          c.failure = word == "true";
      }
      skip_space();
      if (peek() == ',')
        ++pos_;
    }
    return c;
  }

  void skip_object() {
    int depth = 0;
    do {
      if (peek() == '"') {
        read_string();
        continue;
      }
      if (peek() == '{')
        ++depth;
      if (peek() == '}')
        --depth;
      ++pos_;
    } while (depth > 0 && pos_ < text_.size());
  }

  std::string read_string() {
    std::string out;
    expect('"');
    while (!failed_ && pos_ < text_.size() && text_[pos_] != '"') {
      char c = text_[pos_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      char e = text_[pos_++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u':
          util::append_utf8(out, read_escaped_code_point());
          break;
        default:
          out += e;
      }
    }
    expect('"');
    return out;
  }

  char32_t read_escaped_code_point() {
    char32_t unit = read_hex4();
    if (unit >= 0xD800 && unit <= 0xDBFF && text_.compare(pos_, 2, "\\u") == 0) {
      std::size_t save = pos_;
      pos_ += 2;
      char32_t low = read_hex4();
      if (low >= 0xDC00 && low <= 0xDFFF)
        return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      pos_ = save;
    }
    return unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit;
  }

  char32_t read_hex4() {
    char32_t value = 0;
    for (int i = 0; i < 4 && pos_ < text_.size(); ++i) {
      char c = text_[pos_++];
      value = value * 16 + static_cast<char32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return value;
  }

  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\r' || text_[pos_] == '\t'))
      ++pos_;
  }
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void expect(char c) {
    skip_space();
    if (peek() != c)
      failed_ = true;
    else
      ++pos_;
  }

  std::string text_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

std::vector<ConformanceCase> load_conformance_data() {
  std::ifstream file(PLOMIX_SOURCE_DIR "/tests/data/urltestdata.json", std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return DataReader(text.str()).cases();
}

std::string case_name(const ConformanceCase& c) {
  return "<" + c.input + "> against <" + c.base.value_or("no base") + ">";
}

// What is wrong with the parser's answer to one case, or "" when it matches.
std::string mismatch(const ConformanceCase& c) {
  std::optional<Url> base;
  if (c.base) {
    auto parsed_base = parse(*c.base);
    if (!parsed_base)
      return c.failure ? "" : "base failed: " + parsed_base.error();
    base = std::move(*parsed_base);
  }
  auto url = base ? parse(c.input, *base) : parse(c.input);
  if (c.failure)
    return url ? "parsed as " + url->href() + " but must fail" : "";
  if (!url)
    return "failed: " + url.error();
  const std::map<std::string, std::string> actual = {
      {"href", url->href()},         {"origin", url->origin()},   {"protocol", url->protocol()},
      {"username", url->username},   {"password", url->password}, {"host", url->host_and_port()},
      {"hostname", url->hostname()}, {"port", url->port_text()},  {"pathname", url->pathname()},
      {"search", url->search()},     {"hash", url->hash()},
  };
  std::string out;
  for (const auto& [name, value] : actual) {
    auto expected = c.expected.find(name);
    if (expected != c.expected.end() && expected->second != value)
      out += name + " is <" + value + ">, expected <" + expected->second + ">; ";
  }
  return out;
}

// Cases of the data this parser knowingly answers differently, by case_name, with the reason.
// The test fails when one of them starts to pass, so that the list is kept exact.
const std::map<std::string, std::string> kLeftOut = {};

TEST(UrlConformance, AnswersEveryWhatwgCaseExceptTheListedOnes) {
  auto cases = load_conformance_data();
  ASSERT_EQ(cases.size(), 601u) << "tests/data/urltestdata.json was not read whole";
  std::set<std::string> failing;
  for (const auto& c : cases) {
    auto problem = mismatch(c);
    if (problem.empty())
      continue;
    failing.insert(case_name(c));
    EXPECT_TRUE(kLeftOut.count(case_name(c))) << case_name(c) << ": " << problem;
  }
  for (const auto& [name, reason] : kLeftOut)
    EXPECT_TRUE(failing.count(name))
        << name << " now passes; take it off the list (" << reason << ")";
}

// ---- The program's own addresses ------------------------------------------------------------

struct Expected {
  std::string_view input;
  std::string_view href;
  std::optional<std::string_view> host;
  std::optional<std::uint16_t> port;
  std::string_view path;
};

TEST(Url, NormalisesTheServiceAddressesTheProgramMeets) {
  const Expected cases[] = {
      {"HTTPS://PLOMIX.RU:443/auth/jwt/", "https://plomix.ru/auth/jwt/", "plomix.ru", std::nullopt,
       "/auth/jwt/"},
      {"https://plomix.ru:8443/x", "https://plomix.ru:8443/x", "plomix.ru", 8443, "/x"},
      {"https://plomix.ru./", "https://plomix.ru./", "plomix.ru.", std::nullopt, "/"},
      {"https://api.plomix.ru/api/client/", "https://api.plomix.ru/api/client/", "api.plomix.ru",
       std::nullopt, "/api/client/"},
      {"https://xn--80ak6aa92e.com", "https://xn--80ak6aa92e.com/", "xn--80ak6aa92e.com",
       std::nullopt, "/"},
      {"https://пример.рф/", "https://xn--e1afmkfd.xn--p1ai/", "xn--e1afmkfd.xn--p1ai",
       std::nullopt, "/"},
      {"https://plomix.ru/a/./b/../c", "https://plomix.ru/a/c", "plomix.ru", std::nullopt, "/a/c"},
      {"https://plomix.ru/с пробелом",
       "https://plomix.ru/%D1%81%20%D0%BF%D1%80%D0%BE%D0%B1%D0%B5%D0%BB%D0%BE%D0%BC", "plomix.ru",
       std::nullopt, "/%D1%81%20%D0%BF%D1%80%D0%BE%D0%B1%D0%B5%D0%BB%D0%BE%D0%BC"},
      {"http://127.0.0.1:17777/printers", "http://127.0.0.1:17777/printers", "127.0.0.1", 17777,
       "/printers"},
      {"mailto:x@y", "mailto:x@y", std::nullopt, std::nullopt, "x@y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse(c.input);
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(url->href(), c.href);
    EXPECT_EQ(url->host, c.host ? std::optional<std::string>(*c.host) : std::nullopt);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
  }
}

TEST(Url, QueryAndFragmentArePresentEvenWhenEmpty) {
  auto bare = parse("https://plomix.ru/auth/jwt/?#");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->query, "");
  EXPECT_EQ(bare->fragment, "");
  EXPECT_EQ(bare->search(), "");
  EXPECT_EQ(bare->hash(), "");
  EXPECT_EQ(bare->href(), "https://plomix.ru/auth/jwt/?#");

  auto none = parse("https://plomix.ru/auth/jwt/");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->query);
  EXPECT_FALSE(none->fragment);

  auto user = parse("https://me:secret@plomix.ru/");
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(user->username, "me");
  EXPECT_EQ(user->password, "secret");
}

TEST(Url, FailsWithTheTextTheUserSees) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain words", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"/auth/jwt/", "relative URL without a base"},
      {"https://a b/", "invalid domain character"},
      {"https://a%2Fb/", "invalid domain character"},
      {"sc://a<b/", "invalid domain character"},
      {"https://[::1/", "invalid IPv6 address"},
      {"https://[1::2::3]/", "invalid IPv6 address"},
      {"https://999.1.1.1/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://4294967296/", "invalid IPv4 address"},
      {"https:///", "empty host"},
      {"https://user@/", "empty host"},
      {"https://:443/", "empty host"},
      {"https://x:99999/", "invalid port number"},
      {"https://x:65536/", "invalid port number"},
      {"https://x:8a/", "invalid port number"},
      {"https://xn--pokxncvks/", "invalid international domain name"},
      {"https://%C2%AD/", "invalid international domain name"},
      {"https://\xEF\xBF\xBD/", "invalid international domain name"},
      {"https://\xFF/", "invalid international domain name"},
      {"https://xn--/", "invalid international domain name"},
      {"https://zا/", "invalid international domain name"},  // Bidi rule: LTR then RTL
      {"https://%C3%BC%00x/", "invalid domain character"},
  };
  for (const auto& [input, text] : cases) {
    auto url = parse(input);
    ASSERT_FALSE(url.ok()) << input << " parsed as " << url->href();
    EXPECT_EQ(url.error(), text) << input;
  }
  auto opaque = parse("mailto:x@y");
  ASSERT_TRUE(opaque.ok());
  auto relative = parse("other", *opaque);
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error(), "relative URL with a cannot-be-a-base base");
}

TEST(Url, SerialisesOrigins) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://localhost:3000", "http://localhost:3000"},
      {"https://a.b", "https://a.b"},
      {"https://A.B:443/path?q#f", "https://a.b"},
      {"https://user:pw@plomix.ru:8443/", "https://plomix.ru:8443"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"ws://x:80/", "ws://x"},
      {"blob:https://plomix.ru/uuid", "https://plomix.ru"},
      {"blob:ftp://x/", "null"},
      {"file:///etc/hosts", "null"},
      {"mailto:x@y", "null"},
      {"sc://host/", "null"},
  };
  for (const auto& [input, origin] : cases) {
    auto url = parse(input);
    ASSERT_TRUE(url.ok()) << input;
    EXPECT_EQ(url->origin(), origin) << input;
  }
}

TEST(Url, KnowsDefaultPorts) {
  EXPECT_EQ(default_port("https"), 443);
  EXPECT_EQ(default_port("wss"), 443);
  EXPECT_EQ(default_port("http"), 80);
  EXPECT_EQ(default_port("ws"), 80);
  EXPECT_EQ(default_port("ftp"), 21);
  EXPECT_EQ(default_port("file"), std::nullopt);
  EXPECT_EQ(default_port("HTTPS"), std::nullopt);  // schemes are compared as parsed: lower case

  EXPECT_EQ(parse("https://a.b")->port_or_known_default(), 443);
  EXPECT_EQ(parse("https://a.b:443")->port_or_known_default(), 443);
  EXPECT_EQ(parse("http://a.b:8080")->port_or_known_default(), 8080);
  EXPECT_EQ(parse("sc://a.b")->port_or_known_default(), std::nullopt);
  EXPECT_EQ(parse("sc://a.b:443")->port, 443);  // only special schemes drop a default port
}

TEST(Url, JoinsRelativeReferences) {
  auto base = parse("https://plomix.ru/auth/jwt/?x=1#top");
  ASSERT_TRUE(base.ok());
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/auth/user", "https://plomix.ru/auth/user"},
      {"refresh", "https://plomix.ru/auth/jwt/refresh"},
      {"../user", "https://plomix.ru/auth/user"},
      {"?y=2", "https://plomix.ru/auth/jwt/?y=2"},
      {"#end", "https://plomix.ru/auth/jwt/?x=1#end"},
      {"", "https://plomix.ru/auth/jwt/?x=1"},
      {"//api.plomix.ru/x", "https://api.plomix.ru/x"},
      {"\\\\api.plomix.ru\\x", "https://api.plomix.ru/x"},
      {"http://other/", "http://other/"},
  };
  for (const auto& [input, href] : cases) {
    auto joined = base->join(input);
    ASSERT_TRUE(joined.ok()) << input;
    EXPECT_EQ(joined->href(), href) << input;
  }
}

// The data file has no file: cases; these follow the URL Standard's Windows drive letter rules.
TEST(Url, ReadsFileUrls) {
  const std::pair<std::string_view, std::string_view> absolute[] = {
      {"file:///C:/x", "file:///C:/x"},
      {"file://localhost/x", "file:///x"},
      {"file://LOCALHOST/", "file:///"},
      {"file:c:\\foo\\bar", "file:///c:/foo/bar"},
      {"file://example.net/C:/", "file://example.net/C:/"},
      {"file:///C|/a/../..", "file:///C:/"},
      {"file:/C|/../..", "file:///C:/"},
      {"file://C:/x", "file:///C:/x"},
      {"file://%41.example/", "file://a.example/"},
  };
  for (const auto& [input, href] : absolute) {
    auto url = parse(input);
    ASSERT_TRUE(url.ok()) << input << ": " << url.error();
    EXPECT_EQ(url->href(), href) << input;
    EXPECT_EQ(url->origin(), "null") << input;
  }
  struct Relative {
    std::string_view input, base, href;
  };
  const Relative relative[] = {
      {"..", "file:///C:/a/b", "file:///C:/"},       {"/x", "file:///C:/a", "file:///C:/x"},
      {"//host/x", "file:///C:/a", "file://host/x"}, {"C|/y", "file://h/a/b", "file://h/C:/y"},
      {"?q", "file:///a/b?p", "file:///a/b?q"},      {"x", "file:///a/b", "file:///a/x"},
  };
  for (const auto& c : relative) {
    auto base = parse(c.base);
    ASSERT_TRUE(base.ok());
    auto url = base->join(c.input);
    ASSERT_TRUE(url.ok()) << c.input << ": " << url.error();
    EXPECT_EQ(url->href(), c.href) << c.input << " against " << c.base;
  }
}

TEST(Url, ConvertsInternationalNamesAsBrowsersDo) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://☃.com/", "xn--n3h.com"},  // a symbol IDNA2008 disallows but browsers allow
      {"https://xn--n3h.com/", "xn--n3h.com"},
      {"https://💩.la/", "xn--ls8h.la"},
      {"https://-ü.com/", "xn----eha.com"},  // hyphens are not checked
      {"https://ab--ü.com/", "xn--ab---3ra.com"},
      {"https://-x.ü/", "-x.xn--tda"},
      {"https://ü~x.com/", "xn--~x-wka.com"},         // punctuation beside letters is kept
      {"https://xn--~x-wka.com/", "xn--~x-wka.com"},  // and read back from its A-label
      {"https://\"пример/", "xn--\"-jtbiqngd"},
      {"https://xn--\"-jtbiqngd/", "xn--\"-jtbiqngd"},
      {"https://☃-⌘.com/", "xn----dqo34k.com"},
      {"https://ß.ü.☃/", "xn--zca.xn--tda.xn--n3h"},
      {"https://ＰＬＯＭＩＸ。ＲＵ/", "plomix.ru"},  // full-width letters and full stop
      {"https://a.%C2%AD/", "a."},                   // a label of ignored code points is empty
      {"https://faß.de/", "xn--fa-hia.de"},          // non-transitional: ß stays
      {"https://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com/",
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com"},
  };
  for (const auto& [input, host] : cases) {
    auto url = parse(input);
    ASSERT_TRUE(url.ok()) << input << ": " << url.error();
    EXPECT_EQ(url->host, std::string(host)) << input;
  }
}

TEST(Url, ReadsBytesThatAreNotUtf8AsReplacementCharacters) {
  auto url = parse(
      "https://x/a\xFF"
      "b?\xC3");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->path, "/a%EF%BF%BDb");
  EXPECT_EQ(url->query, "%EF%BF%BD");
}

TEST(Url, EncodesASpaceThatEndsAnOpaquePath) {
  auto url = parse("sc:x x #y");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->path, "x x%20");
  EXPECT_TRUE(url->opaque_path);
  EXPECT_EQ(url->href(), "sc:x x%20#y");
}

}  // namespace
}  // namespace plomix::url
