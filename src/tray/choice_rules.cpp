/*
 * Matches configured organisations against the organisations and certificates loaded from the
 * service. find_organization and find_certificate are linear first-match searches that return
 * pointers into the caller's vectors, so the pointers stay valid only while those vectors are
 * unchanged. validate_selected_choices reports the first problem among the configured entries.
 * apply_preferred_choices adds any missing entries and fills empty thumbprints with the choice
 * from preferred_certificate.
 */
#include "tray/choice_rules.hpp"

#include <algorithm>

#include "util/ascii.hpp"
#include "util/utf.hpp"

namespace plomix::tray {

bool has_suz_link(const AvailableOrganization& organization) {
  // A link made only of whitespace counts as no link.
  return organization.oms_connection &&
         !util::trim_whitespace(*organization.oms_connection).empty();
}

const AvailableOrganization* find_organization(
    const std::vector<AvailableOrganization>& organizations, std::uint64_t id) {
  const auto found = std::find_if(organizations.begin(), organizations.end(),
                                  [id](const auto& organization) { return organization.id == id; });
  return found == organizations.end() ? nullptr : &*found;
}

const AvailableCertificate* find_certificate(const std::vector<AvailableCertificate>& certificates,
                                             std::string_view thumbprint) {
  // An empty thumbprint matches nothing, even a certificate whose own thumbprint is empty.
  if (thumbprint.empty())
    return nullptr;
  const auto found =
      std::find_if(certificates.begin(), certificates.end(), [thumbprint](const auto& certificate) {
        // Case is ignored, so a stored "AB12" matches a loaded "ab12".
        return util::equals_ignoring_ascii_case(certificate.thumbprint, thumbprint);
      });
  return found == certificates.end() ? nullptr : &*found;
}

std::optional<std::string> validate_selected_choices(
    const Config& config, const std::vector<AvailableOrganization>& organizations,
    const std::vector<AvailableCertificate>& certificates) {
  for (const auto& entry : config.organizations) {
    const AvailableOrganization* loaded = find_organization(organizations, entry.id);
    // An entry that refreshes nothing and does not sign documents is skipped, even if its
    // organisation is not loaded.
    const bool signs_documents = config.documents.enabled && loaded && has_suz_link(*loaded);
    if (!entry.refresh_crpt && !entry.refresh_suz && !signs_documents)
      continue;
    // The checks run in a fixed order (organisation, then certificate, then SUZ link), and the
    // first failing entry ends the loop.
    if (!loaded)
      return std::string(CHOOSE_ORGANIZATION);
    if (!find_certificate(certificates, entry.certificate_thumbprint))
      return std::string(CHOOSE_CERTIFICATE);
    if (entry.refresh_suz && !has_suz_link(*loaded))
      return std::string(SUZ_LINK_NEEDED);
  }
  return std::nullopt;
}

namespace {

const AvailableCertificate* preferred_certificate(
    const AvailableOrganization& organization,
    const std::vector<AvailableCertificate>& certificates) {
  // Whenever the service names a hash and certificates exist, that lookup alone decides; a hash
  // with no match gives null and never falls back to the INN search.
  if (organization.cert_hash && !certificates.empty())
    return find_certificate(certificates, *organization.cert_hash);
  if (organization.organization && organization.organization->inn) {
    const std::string& inn = *organization.organization->inn;
    const auto found =
        std::find_if(certificates.begin(), certificates.end(),
                     [&inn](const auto& certificate) { return certificate.matches_inn(inn); });
    if (found != certificates.end())
      return &*found;
  }
  return nullptr;
}

}  // namespace

void apply_preferred_choices(Config& config,
                             const std::vector<AvailableOrganization>& organizations,
                             const std::vector<AvailableCertificate>& certificates) {
  for (const auto& organization : organizations) {
    const bool configured =
        std::any_of(config.organizations.begin(), config.organizations.end(),
                    [&organization](const auto& entry) { return entry.id == organization.id; });
    if (!configured)
      config.organizations.push_back(MarkingOrganization{organization.id, {}, false, false});
  }
  for (auto& entry : config.organizations) {
    // A stored thumbprint is kept even when no loaded certificate matches it.
    if (!entry.certificate_thumbprint.empty())
      continue;
    const AvailableOrganization* loaded = find_organization(organizations, entry.id);
    // Entries whose organisation is not in the loaded list are left as they are.
    if (!loaded)
      continue;
    if (const AvailableCertificate* chosen = preferred_certificate(*loaded, certificates))
      entry.certificate_thumbprint = chosen->thumbprint;
  }
}

}  // namespace plomix::tray
