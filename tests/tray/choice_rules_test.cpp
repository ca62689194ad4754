/*
 * Tests the rules that check and prefill which organisations and signing certificates a marking
 * configuration uses, measured against the organisations and certificates loaded for the account.
 * validate_selected_choices returns the message of the first rule that fails, or nothing when all
 * pass. apply_preferred_choices edits the configuration in place and must leave it unchanged when
 * run a second time. The document-card helpers count SUZ links and list organisations still
 * needing a certificate, but only while documents are enabled.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tray/choice_rules.hpp"
#include "tray/document_card.hpp"
#include "tray/page_fixtures.hpp"

namespace plomix::tray {
namespace {

using testing::certificate;
using testing::kThumbA;
using testing::kThumbB;
using testing::loaded_organization;

// Builds a configured entry from its fields in declaration order: id, thumbprint, then the flags
// named crpt and suz.
MarkingOrganization entry(std::uint64_t id, std::string thumbprint, bool crpt, bool suz) {
  return {id, std::move(thumbprint), crpt, suz};
}

TEST(ValidateSelectedChoices, FirstFailingRuleOfTheFirstExaminedOrganisation) {
  // Organisation 1 has a link, organisation 2 has none, and organisation 3's link is only
  // whitespace, which the cases treat as no link.
  const std::vector<AvailableOrganization> organizations = {loaded_organization(1, "111", "oms-1"),
                                                            loaded_organization(2, "222"),
                                                            loaded_organization(3, "333", "  \t")};
  // There is one certificate, kThumbA, for INN 111, so only organisation 1 can be matched by it.
  const std::vector<AvailableCertificate> certificates = {certificate(kThumbA, "111")};
  // This lowercase thumbprint is expected to match kThumbA, which shows the comparison ignores
  // case.
  const std::string lower_a = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

  // Each case has its configured entries, the documents switch, the lists as loaded, and the
  // expected message; nullopt means every rule passed.
  const struct {
    std::string what;
    std::vector<MarkingOrganization> configured;
    bool documents;
    std::vector<AvailableOrganization> organizations;
    std::vector<AvailableCertificate> certificates;
    std::optional<std::string> expected;
  } cases[] = {
      {"no flags: nothing is examined",
       {entry(9, "", false, false)},
       false,
       organizations,
       certificates,
       std::nullopt},
      {"a flagged organisation the account does not have",
       {entry(9, kThumbA, true, false)},
       false,
       organizations,
       certificates,
       std::string(CHOOSE_ORGANIZATION)},
      {"before the lists arrive every flag fails on the organisation",
       {entry(1, kThumbA, true, false)},
       false,
       {},
       {},
       std::string(CHOOSE_ORGANIZATION)},
      {"no certificates loaded",
       {entry(1, kThumbA, true, false)},
       false,
       organizations,
       {},
       std::string(CHOOSE_CERTIFICATE)},
      {"empty thumbprint never matches",
       {entry(1, "", true, false)},
       false,
       organizations,
       certificates,
       std::string(CHOOSE_CERTIFICATE)},
      {"thumbprint compared ignoring case",
       {entry(1, lower_a, true, true)},
       false,
       organizations,
       certificates,
       std::nullopt},
      {"SUZ without a link",
       {entry(2, kThumbA, false, true)},
       false,
       organizations,
       certificates,
       std::string(SUZ_LINK_NEEDED)},
      {"a blank link is no link",
       {entry(3, kThumbA, false, true)},
       false,
       organizations,
       certificates,
       std::string(SUZ_LINK_NEEDED)},
      {"certificate checked before the SUZ link",
       {entry(2, kThumbB, false, true)},
       false,
       organizations,
       certificates,
       std::string(CHOOSE_CERTIFICATE)},
      {"documents on: a linked organisation needs a certificate",
       {entry(1, "", false, false)},
       true,
       organizations,
       certificates,
       std::string(CHOOSE_CERTIFICATE)},
      {"documents on: an organisation without a link is skipped",
       {entry(2, "", false, false)},
       true,
       organizations,
       certificates,
       std::nullopt},
      {"the first examined one decides",
       {entry(2, "", false, false), entry(9, "", true, false), entry(1, "", true, false)},
       false,
       organizations,
       certificates,
       std::string(CHOOSE_ORGANIZATION)},
  };
  // Each case starts from a fresh Config, so only the organisations and the documents switch
  // differ from the defaults.
  for (const auto& c : cases) {
    Config config;
    config.organizations = c.configured;
    config.documents.enabled = c.documents;
    // `what` names the case in the failure output.
    EXPECT_EQ(validate_selected_choices(config, c.organizations, c.certificates), c.expected)
        << c.what;
  }
}

TEST(ApplyPreferredChoices, AddsMissingOrganisationsAndFillsOnlyEmptyThumbprints) {
  const std::vector<AvailableOrganization> organizations = {
      loaded_organization(1, "111", std::nullopt, "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"),
      loaded_organization(2, "222"),
      loaded_organization(3, "333", std::nullopt, "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC"),
      loaded_organization(4, "444"),
      loaded_organization(5),
  };
  const std::vector<AvailableCertificate> certificates = {
      certificate(kThumbA, "222"), certificate(kThumbB, "111"),
      certificate("DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD", "222")};
  Config config;
  // Organisation 4 already has a thumbprint, and organisation 8 is not in the loaded list.
  config.organizations = {entry(4, "CHOSEN", true, false), entry(8, "", true, false)};

  apply_preferred_choices(config, organizations, certificates);

  // Configured entries keep their places and come first. Loaded organisations that are missing are
  // appended in list order, with both flags false.
  const std::vector<MarkingOrganization> expected = {
      entry(4, "CHOSEN", true, false),  // a choice is never replaced
      entry(8, "", true, false),        // not in the account: kept, untouched
      entry(1, kThumbB, false, false),  // the service's hash, in the list's case
      entry(2, kThumbA, false, false),  // the first certificate for the INN
      entry(3, "", false, false),       // a hash naming no certificate: no INN fallback
      entry(5, "", false, false),       // no hash, no INN
  };
  EXPECT_EQ(config.organizations, expected);

  // Running again changes nothing.
  apply_preferred_choices(config, organizations, certificates);
  // A second run finds every loaded organisation already present and every choice already made, so
  // the list stays as it was.
  EXPECT_EQ(config.organizations, expected);
}

TEST(ApplyPreferredChoices, WithoutCertificatesNothingIsChosen) {
  Config config;
  apply_preferred_choices(config, {loaded_organization(1, "111", std::nullopt, kThumbA)}, {});
  // The organisation is still added, but its hash cannot name a certificate when none are loaded,
  // so its thumbprint stays empty.
  EXPECT_EQ(config.organizations, (std::vector{entry(1, "", false, false)}));
}

TEST(DocumentCard, CountsSuzLinksAndNamesOrganisationsWithoutACertificate) {
  const std::vector<AvailableOrganization> organizations = {
      loaded_organization(1, "111", "oms"), loaded_organization(2, "222", " "),
      loaded_organization(3, "333", "oms"), loaded_organization(4, "444", "oms")};
  // Organisation 2's link is a single space, so only 3 of the 4 count.
  EXPECT_EQ(suz_link_count_line(organizations),
            "Организаций со связью СУЗ: 3. Для подписи используется сертификат, выбранный выше.");

  Config config;
  // Organisation 3 appears twice, and the entry that has a thumbprint does not take it off the
  // missing list. Organisation 4 is not configured at all.
  config.organizations = {entry(1, kThumbA, false, false), entry(3, "", false, false),
                          entry(3, kThumbA, false, false)};
  // With documents off, nothing is listed.
  EXPECT_TRUE(missing_certificate_lines(config, organizations).empty());
  config.documents.enabled = true;
  // Organisation 1 has a thumbprint and organisation 2 has no real link, so only 3 and 4 are
  // named, in list order.
  EXPECT_EQ(missing_certificate_lines(config, organizations),
            (std::vector<std::string>{"Организация 3 · ИНН 333: выберите сертификат для подписи",
                                      "Организация 4 · ИНН 444: выберите сертификат для подписи"}));
}

}  // namespace
}  // namespace plomix::tray
