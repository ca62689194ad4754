/*
 * Builds the lines and the button of one token panel from the loaded cabinet organisation and the
 * local token history. The last obtained time is the later of the cabinet date and the last local
 * success, and the token counts as fresh for TOKEN_FRESH_SECONDS from it, unless the cabinet says
 * a SUZ token is missing. Lines for the last attempt, a newer error and a running fetch follow.
 */
#include "tray/token_panel.hpp"

#include <algorithm>
#include <limits>

#include "util/rfc3339.hpp"
#include "util/saturating.hpp"

namespace plomix::tray {

namespace {

// The cabinet's date of the token: only a valid RFC 3339 date-time from 1970 on counts.
std::optional<std::uint64_t> cabinet_date(const cabinet::AvailableOrganization* loaded,
                                          TokenKind kind) {
  if (!loaded)
    return std::nullopt;
  const auto& text = kind == TokenKind::Suz ? loaded->suz_token_date : loaded->token_created_date;
  if (!text)
    return std::nullopt;
  const auto seconds = util::parse_rfc3339(*text);
  // Negative times are refused because the result is unsigned.
  if (!seconds || *seconds < 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(*seconds);
}

// The cabinet says it holds no SUZ token, and no local success came after its date.
bool missing_on_cabinet(const cabinet::AvailableOrganization* loaded, TokenKind kind,
                        const TokenHistory& history, std::optional<std::uint64_t> cabinet) {
  // Only a stated false counts; any other value leads to the freshness line instead.
  if (kind != TokenKind::Suz || !loaded || loaded->has_suz_client_token != false)
    return false;
  if (!history.last_success_at)
    return true;
  // With a local success, the token is missing only when a cabinet date exists and that success is
  // not after it.
  return cabinet && *history.last_success_at <= *cabinet;
}

}  // namespace

TokenPanel token_panel(const MarkingOrganization& entry,
                       const cabinet::AvailableOrganization* loaded, TokenKind kind,
                       const TokenHistory& history, std::uint64_t now,
                       const LocalTime& local_time) {
  const std::string name(token_kind_name(kind));
  TokenPanel panel;
  panel.lines.push_back({"Токен " + name, Tone::Text});

  const auto cabinet = cabinet_date(loaded, kind);
  std::optional<std::uint64_t> last_obtained = cabinet;
  // E.g. cabinet 1000 and local 1500 give 1500; with no cabinet date, value_or(0) leaves the local
  // success.
  if (history.last_success_at)
    last_obtained = std::max(last_obtained.value_or(0), *history.last_success_at);

  if (last_obtained) {
    panel.lines.push_back({"Последнее получение: " + local_time(*last_obtained), Tone::Text});
    if (missing_on_cabinet(loaded, kind, history, cabinet)) {
      panel.lines.push_back({"Токен СУЗ отсутствует по данным кабинета", Tone::Error});
    } else {
      // E.g. obtained at 1000: valid until 37000 and fresh while now is below it; saturation keeps
      // a huge time from wrapping.
      const std::uint64_t valid_until = util::saturating_add(*last_obtained, TOKEN_FRESH_SECONDS);
      if (now < valid_until)
        panel.lines.push_back({"По дате актуален до " + local_time(valid_until), Tone::Success});
      else
        panel.lines.push_back({"Срок действия истёк " + local_time(valid_until), Tone::Error});
    }
  } else {
    panel.lines.push_back({"Дата получения токена отсутствует", Tone::Error});
  }
  if (history.last_attempt_at)
    panel.lines.push_back(
        {"Последняя попытка: " + local_time(*history.last_attempt_at), Tone::Weak});
  // An error shows only when it is later than the last success, or when no success exists.
  if (history.last_error_at && history.last_error &&
      (!history.last_success_at || *history.last_success_at < *history.last_error_at)) {
    panel.lines.push_back(
        {"Последняя ошибка (" + local_time(*history.last_error_at) + "): " + *history.last_error,
         Tone::Error});
  }
  if (history.in_progress)
    panel.lines.push_back({"Получаем токен…", Tone::Accent});

  panel.button = "Получить токен " + name + " сейчас";
  // Disabled during a fetch and when the organisation has no certificate thumbprint.
  panel.button_enabled = !history.in_progress && !entry.certificate_thumbprint.empty();
  return panel;
}

}  // namespace plomix::tray
