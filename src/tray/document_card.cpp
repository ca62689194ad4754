/*
 * Builds the text lines of the document signing card from the loaded organisations and the
 * configuration, using has_suz_link to decide which organisations count.
 */
#include "tray/document_card.hpp"

#include <algorithm>

namespace plomix::tray {

std::string suz_link_count_line(const std::vector<AvailableOrganization>& organizations) {
  // For example, with 3 loaded organisations of which 2 have a link, the line reads "Организаций
  // со связью СУЗ: 2. …".
  const auto linked =
      std::count_if(organizations.begin(), organizations.end(),
                    [](const auto& organization) { return has_suz_link(organization); });
  return "Организаций со связью СУЗ: " + std::to_string(linked) +
         ". Для подписи используется сертификат, выбранный выше.";
}

std::vector<std::string> missing_certificate_lines(
    const Config& config, const std::vector<AvailableOrganization>& organizations) {
  std::vector<std::string> lines;
  // While signing is off, no warnings are produced.
  if (!config.documents.enabled)
    return lines;
  for (const auto& organization : organizations) {
    if (!has_suz_link(organization))
      continue;
    const auto entry =
        std::find_if(config.organizations.begin(), config.organizations.end(),
                     [&organization](const auto& e) { return e.id == organization.id; });
    // Only an empty thumbprint is flagged here; a thumbprint that matches no loaded certificate
    // produces no line.
    if (entry == config.organizations.end() || entry->certificate_thumbprint.empty())
      lines.push_back(organization.label() + ": выберите сертификат для подписи");
  }
  return lines;
}

}  // namespace plomix::tray
