/*
 * Exercises save_settings, which takes an edited configuration, the published one, whether the
 * save button was clicked, and the loaded organisation and certificate lists, and returns whether
 * to publish, which status to show and which failure to record; the file write goes through a
 * callback. SavingPage plays one settings page across frames: it writes through that callback to a
 * temporary file and adopts the edit as published only when the outcome says so. The last test
 * covers prepare_fetch, which returns either a FetchJob or a refusal text for one organisation
 * entry and token kind.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "support/temp_dir.hpp"
#include "tray/page_fixtures.hpp"
#include "tray/settings_save.hpp"
#include "tray/token_fetch.hpp"

namespace plomix::tray {
namespace {

using testing::certificate;
using testing::kThumbA;
using testing::loaded_organization;

// Base for api_base values: the tests show "/api/v2/" refused by the configuration rules when
// documents are on, and "/api/" accepted.
const std::string kService = "https://" + std::string(PLOMIX_SERVICE_DOMAIN);

// A published configuration saved in a temporary folder, and a page that edits a copy of it.
struct SavingPage {
  testing::TempDir dir;
  std::filesystem::path file = dir / "config.json";
  Config published;
  // Only organisation 1 is loaded with the extra "oms" argument; the SUZ refresh refusal for
  // organisation 2 further down depends on that difference.
  std::vector<AvailableOrganization> organizations = {loaded_organization(1, "111", "oms"),
                                                      loaded_organization(2, "222")};
  // The only certificate is kThumbA, paired with "111", the same value organisation 1 is loaded
  // with.
  std::vector<AvailableCertificate> certificates = {certificate(kThumbA, "111")};

  SavingPage() {
    // Both refresh flags start off, so this starting state saves without a refresh status.
    published.organizations = {{1, kThumbA, false, false}, {2, "", false, false}};
    EXPECT_TRUE(published.save_to(file).ok());
  }

  // Later frames are compared against published, so it is replaced only when outcome.publish is
  // set. A refused edit therefore leaves both published and the file as they were.
  SettingsSave frame(const Config& edited, bool clicked) {
    auto outcome = save_settings(edited, published, clicked, organizations, certificates,
                                 [this](const Config& c) { return c.save_to(file); });
    if (outcome.publish)
      published = edited;
    return outcome;
  }

  // Reads the file back, so tests check what was actually written rather than the in-memory
  // published copy.
  [[nodiscard]] Config on_disk() const { return *Config::load_from(file); }
};

TEST(SettingsSave, ARefreshFlagIsAppliedInItsFrame) {
  SavingPage page;
  Config edited = page.published;
  // A refresh flag alone saves without a click; record stays empty because nothing was clicked.
  edited.organizations[0].refresh_crpt = true;
  const auto outcome = page.frame(edited, false);
  EXPECT_TRUE(outcome.publish);
  EXPECT_EQ(outcome.status, std::string(SAVED_WITH_REFRESH));
  EXPECT_EQ(outcome.record, std::nullopt);
  EXPECT_EQ(page.on_disk(), edited);

  // Published now holds the flag, so clearing it is itself a change and saves with the plain
  // status.
  edited.organizations[0].refresh_crpt = false;
  EXPECT_EQ(page.frame(edited, false).status, std::string(SAVED));
  EXPECT_EQ(page.on_disk(), edited);
}

TEST(SettingsSave, NothingChangedAndNoClickLeavesTheStatus) {
  SavingPage page;
  // An unchanged configuration with no click returns no status, so the page keeps whatever text it
  // showed before.
  const auto outcome = page.frame(page.published, false);
  EXPECT_FALSE(outcome.publish);
  EXPECT_EQ(outcome.status, std::nullopt);
  // A click with nothing changed saves and publishes again.
  const auto clicked = page.frame(page.published, true);
  EXPECT_TRUE(clicked.publish);
  EXPECT_EQ(clicked.status, std::string(SAVED));
}

TEST(SettingsSave, AChangedAddressHoldsEveryChangeUntilTheButton) {
  SavingPage page;
  const Config before = page.published;
  Config edited = page.published;
  edited.documents.api_base = kService + "/api/v2/";
  edited.organizations[0].refresh_crpt = true;

  // The refresh flag changed in the same frame is held back along with the address; the disk still
  // matches before.
  const auto typed = page.frame(edited, false);
  EXPECT_FALSE(typed.publish);
  EXPECT_EQ(typed.status, std::string(ADDRESSES_CHANGED));
  EXPECT_EQ(page.on_disk(), before);

  // The address is refused by the configuration rules only when documents are on.
  edited.documents.enabled = true;
  edited.organizations[0].certificate_thumbprint = kThumbA;
  const auto refused = page.frame(edited, true);
  EXPECT_FALSE(refused.publish);
  EXPECT_EQ(refused.status, "Настройка не применена: api_base must be an HTTPS Plomix API URL");
  EXPECT_EQ(refused.record, "api_base must be an HTTPS Plomix API URL");
  EXPECT_EQ(page.on_disk(), before);
  EXPECT_EQ(page.published, before);

  edited.documents.api_base = kService + "/api/";
  // Published is still before, yet this frame publishes without a click, and the disk takes every
  // held edit at once.
  const auto fixed = page.frame(edited, false);
  EXPECT_TRUE(fixed.publish);
  EXPECT_EQ(page.on_disk(), edited);
}

TEST(SettingsSave, AnAutomaticFailureIsShownButNotRecorded) {
  SavingPage page;
  const Config before = page.published;
  Config edited = page.published;
  // Zero lies outside the allowed interval, so an automatic save fails: the message is shown but
  // not recorded.
  edited.marking.interval_hours = 0;
  edited.organizations[0].refresh_crpt = true;
  const auto outcome = page.frame(edited, false);
  EXPECT_FALSE(outcome.publish);
  EXPECT_EQ(outcome.status,
            "Настройка не применена: Интервал обновления токенов должен быть от 1 до 12 часов");
  EXPECT_EQ(outcome.record, std::nullopt);
  EXPECT_EQ(page.on_disk(), before);
}

TEST(SettingsSave, ChoicesAreCheckedAgainstTheLoadedLists) {
  SavingPage page;
  Config edited = page.published;
  edited.documents.enabled = true;
  edited.organizations[0].certificate_thumbprint.clear();
  EXPECT_EQ(page.frame(edited, false).status,
            "Настройка не применена: Выберите действующий сертификат из CryptoPro");

  // While the organisation list has not arrived, a refresh flag cannot be applied.
  page.organizations.clear();
  edited = page.published;
  edited.organizations[1].refresh_crpt = true;
  edited.organizations[1].certificate_thumbprint = kThumbA;
  EXPECT_EQ(page.frame(edited, false).status,
            "Настройка не применена: Выберите организацию из списка Plomix");

  page.organizations = {loaded_organization(1, "111", "oms"), loaded_organization(2, "222")};
  edited.organizations[1].refresh_suz = true;
  EXPECT_EQ(page.frame(edited, true).record,
            "Для обновления токена СУЗ укажите связь СУЗ в кабинете Plomix");
}

TEST(SettingsSave, AFileThatCannotBeWrittenIsTheFailure) {
  SavingPage page;
  Config edited = page.published;
  // A valid edit, so the writer callback is the only thing that fails; its message becomes both
  // the prefixed status and the record.
  edited.documents.interval_seconds = 20;
  const auto outcome =
      save_settings(edited, page.published, true, page.organizations, page.certificates,
                    [](const Config&) -> Status { return fail("диск недоступен"); });
  EXPECT_FALSE(outcome.publish);
  EXPECT_EQ(outcome.status, "Настройка не применена: диск недоступен");
  EXPECT_EQ(outcome.record, "диск недоступен");
}

TEST(TokenFetch, RefusedByTheChecksOrStartedWithTheConfiguredEntry) {
  const std::vector<AvailableOrganization> organizations = {loaded_organization(1, "111", "oms"),
                                                            loaded_organization(2, "222")};
  const std::vector<AvailableCertificate> certificates = {certificate(kThumbA, "111")};
  Config config;
  config.organizations = {{1, kThumbA, false, false}, {2, kThumbA, false, false}};
  // Document signing and another organisation's problem do not stop a fetch.
  config.documents.enabled = true;
  // Organisation 3 has a refresh flag but no certificate; the fetch for organisation 1 still
  // starts, so only the requested entry is checked.
  config.organizations.push_back({3, "", true, false});

  auto started =
      prepare_fetch(config, {config.organizations[0], TokenKind::Suz}, organizations, certificates);
  ASSERT_TRUE(std::holds_alternative<FetchJob>(started));
  const auto& job = std::get<FetchJob>(started);
  EXPECT_EQ(job.organization, config.organizations[0]);  // as configured: no flag switched on
  EXPECT_EQ(job.kind, TokenKind::Suz);
  EXPECT_EQ(job.marking, config.marking);

  // Organisation 2 was loaded without "oms", so a SUZ fetch for it is refused.
  EXPECT_EQ(std::get<std::string>(prepare_fetch(config, {config.organizations[1], TokenKind::Suz},
                                                organizations, certificates)),
            SUZ_LINK_NEEDED);
  EXPECT_EQ(std::get<std::string>(
                prepare_fetch(config, {config.organizations[0], TokenKind::ChestnyZnak}, {}, {})),
            CHOOSE_ORGANIZATION);

  // Thirteen is above the allowed range; the same interval message comes back here with the fetch
  // prefix instead of the save one.
  config.marking.interval_hours = 13;
  EXPECT_EQ(
      std::get<std::string>(prepare_fetch(config, {config.organizations[0], TokenKind::ChestnyZnak},
                                          organizations, certificates)),
      "Нельзя получить токен: Интервал обновления токенов должен быть от 1 до 12 часов");
}

}  // namespace
}  // namespace plomix::tray
