/*
 * Splits the account's organisations that have a non-blank SUZ connection into signing targets and
 * ids lacking a certificate, matching each one to the configured entries by a linear search. The
 * result follows the account list's order.
 */
#include "documents/signing_targets.hpp"

#include <algorithm>

#include "util/utf.hpp"

namespace plomix::documents {

SigningTargets connected_signing_targets(
    const std::vector<cabinet::AvailableOrganization>& available,
    const std::vector<MarkingOrganization>& configured) {
  SigningTargets out;
  for (const auto& organization : available) {
    if (!organization.oms_connection || util::trim_whitespace(*organization.oms_connection).empty())
      continue;
    auto entry =
        std::find_if(configured.begin(), configured.end(),
                     [&](const MarkingOrganization& c) { return c.id == organization.id; });
    if (entry != configured.end() && config::is_hex_thumbprint(entry->certificate_thumbprint)) {
      out.targets.push_back(*entry);
    } else {
      out.lacking_certificate.push_back(organization.id);
    }
  }
  return out;
}

}  // namespace plomix::documents
