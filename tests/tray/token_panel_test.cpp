/*
 * Checks token_panel, which turns a chosen organization, the cabinet's loaded organization if any,
 * a token kind, the local fetch history and the current time into tone-tagged panel lines and a
 * fetch button. The first test runs a table of cases in one loop and compares each case's whole
 * line list. The helpers build histories and organizations with only the fields a case needs. All
 * times are offsets from kNow, printed through `at`. The second test covers the button's label and
 * when it is enabled.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tray/page_fixtures.hpp"
#include "tray/token_panel.hpp"

namespace plomix::tray {
namespace {

// Times shown as "@<seconds>" so that the expectations read without a time zone.
std::string at(std::uint64_t seconds) {
  return "@" + std::to_string(seconds);
}

// Passed as the current time to every call, so the results never depend on the real clock.
constexpr std::uint64_t kNow = 1'800'000'000;
constexpr std::uint64_t kHour = 3600;
// The cabinet's date in the cases: twelve hours before kNow.
constexpr std::uint64_t cabinet_seconds = kNow - 12 * kHour;

// Applies `fill`, a generic lambda that takes the history by reference, to a default TokenHistory,
// so a case sets only the fields it tests.
TokenHistory history(auto fill) {
  TokenHistory h;
  fill(h);
  return h;
}

TEST(TokenPanel, LinesFollowTheDatesOfTheCabinetAndTheHistory) {
  const std::string cabinet_text = "2027-01-14T20:00:00Z";

  // Overwrites only the two cabinet dates and the SUZ flag of a fixture organization; std::nullopt
  // means the cabinet reported nothing.
  auto with_dates = [&](std::optional<std::string> crpt, std::optional<std::string> suz,
                        std::optional<bool> has_suz) {
    auto organization = testing::loaded_organization(42, "111", "oms");
    organization.token_created_date = std::move(crpt);
    organization.suz_token_date = std::move(suz);
    organization.has_suz_client_token = has_suz;
    return organization;
  };
  const MarkingOrganization chosen{42, testing::kThumbA, true, true};

  // The cases fix a validity of ten hours (36'000 seconds). A success 9 hours ago lasts until kNow
  // + 1h, while one 10 hours ago ends exactly at kNow, which already counts as expired. The later
  // of the cabinet and history dates is used, so a history value of 1'000 loses to
  // cabinet_seconds. The +03:00 date names the same instant as cabinet_text.
  const struct {
    std::string what;
    // If the cabinet's SUZ flag is false, the SUZ panel shows the cabinet's missing-token error
    // unless the history holds a strictly later success: a success at cabinet_seconds itself is
    // not enough, while one at kNow - kHour is.
    std::optional<cabinet::AvailableOrganization> loaded;
    TokenKind kind;
    // A success at UINT64_MAX - 5 plus ten hours would wrap around; the last case expects the
    // valid-until time to stop at UINT64_MAX.
    TokenHistory history;
    std::vector<PanelLine> lines;
  } cases[] = {
      {"nothing known",
       std::nullopt,
       TokenKind::ChestnyZnak,
       {},
       {{"Токен Честный знак", Tone::Text}, {"Дата получения токена отсутствует", Tone::Error}}},
      {"obtained 9 hours ago is fresh for one more hour",
       std::nullopt,
       TokenKind::ChestnyZnak,
       history([](auto& h) { h.last_success_at = kNow - 9 * kHour; }),
       {{"Токен Честный знак", Tone::Text},
        {"Последнее получение: " + at(kNow - 9 * kHour), Tone::Text},
        {"По дате актуален до " + at(kNow + kHour), Tone::Success}}},
      {"obtained 10 hours ago has expired",
       std::nullopt,
       TokenKind::ChestnyZnak,
       history([](auto& h) { h.last_success_at = kNow - 10 * kHour; }),
       {{"Токен Честный знак", Tone::Text},
        {"Последнее получение: " + at(kNow - 10 * kHour), Tone::Text},
        {"Срок действия истёк " + at(kNow), Tone::Error}}},
      {"the later of cabinet and history counts",
       with_dates("2027-01-14T23:00:00+03:00", std::nullopt, std::nullopt),
       TokenKind::ChestnyZnak,
       history([](auto& h) { h.last_success_at = 1'000; }),
       {{"Токен Честный знак", Tone::Text},
        {"Последнее получение: " + at(cabinet_seconds), Tone::Text},
        {"Срок действия истёк " + at(cabinet_seconds + 36'000), Tone::Error}}},
      {"a date that is not RFC 3339 is ignored",
       with_dates("15.01.2027", "1969-12-31T23:59:59Z", std::nullopt),
       TokenKind::ChestnyZnak,
       {},
       {{"Токен Честный знак", Tone::Text}, {"Дата получения токена отсутствует", Tone::Error}}},
      {"a date before 1970 is ignored",
       with_dates(std::nullopt, "1969-12-31T23:59:59Z", true),
       TokenKind::Suz,
       {},
       {{"Токен СУЗ", Tone::Text}, {"Дата получения токена отсутствует", Tone::Error}}},
      {"SUZ missing on the cabinet until a newer local success",
       with_dates(std::nullopt, cabinet_text, false),
       TokenKind::Suz,
       history([](auto& h) { h.last_success_at = cabinet_seconds; }),
       {{"Токен СУЗ", Tone::Text},
        {"Последнее получение: " + at(cabinet_seconds), Tone::Text},
        {"Токен СУЗ отсутствует по данным кабинета", Tone::Error}}},
      {"a newer local success outweighs the cabinet",
       with_dates(std::nullopt, cabinet_text, false),
       TokenKind::Suz,
       history([](auto& h) { h.last_success_at = kNow - kHour; }),
       {{"Токен СУЗ", Tone::Text},
        {"Последнее получение: " + at(kNow - kHour), Tone::Text},
        {"По дате актуален до " + at(kNow + 9 * kHour), Tone::Success}}},
      {"the cabinet flag concerns SUZ only",
       with_dates(cabinet_text, std::nullopt, false),
       TokenKind::ChestnyZnak,
       {},
       {{"Токен Честный знак", Tone::Text},
        {"Последнее получение: " + at(cabinet_seconds), Tone::Text},
        {"Срок действия истёк " + at(cabinet_seconds + 36'000), Tone::Error}}},
      {"attempt, a newer error and a refresh running",
       std::nullopt,
       TokenKind::ChestnyZnak,
       history([](auto& h) {
         // The error at kNow - 4 is newer than the success, so it gets its own line after the
         // attempt line, and in_progress adds the final line.
         h.last_attempt_at = kNow - 5;
         h.last_success_at = kNow - 2 * kHour;
         h.last_error_at = kNow - 4;
         h.last_error = "сбой";
         h.in_progress = true;
       }),
       {{"Токен Честный знак", Tone::Text},
        {"Последнее получение: " + at(kNow - 2 * kHour), Tone::Text},
        {"По дате актуален до " + at(kNow + 8 * kHour), Tone::Success},
        {"Последняя попытка: " + at(kNow - 5), Tone::Weak},
        {"Последняя ошибка (" + at(kNow - 4) + "): сбой", Tone::Error},
        {"Получаем токен…", Tone::Accent}}},
      {"an error older than the success is not shown",
       std::nullopt,
       TokenKind::ChestnyZnak,
       history([](auto& h) {
         // An error older than the last success is left out of the lines.
         h.last_success_at = kNow - kHour;
         h.last_error_at = kNow - 2 * kHour;
         h.last_error = "old";
       }),
       {{"Токен Честный знак", Tone::Text},
        {"Последнее получение: " + at(kNow - kHour), Tone::Text},
        {"По дате актуален до " + at(kNow + 9 * kHour), Tone::Success}}},
      {"validity saturates at the largest time",
       std::nullopt,
       TokenKind::ChestnyZnak,
       history([](auto& h) { h.last_success_at = UINT64_MAX - 5; }),
       {{"Токен Честный знак", Tone::Text},
        {"Последнее получение: " + at(UINT64_MAX - 5), Tone::Text},
        {"По дате актуален до " + at(UINT64_MAX), Tone::Success}}},
  };
  for (const auto& c : cases) {
    // The optional becomes a pointer, null when the cabinet loaded nothing.
    const auto panel =
        token_panel(chosen, c.loaded ? &*c.loaded : nullptr, c.kind, c.history, kNow, at);
    // The whole vector is compared, so any extra, missing or reordered line fails, labeled with
    // the case's description.
    EXPECT_EQ(panel.lines, c.lines) << c.what;
  }
}

// The button is enabled only when the choice's second field is non-empty and no fetch is in
// progress; each condition is broken on its own, and the label names the kind.
TEST(TokenPanel, FetchButtonNeedsACertificateAndNoRunningAttempt) {
  const MarkingOrganization chosen{42, testing::kThumbA, true, true};
  const MarkingOrganization unchosen{42, "", true, true};
  auto panel = token_panel(chosen, nullptr, TokenKind::Suz, {}, kNow, at);
  EXPECT_EQ(panel.button, "Получить токен СУЗ сейчас");
  EXPECT_TRUE(panel.button_enabled);
  EXPECT_FALSE(token_panel(unchosen, nullptr, TokenKind::Suz, {}, kNow, at).button_enabled);
  EXPECT_FALSE(token_panel(chosen, nullptr, TokenKind::ChestnyZnak,
                           history([](auto& h) { h.in_progress = true; }), kNow, at)
                   .button_enabled);
  EXPECT_EQ(token_panel(chosen, nullptr, TokenKind::ChestnyZnak, {}, kNow, at).button,
            "Получить токен Честный знак сейчас");
}

}  // namespace
}  // namespace plomix::tray
