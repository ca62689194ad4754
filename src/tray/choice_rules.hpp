#pragma once

// The organisations and certificates of the page Честный знак и СУЗ: which certificate each
// configured organisation signs with, the preselection that fills empty choices from the loaded
// lists, and the check of the configured choices against those lists (used by the token fetch and
// by saving).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cabinet/records.hpp"
#include "certificates/certificates.hpp"
#include "config/config.hpp"

namespace plomix::tray {

using cabinet::AvailableOrganization;
using certificates::AvailableCertificate;

inline constexpr std::string_view CHOOSE_ORGANIZATION = "Выберите организацию из списка Plomix";
inline constexpr std::string_view CHOOSE_CERTIFICATE =
    "Выберите действующий сертификат из CryptoPro";
inline constexpr std::string_view SUZ_LINK_NEEDED =
    "Для обновления токена СУЗ укажите связь СУЗ в кабинете Plomix";

// An organisation has a SUZ link when its "omsConnection" is present and not blank.
[[nodiscard]] bool has_suz_link(const AvailableOrganization& organization);

// The first loaded organisation with `id`, or null.
[[nodiscard]] const AvailableOrganization* find_organization(
    const std::vector<AvailableOrganization>& organizations, std::uint64_t id);
// The first loaded certificate whose thumbprint equals `thumbprint` ignoring ASCII case, or null
// (an empty thumbprint matches none).
[[nodiscard]] const AvailableCertificate* find_certificate(
    const std::vector<AvailableCertificate>& certificates, std::string_view thumbprint);

// The first problem of the configured choices, or none. An organisation is looked at when one of
// its refresh flags is on, or when document signing is on and the loaded organisation with its id
// has a SUZ link.
[[nodiscard]] std::optional<std::string> validate_selected_choices(
    const Config& config, const std::vector<AvailableOrganization>& organizations,
    const std::vector<AvailableCertificate>& certificates);

// Completes the configured organisations from the two loaded lists: every loaded organisation
// missing from the configuration is added (no certificate, no refresh), and every empty
// thumbprint gets the certificate the service names for it, else the first one issued for its
// INN. A chosen thumbprint is never changed. Call it only when both lists are loaded.
void apply_preferred_choices(Config& config,
                             const std::vector<AvailableOrganization>& organizations,
                             const std::vector<AvailableCertificate>& certificates);

}  // namespace plomix::tray
