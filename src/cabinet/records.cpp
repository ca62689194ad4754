/*
 * Reads the service's JSON answers into the cabinet records and builds an organisation's display
 * label. Each read_json overload maps the service's camelCase keys onto one struct through
 * read_struct, using required for keys that must be present and field for optional ones. Nested
 * records are read by the overloads for their member types, so reading ApplicationData walks user,
 * client, host and the organisation list in turn.
 */
#include "cabinet/records.hpp"

#include <string_view>

#include "util/json.hpp"
#include "util/utf.hpp"

namespace plomix::cabinet {

namespace {

constexpr std::string_view kDefaultName = "Организация";
constexpr std::string_view kInnSeparator = " · ИНН ";

// Absent, empty and whitespace-only text all count as unfilled, so a name made of spaces falls
// through to the next choice in label.
bool is_filled(const std::optional<std::string>& text) {
  return text && !util::trim_whitespace(*text).empty();
}

}  // namespace

void read_json(json::Reader& r, OrganizationDetails& v) {
  r.read_struct("OrganizationDetails",
                {json::field("name", v.name), json::field("shortName", v.short_name),
                 json::field("inn", v.inn)});
}

// Only "id" is required here; every other member may be missing from the organisation record.
void read_json(json::Reader& r, AvailableOrganization& v) {
  r.read_struct(
      "AvailableOrganization",
      {json::required("id", v.id), json::field("organization", v.organization),
       json::field("certHash", v.cert_hash), json::field("omsConnection", v.oms_connection),
       json::field("tokenCreatedDate", v.token_created_date),
       json::field("suzTokenDate", v.suz_token_date),
       json::field("hasSuzClientToken", v.has_suz_client_token),
       json::field("deleted", v.deleted)});
}

void read_json(json::Reader& r, CabinetHost& v) {
  r.read_struct("CabinetHost", {json::required("name", v.name)});
}

void read_json(json::Reader& r, ApplicationClient& v) {
  r.read_struct("ApplicationClient", {json::field("clientId", v.client_id),
                                      json::field("clientOrganizations", v.client_organizations),
                                      json::field("host", v.host)});
}

void read_json(json::Reader& r, ApplicationUser& v) {
  r.read_struct("ApplicationUser",
                {json::field("userId", v.user_id), json::required("client", v.client)});
}

void read_json(json::Reader& r, ApplicationData& v) {
  r.read_struct("ApplicationData", {json::required("user", v.user)});
}

// With no details at all the label is only kDefaultName, with no INN part.
std::string AvailableOrganization::label() const {
  if (!organization)
    return std::string(kDefaultName);
  std::string text;
  // The short name wins over the full name. For example, short name "  ", name "Альфа" and inn
  // "7700" give "Альфа · ИНН 7700".
  if (is_filled(organization->short_name)) {
    text = *organization->short_name;
  } else if (is_filled(organization->name)) {
    text = *organization->name;
  } else {
    text = kDefaultName;
  }
  // The INN is not trimmed like the names: any non-empty INN is appended as it stands.
  if (organization->inn && !organization->inn->empty()) {
    text += kInnSeparator;
    text += *organization->inn;
  }
  return text;
}

}  // namespace plomix::cabinet
