#pragma once

// Which organisations the document loop signs for: those of the account with a SUZ connection
// whose configured entry names a usable certificate; the others with a SUZ connection are the
// ones that lack a certificate.

#include <cstdint>
#include <vector>

#include "cabinet/records.hpp"
#include "config/config.hpp"

namespace plomix::documents {

struct SigningTargets {
  // Copies of the configured entries, in the order of the account's list.
  std::vector<MarkingOrganization> targets;
  // Ids of organisations with a SUZ connection but no usable certificate, in the same order.
  std::vector<std::uint64_t> lacking_certificate;

  bool operator==(const SigningTargets&) const = default;
};

// For each account organisation whose `oms_connection` is not blank: the first configured entry
// with its id becomes a target when its thumbprint is exactly 40 hexadecimal digits; otherwise
// (no entry, or another thumbprint) the id lacks a certificate. Organisations without a SUZ
// connection and configured entries the account does not list play no part.
[[nodiscard]] SigningTargets connected_signing_targets(
    const std::vector<cabinet::AvailableOrganization>& available,
    const std::vector<MarkingOrganization>& configured);

}  // namespace plomix::documents
