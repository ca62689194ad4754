/*
 * Builds the organisation and certificate records that the page tests deliver to the window as
 * loaded lists. An organisation is named after its id, and its INN, СУЗ link and certificate hash
 * stay absent unless given. A certificate's subject carries the given INN, which is how a test
 * makes a certificate pair with an organisation.
 */
#pragma once

// Loaded organisations and certificates as the page tests use them.

#include <cstdint>
#include <optional>
#include <string>

#include "cabinet/records.hpp"
#include "certificates/certificates.hpp"

namespace plomix::testing {

// Three distinct 40-character thumbprints, told apart by their repeated letter.
inline constexpr const char* kThumbA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
inline constexpr const char* kThumbB = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
inline constexpr const char* kThumbC = "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC";

inline cabinet::AvailableOrganization loaded_organization(
    std::uint64_t id, std::optional<std::string> inn = std::nullopt,
    std::optional<std::string> suz_link = std::nullopt,
    std::optional<std::string> cert_hash = std::nullopt) {
  cabinet::AvailableOrganization organization;
  organization.id = id;
  // The middle field of the details is always left absent.
  organization.organization =
      cabinet::OrganizationDetails{"Организация " + std::to_string(id), std::nullopt, inn};
  organization.oms_connection = std::move(suz_link);
  organization.cert_hash = std::move(cert_hash);
  return organization;
}

inline certificates::AvailableCertificate certificate(std::string thumbprint, std::string inn) {
  return {std::move(thumbprint), "Подписант", "CN=Подписант, ИНН=" + inn, "2030-01-01"};
}

}  // namespace plomix::testing
