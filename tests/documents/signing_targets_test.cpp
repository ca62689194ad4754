/*
 * Tests connected_signing_targets, which takes the account's available organisations and the
 * configured marking organisations and splits them into entries to sign with and organisation ids
 * reported as lacking a usable certificate. Each case builds its input with the account and
 * configured helpers and compares the whole SigningTargets value. The first list of that value
 * holds configured entries and the second holds ids.
 */
#include "documents/signing_targets.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace plomix::documents {
namespace {

// Forty characters: sixteen lower-case digits and letters, six upper-case letters, then eighteen
// more, so it passes only if both cases of the hexadecimal letters are accepted.
const std::string kThumbprint = "0123456789abcdefABCDEF0123456789abcdef01";

// The default connection string makes the organisation count as having a SUZ connection. The cases
// below pass nullopt, an empty string or a whitespace-only string to get one that counts as having
// none.
cabinet::AvailableOrganization account(std::uint64_t id,
                                       std::optional<std::string> oms = "oms-connection") {
  cabinet::AvailableOrganization out;
  out.id = id;
  out.organization = cabinet::OrganizationDetails{};
  out.oms_connection = std::move(oms);
  return out;
}

MarkingOrganization configured(std::uint64_t id, std::string thumbprint = kThumbprint) {
  return MarkingOrganization{id, std::move(thumbprint), false, false};
}

TEST(ConnectedSigningTargets, TheThumbprintMustBeFortyHexadecimalDigitsExactly) {
  struct Case {
    const char* what;
    std::string thumbprint;
    bool target;
  };
  const Case cases[] = {
      {"lower and upper case digits", kThumbprint, true},
      {"all lower case", "0123456789abcdef0123456789abcdef01234567", true},
      {"empty", "", false},
      {"39 characters", kThumbprint.substr(1), false},
      {"41 characters", kThumbprint + "0", false},
      {"a space inside", kThumbprint.substr(0, 20) + " " + kThumbprint.substr(21), false},
      {"a space around", " " + kThumbprint.substr(1), false},
      {"a letter past F", kThumbprint.substr(1) + "g", false},
      // 40 bytes in all, two of them one Cyrillic letter.
      {"not ASCII", kThumbprint.substr(2) + "Б", false},
  };
  for (const auto& c : cases) {
    // There is one available organisation and one configured entry with the same id, so a bad
    // thumbprint moves id 7 to the reported list rather than dropping it.
    auto got = connected_signing_targets({account(7)}, {configured(7, c.thumbprint)});
    if (c.target) {
      EXPECT_EQ(got, (SigningTargets{{configured(7, c.thumbprint)}, {}})) << c.what;
    } else {
      EXPECT_EQ(got, (SigningTargets{{}, {7}})) << c.what;
    }
  }
}

TEST(ConnectedSigningTargets, OnlyOrganisationsWithASuzConnectionCount) {
  struct Case {
    const char* what;
    std::vector<cabinet::AvailableOrganization> available;
    std::vector<MarkingOrganization> configured;
    SigningTargets expected;
  };
  MarkingOrganization flagged = configured(2);
  flagged.refresh_crpt = true;
  // In the third case, id 6's first entry has an empty thumbprint, so 6 is reported although a
  // valid entry for 6 follows, while 8's first entry is valid. In the fourth, 9's thumbprint is
  // bad and 9 is reported, while 2 and 3 become targets in the account's order 9, 2, 3, not the
  // configured order.
  const Case cases[] = {
      {"no SUZ connection: neither target nor reported, certificate or not",
       {account(1, std::nullopt), account(2, ""), account(3, " \t\u3000 ")},
       {configured(1), configured(3, "")},
       {}},
      {"a SUZ connection without a configured entry lacks a certificate",
       {account(4)},
       {configured(5)},
       {{}, {4}}},
      {"the first configured entry with the id decides",
       {account(6), account(8)},
       {configured(6, ""), configured(6), configured(8), configured(8, "")},
       {{configured(8)}, {6}}},
      {"in the order of the account's list; refresh flags copied but play no part",
       {account(9), account(2), account(3)},
       {configured(3), flagged, configured(9, "bad")},
       {{flagged, configured(3)}, {9}}},
      {"configured organisations the account does not list are ignored", {}, {configured(1)}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(connected_signing_targets(c.available, c.configured), c.expected) << c.what;
}

}  // namespace
}  // namespace plomix::documents
