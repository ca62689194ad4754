/*
 * Checks Config::validate and the URL check it relies on. Each rule is tested at its limits, and
 * the cases also show which rule is reported when several fail. Results are turned into text by
 * result_text, where an empty string means the value was accepted. Each parameterised case builds
 * a fresh Config from a factory, usually the valid remote-print or flagged-organisation base with
 * one field changed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "config/config.hpp"

namespace plomix {
namespace {

// These are the exact messages validation returns. Tests compare whole strings, so any change to
// the wording must be made here as well.
const std::string kDomain = PLOMIX_SERVICE_DOMAIN;
const std::string kAddressText = "api_base must be an HTTPS Plomix API URL";
const std::string kPortText = "Порт должен быть целым числом от 1 до 65535";
const std::string kChoicesText =
    "Выберите организацию, имя компьютера и принтеры для удалённой печати";
const std::string kGatewayText =
    "Войдите в Plomix и зарегистрируйте этот компьютер как шлюз печати";
const std::string kTokenIntervalText = "Интервал обновления токенов должен быть от 1 до 12 часов";
const std::string kCertificateText =
    "Для выбранной организации укажите действующий сертификат CryptoPro";
const std::string kDocumentIntervalText =
    "Интервал проверки документов должен быть от 3 до 300 секунд";
// The thumbprint is 40 hex characters in mixed case, so the case of the hex digits must not
// matter.
const std::string kThumb = "0123456789abcdef0123456789ABCDEF01234567";

// Only ASCII letters are changed, which is enough for the domain text used here.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// A valid result maps to an empty string, which lets one expected field hold both "accepted" and
// the error text.
std::string result_text(const Status& status) {
  return status.ok() ? "" : status.error();
}

struct AddressCase {
  std::string address;
  std::string expected;  // empty: accepted
};

// An uppercase scheme or host, an explicit port 443 and a subdomain are all accepted. Any other
// port, user info (even with an empty user name), a changed path or missing trailing slash, an
// empty query or fragment, a trailing dot, a host glued to the domain or with the domain as a
// prefix, plain http and a bare IP address are all rejected. Text that cannot be parsed as a URL
// returns the parser's own message instead of the address message.
TEST(ValidateApiBase, AcceptsOnlyTheServiceWithTheExpectedPath) {
  const AddressCase cases[] = {
      {"https://" + kDomain + "/auth/jwt/", ""},
      {"HTTPS://" + upper(kDomain) + "/auth/jwt/", ""},
      {"https://" + kDomain + ":443/auth/jwt/", ""},
      {"https://api." + kDomain + "/auth/jwt/", ""},
      {"https://" + kDomain + ":8443/auth/jwt/", kAddressText},
      {"https://user@" + kDomain + "/auth/jwt/", kAddressText},
      {"https://:pw@" + kDomain + "/auth/jwt/", kAddressText},
      {"https://" + kDomain + "/auth/jwt", kAddressText},
      {"https://" + kDomain + "/auth/jwt/?", kAddressText},
      {"https://" + kDomain + "/auth/jwt/#", kAddressText},
      {"https://" + kDomain + "./auth/jwt/", kAddressText},
      {"https://evil" + kDomain + "/auth/jwt/", kAddressText},
      {"https://" + kDomain + ".evil.com/auth/jwt/", kAddressText},
      {"http://" + kDomain + "/auth/jwt/", kAddressText},
      {"https://127.0.0.1/auth/jwt/", kAddressText},
      {"mailto:someone@" + kDomain, "missing Plomix API host"},
      {"plain words", "relative URL without a base"},
      {"https://" + kDomain + ":99999/auth/jwt/", "invalid port number"},
      {"https://:443/auth/jwt/", "empty host"},
      {"https:///auth/jwt/", kAddressText},  // the extra slash is skipped: the host is "auth"
      {"https://a b/auth/jwt/", "invalid domain character"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(result_text(config::validate_api_base(c.address, "/auth/jwt/")), c.expected)
        << c.address;
  }
  // The path must equal the one passed in, so a valid auth address fails when "/api/" is expected.
  EXPECT_EQ(result_text(config::validate_api_base("https://" + kDomain + "/auth/jwt/", "/api/")),
            kAddressText);
}

// This is the smallest enabled remote-print setup that passes. The uppercase gateway id shows the
// id check ignores letter case.
Config enabled_remote_print() {
  Config config;
  config.remote_print.enabled = true;
  config.remote_print.gateway_id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  config.remote_print.client_id = 1;
  config.remote_print.user_id = 2;
  config.remote_print.organization_id = 3;
  config.remote_print.name = "Склад";
  config.remote_print.printers = {"Zebra"};
  return config;
}

// refresh_crpt set to true flags the organisation, which turns on the token interval, marking
// address and certificate checks.
Config flagged_organization() {
  Config config;
  config.organizations = {{5, kThumb, true, false}};
  return config;
}

// The factory is a std::function, so each case builds a new Config when it runs and cases never
// share changed state.
struct RuleCase {
  const char* name;
  std::function<Config()> make;
  std::string expected;  // empty: valid
};

// A failing case is named by its name, not dumped as bytes.
void PrintTo(const RuleCase& c, std::ostream* os) {
  *os << c.name;
}

class ConfigValidate : public ::testing::TestWithParam<RuleCase> {};

// validate stops at the first rule that fails, so a case that breaks two rules is expected to give
// the earlier rule's message.
TEST_P(ConfigValidate, GivesTheFirstFailingRule) {
  EXPECT_EQ(result_text(GetParam().make().validate()), GetParam().expected);
}

// The Config is taken by value, so the change applies to a copy and the factory's result is
// returned modified.
Config with(Config config, const std::function<void(Config&)>& change) {
  change(config);
  return config;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ConfigValidate,
    ::testing::Values(
        RuleCase{"Defaults", [] { return Config{}; }, ""},
        RuleCase{"PortBeforeAddress",
                 [] {
                   // Both the port and the address are invalid here, and the port message is
                   // expected, so the port is checked first.
                   return with(Config{}, [](Config& c) {
                     c.local_port = 0;
                     c.auth_base = "nonsense";
                   });
                 },
                 kPortText},
        RuleCase{"BadAuthBase",
                 [] { return with(Config{}, [](Config& c) { c.auth_base = "https://x.y/"; }); },
                 kAddressText},
        RuleCase{"RemotePrintOffNeedsNothing",
                 [] { return with(Config{}, [](Config& c) { c.remote_print.name = "   "; }); }, ""},
        RuleCase{"RemotePrintComplete", enabled_remote_print, ""},
        RuleCase{"NoOrganization",
                 [] {
                   return with(enabled_remote_print(),
                               [](Config& c) { c.remote_print.organization_id = 0; });
                 },
                 kChoicesText},
        RuleCase{"NameOnlySpaces",
                 [] {
                   // An ideographic space counts as blank, so a name made only of spaces is
                   // rejected.
                   return with(enabled_remote_print(),
                               [](Config& c) { c.remote_print.name = "  \u3000"; });
                 },
                 kChoicesText},
        RuleCase{"Name81BytesMostlySpaces",
                 [] {
                   // The length limit is measured on the raw bytes: 1 + 80 = 81 bytes fails even
                   // though the name trims to one letter, while exactly 80 bytes passes.
                   return with(enabled_remote_print(),
                               [](Config& c) { c.remote_print.name = "a" + std::string(80, ' '); });
                 },
                 kChoicesText},
        RuleCase{"Name80Bytes",
                 [] {
                   return with(enabled_remote_print(),
                               [](Config& c) { c.remote_print.name = std::string(80, 'n'); });
                 },
                 ""},
        RuleCase{"NoPrinters",
                 [] {
                   return with(enabled_remote_print(),
                               [](Config& c) { c.remote_print.printers.clear(); });
                 },
                 kChoicesText},
        RuleCase{"ThirtyThreePrinters",
                 [] {
                   // The printer list must hold between 1 and 32 entries, and duplicates count
                   // toward the limit without being rejected.
                   return with(enabled_remote_print(),
                               [](Config& c) { c.remote_print.printers.assign(33, "P"); });
                 },
                 kChoicesText},
        RuleCase{"ThirtyTwoDuplicatePrinters",
                 [] {
                   return with(enabled_remote_print(),
                               [](Config& c) { c.remote_print.printers.assign(32, "P"); });
                 },
                 ""},
        RuleCase{"Printer256Bytes",
                 [] {
                   return with(enabled_remote_print(), [](Config& c) {
                     c.remote_print.printers = {std::string(256, 'p')};
                   });
                 },
                 ""},
        RuleCase{"Printer257Bytes",
                 [] {
                   // Each printer name may be up to 256 bytes, so 257 bytes fails.
                   return with(enabled_remote_print(), [](Config& c) {
                     c.remote_print.printers = {std::string(257, 'p')};
                   });
                 },
                 kChoicesText},
        RuleCase{"PrinterLeadingHyphen",
                 [] {
                   return with(enabled_remote_print(),
                               [](Config& c) { c.remote_print.printers = {"-x"}; });
                 },
                 kChoicesText},
        RuleCase{"PrinterSpaceThenHyphen",
                 [] {
                   // Only a hyphen as the very first character is rejected. With a space before
                   // it, the name passes.
                   return with(enabled_remote_print(),
                               [](Config& c) { c.remote_print.printers = {" -x"}; });
                 },
                 ""},
        RuleCase{"PrinterWithTab",
                 [] {
                   return with(enabled_remote_print(),
                               [](Config& c) { c.remote_print.printers = {"a\tb"}; });
                 },
                 kChoicesText},
        RuleCase{"PrinterWithC1Control",
                 [] {
                   // U+0085 is a C1 control character, and it is rejected just like a tab.
                   return with(enabled_remote_print(),
                               [](Config& c) { c.remote_print.printers = {"a\u0085b"}; });
                 },
                 kChoicesText},
        RuleCase{"GatewayIdMissing",
                 [] {
                   return with(enabled_remote_print(),
                               [](Config& c) { c.remote_print.gateway_id.reset(); });
                 },
                 kGatewayText},
        RuleCase{"GatewayIdInBraces",
                 [] {
                   return with(enabled_remote_print(), [](Config& c) {
                     c.remote_print.gateway_id = "{0f8fad5b-d9cb-469f-a165-70867728950}";
                   });
                 },
                 kGatewayText},
        RuleCase{"GatewayIdWithoutHyphens",
                 [] {
                   return with(enabled_remote_print(), [](Config& c) {
                     c.remote_print.gateway_id = "0f8fad5bd9cb469fa16570867728950e";
                   });
                 },
                 kGatewayText},
        RuleCase{"ClientIdZero",
                 [] {
                   // A zero client id gives the gateway message, not the choices message, so the
                   // registration fields are checked as one group.
                   return with(enabled_remote_print(),
                               [](Config& c) { c.remote_print.client_id = 0; });
                 },
                 kGatewayText},
        RuleCase{"IntervalZeroWithoutFlags",
                 [] { return with(Config{}, [](Config& c) { c.marking.interval_hours = 0; }); },
                 ""},
        RuleCase{"FlaggedOrganization", flagged_organization, ""},
        RuleCase{"IntervalZeroWithAFlag",
                 [] {
                   return with(flagged_organization(),
                               [](Config& c) { c.marking.interval_hours = 0; });
                 },
                 kTokenIntervalText},
        RuleCase{"Interval13",
                 [] {
                   return with(flagged_organization(),
                               [](Config& c) { c.marking.interval_hours = 13; });
                 },
                 kTokenIntervalText},
        RuleCase{"MarkingAddressCheckedWhenFlagged",
                 [] {
                   return with(flagged_organization(), [](Config& c) {
                     // When an organisation is flagged, marking.api_base must use the
                     // "/api/client/" path, so "/api/" fails.
                     c.marking.api_base = "https://" + kDomain + "/api/";
                   });
                 },
                 kAddressText},
        RuleCase{"ThumbprintWithSpacesAround",
                 [] {
                   return with(flagged_organization(), [](Config& c) {
                     // The thumbprint is trimmed before it is checked, including a leading tab and
                     // a trailing no-break space.
                     c.organizations[0].certificate_thumbprint = " \t" + kThumb + "\u00a0";
                   });
                 },
                 ""},
        RuleCase{"ThumbprintWithSpaceInside",
                 [] {
                   return with(flagged_organization(), [](Config& c) {
                     c.organizations[0].certificate_thumbprint =
                         kThumb.substr(0, 20) + " " + kThumb.substr(20);
                   });
                 },
                 kCertificateText},
        RuleCase{"Thumbprint39Digits",
                 [] {
                   return with(flagged_organization(), [](Config& c) {
                     c.organizations[0].certificate_thumbprint = kThumb.substr(1);
                   });
                 },
                 kCertificateText},
        RuleCase{"FlaggedIdZero",
                 [] {
                   // A flagged entry also needs a non-zero id, and a zero id returns the
                   // certificate message.
                   return with(flagged_organization(),
                               [](Config& c) { c.organizations[0].id = 0; });
                 },
                 kCertificateText},
        RuleCase{"UnflaggedEntriesAreNotLookedAt",
                 [] {
                   return with(flagged_organization(), [](Config& c) {
                     // The appended entry has id 0 and a bad thumbprint, but it is not flagged, so
                     // validation skips it.
                     c.organizations.push_back({0, "junk", false, false});
                   });
                 },
                 ""},
        RuleCase{"DocumentsInterval301",
                 [] {
                   return with(Config{}, [](Config& c) {
                     c.documents.enabled = true;
                     // When documents are enabled, the interval must be between 3 and 300 seconds
                     // inclusive.
                     c.documents.interval_seconds = 301;
                   });
                 },
                 kDocumentIntervalText},
        RuleCase{"DocumentsInterval3",
                 [] {
                   return with(Config{}, [](Config& c) {
                     c.documents.enabled = true;
                     c.documents.interval_seconds = 3;
                   });
                 },
                 ""},
        RuleCase{"DocumentsAddressWithTheMarkingPath",
                 [] {
                   return with(Config{}, [](Config& c) {
                     c.documents.enabled = true;
                     // The documents address is checked against "/api/", so the marking path fails
                     // here.
                     c.documents.api_base = "https://" + kDomain + "/api/client/";
                   });
                 },
                 kAddressText},
        RuleCase{"DocumentsOffNeedsNothing",
                 [] {
                   return with(Config{}, [](Config& c) {
                     c.documents.interval_seconds = 0;
                     c.documents.api_base = "junk";
                   });
                 },
                 ""}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// validate_choices checks only the organisation, name and printers, and it runs even when remote
// print is off and the registration fields are cleared.
TEST(RemotePrintChoices, IgnoreTheRegistrationFields) {
  Config config = enabled_remote_print();
  config.remote_print.enabled = false;
  config.remote_print.gateway_id.reset();
  config.remote_print.client_id = 0;
  config.remote_print.user_id = 0;
  EXPECT_TRUE(config.remote_print.validate_choices().ok());
}

}  // namespace
}  // namespace plomix
