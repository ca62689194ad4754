#pragma once

// The service's answers about the current user and the account's organisations. Keys a record
// does not declare are ignored; null counts as absent only for optional members (a null "id" or
// "deleted" makes the whole answer invalid).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plomix {

namespace json {
class Reader;
}  // namespace json

namespace cabinet {

struct OrganizationDetails {
  std::optional<std::string> name;
  std::optional<std::string> short_name;
  std::optional<std::string> inn;

  bool operator==(const OrganizationDetails&) const = default;
};

// One organisation of the account as the service delivers it.
struct AvailableOrganization {
  std::uint64_t id = 0;
  std::optional<OrganizationDetails> organization;
  std::optional<std::string> cert_hash;           // the thumbprint the service holds
  std::optional<std::string> oms_connection;      // the SUZ link; blank or absent: none
  std::optional<std::string> token_created_date;  // RFC 3339: the Chestny ZNAK token's creation
  std::optional<std::string> suz_token_date;      // RFC 3339: the SUZ token's creation
  std::optional<bool> has_suz_client_token;
  bool deleted = false;

  // "{name} · ИНН {inn}", the name part being the short name, the name or "Организация".
  [[nodiscard]] std::string label() const;

  bool operator==(const AvailableOrganization&) const = default;
};

// The cabinet server the account is served from.
struct CabinetHost {
  std::string name;  // the address as the service writes it, e.g. https://{domain}/sb07
};

struct ApplicationClient {
  std::optional<std::uint64_t> client_id;
  std::optional<std::vector<AvailableOrganization>> client_organizations;
  std::optional<CabinetHost> host;
};

// The current user ("/auth/user").
struct ApplicationUser {
  std::optional<std::uint64_t> user_id;
  ApplicationClient client;
};

// The application data ("api/knowledge/getApplicationData").
struct ApplicationData {
  ApplicationUser user;
};

void read_json(json::Reader& reader, OrganizationDetails& out);
void read_json(json::Reader& reader, AvailableOrganization& out);
void read_json(json::Reader& reader, CabinetHost& out);
void read_json(json::Reader& reader, ApplicationClient& out);
void read_json(json::Reader& reader, ApplicationUser& out);
void read_json(json::Reader& reader, ApplicationData& out);

}  // namespace cabinet
}  // namespace plomix
