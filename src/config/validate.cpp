// The rules that decide whether a configuration may be used and stored. Each returns the first
// failure as a text ready to show.

#include <cstddef>
#include <string_view>

#include "config/config.hpp"
#include "util/url.hpp"
#include "util/utf.hpp"

namespace plomix {
namespace {

// Failure texts returned as they stand; every rule that fails in this file yields one of these,
// except a URL that does not parse, whose own failure is passed on unchanged.
constexpr std::string_view kPortText = "Порт должен быть целым числом от 1 до 65535";
constexpr std::string_view kNoHostText = "missing Plomix API host";
constexpr std::string_view kAddressText = "api_base must be an HTTPS Plomix API URL";
constexpr std::string_view kChoicesText =
    "Выберите организацию, имя компьютера и принтеры для удалённой печати";
constexpr std::string_view kGatewayText =
    "Войдите в Plomix и зарегистрируйте этот компьютер как шлюз печати";
constexpr std::string_view kTokenIntervalText =
    "Интервал обновления токенов должен быть от 1 до 12 часов";
constexpr std::string_view kCertificateText =
    "Для выбранной организации укажите действующий сертификат CryptoPro";
constexpr std::string_view kDocumentIntervalText =
    "Интервал проверки документов должен быть от 3 до 300 секунд";

// Limits are compared with size(), so they count bytes, not characters.
constexpr std::size_t kMaxComputerNameBytes = 80;
constexpr std::size_t kMaxPrinterNameBytes = 256;
constexpr std::size_t kMaxPrinters = 32;
constexpr std::size_t kThumbprintDigits = 40;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The settings accept a thumbprint with white space around it.
bool is_thumbprint(std::string_view text) {
  return config::is_hex_thumbprint(util::trim_whitespace(text));
}

// Accepts the domain itself or a host that ends in "." plus the domain with at least one byte
// before the dot; with domain "example.org", "a.example.org" passes while ".example.org" and
// "badexample.org" fail.
bool is_service_host(std::string_view host) {
  std::string_view domain = config::SERVICE_DOMAIN;
  if (host == domain)
    return true;
  return host.size() > domain.size() + 1 && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

bool is_blank(std::string_view text) {
  return util::trim_whitespace(text).empty();
}

// A printer name must have non-space text, must not start with "-", must be at most 256 bytes and
// must have no control character.
bool is_acceptable_printer_name(std::string_view name) {
  return !is_blank(name) && !name.starts_with('-') && name.size() <= kMaxPrinterNameBytes &&
         !util::has_control_character(name);
}

}  // namespace

namespace config {

bool is_hex_thumbprint(std::string_view text) {
  if (text.size() != kThumbprintDigits)
    return false;
  for (char c : text) {
    if (!is_hex_digit(c))
      return false;
  }
  return true;
}

// The hyphen places split the 36 bytes into groups of 8, 4, 4, 4 and 12 hexadecimal digits.
bool is_uuid_text(std::string_view text) {
  if (text.size() != 36)
    return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex_digit(text[i]))
      return false;
  }
  return true;
}

}  // namespace config

Status config::validate_api_base(std::string_view address, std::string_view expected_path) {
  auto parsed = url::parse(address);
  if (!parsed)
    return parsed.failure();
  const url::Url& u = *parsed;
  if (!u.host || u.host->empty())
    return fail(std::string(kNoHostText));
  bool acceptable = u.scheme == "https" && is_service_host(*u.host) && u.username.empty() &&
                    u.password.empty() && (!u.port || *u.port == 443) && u.path == expected_path &&
                    !u.query && !u.fragment;
  if (!acceptable)
    return fail(std::string(kAddressText));
  return {};
}

// Every incomplete choice gives the same kChoicesText: organisation chosen, a non-blank name of at
// most 80 bytes, and 1 to 32 printers, each passing is_acceptable_printer_name; the loop stops at
// the first bad printer.
Status RemotePrintConfig::validate_choices() const {
  bool complete = organization_id != 0 && !is_blank(name) && name.size() <= kMaxComputerNameBytes &&
                  !printers.empty() && printers.size() <= kMaxPrinters;
  if (complete) {
    for (const auto& printer : printers) {
      if (!is_acceptable_printer_name(printer)) {
        complete = false;
        break;
      }
    }
  }
  if (!complete)
    return fail(std::string(kChoicesText));
  return {};
}

// Rules run in a fixed order (port, auth address, remote printing, token refresh, documents) and
// the first failure is returned; a feature that is off has its fields left unchecked.
Status Config::validate() const {
  if (local_port == 0)
    return fail(std::string(kPortText));
  if (auto auth = config::validate_api_base(auth_base, "/auth/jwt/"); !auth)
    return auth;

  if (remote_print.enabled) {
    if (auto choices = remote_print.validate_choices(); !choices)
      return choices;
    // Checked only after the choices pass, so incomplete choices report kChoicesText before a
    // missing registration reports kGatewayText.
    if (remote_print.client_id == 0 || remote_print.user_id == 0 || !remote_print.gateway_id ||
        !config::is_uuid_text(*remote_print.gateway_id)) {
      return fail(std::string(kGatewayText));
    }
  }

  if (refresh_enabled()) {
    if (auto api = config::validate_api_base(marking.api_base, "/api/client/"); !api)
      return api;
    // The default of 8 hours passes; 0 or 13 fails.
    if (marking.interval_hours < 1 || marking.interval_hours > 12) {
      return fail(std::string(kTokenIntervalText));
    }
    // Only organisations with a refresh flag need a non-zero id and a thumbprint; the others may
    // keep empty values.
    for (const auto& organization : organizations) {
      if (!organization.refresh_crpt && !organization.refresh_suz)
        continue;
      if (organization.id == 0 || !is_thumbprint(organization.certificate_thumbprint)) {
        return fail(std::string(kCertificateText));
      }
    }
  }

  if (documents.enabled) {
    if (auto api = config::validate_api_base(documents.api_base, "/api/"); !api)
      return api;
    // The default of 10 seconds passes; 2 or 301 fails.
    if (documents.interval_seconds < 3 || documents.interval_seconds > 300) {
      return fail(std::string(kDocumentIntervalText));
    }
  }
  return {};
}

}  // namespace plomix
