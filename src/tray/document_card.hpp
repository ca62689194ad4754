#pragma once

// The lines of the card "Подпись документов" that depend on the loaded organisations.

#include <string>
#include <vector>

#include "config/config.hpp"
#include "tray/choice_rules.hpp"

namespace plomix::tray {

// "Организаций со связью СУЗ: {}. Для подписи используется сертификат, выбранный выше."
[[nodiscard]] std::string suz_link_count_line(
    const std::vector<AvailableOrganization>& organizations);

// While document signing is on: "{label}: выберите сертификат для подписи" for each loaded
// organisation with a SUZ link that has no configured entry, or whose first entry has no
// certificate. Empty while signing is off.
[[nodiscard]] std::vector<std::string> missing_certificate_lines(
    const Config& config, const std::vector<AvailableOrganization>& organizations);

}  // namespace plomix::tray
