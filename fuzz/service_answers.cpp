// The readers of what the service answers, on any body: the current user and the application
// data (the account's organisations), the document list, a document and a SUZ order, the print
// gateway's claimed jobs and registration, and the marking token calls. They must never crash;
// an organisation's label is valid UTF-8 like everything the reader hands out; a document taken
// for signing is one that waits for it; and a claimed job whose print data is accepted carries a
// PDF within the limits, for a printer, a number of copies and an id that are allowed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cabinet/records.hpp"
#include "config/config.hpp"
#include "documents/records.hpp"
#include "gateway/loop.hpp"
#include "gateway/service.hpp"
#include "marking/token_refresh.hpp"
#include "util/json.hpp"
#include "util/utf.hpp"

namespace {

namespace cabinet = plomix::cabinet;
namespace documents = plomix::documents;
namespace gateway = plomix::gateway;
namespace json = plomix::json;
namespace marking = plomix::marking;

void check_organizations(const cabinet::ApplicationClient& client) {
  if (!client.client_organizations)
    return;
  for (const auto& organization : *client.client_organizations) {
    const std::string label = organization.label();
    if (label.empty() || !plomix::util::is_valid_utf8(label))
      std::abort();
  }
}

void check_documents(const std::vector<documents::Document>& rows) {
  for (const auto& document : rows) {
    if (documents::is_eligible(document, document.organization_id) &&
        (document.status != documents::CREATED || document.number || document.has_service))
      std::abort();
    const std::string_view path = documents::submission_path(document.type);
    if (path != documents::SIGN_PATH && path != "marking/applied" && path != "marking/dropout")
      std::abort();
  }
}

void check_claims(const std::vector<gateway::Claim>& claims) {
  for (const auto& claim : claims) {
    plomix::RemotePrintConfig settings;
    settings.printers = {claim.printer};
    auto data = gateway::print_data(claim, settings);
    if (!data)
      continue;
    if (!gateway::valid_id(claim.id) || claim.copies < 1 || claim.copies > gateway::MAX_COPIES ||
        data->size() > gateway::MAX_PDF_BYTES || !data->starts_with("%PDF-"))
      std::abort();
    settings.printers = {claim.printer + "-other"};
    if (gateway::print_data(claim, settings))
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  if (auto user = json::parse<cabinet::ApplicationUser>(body))
    check_organizations(user->client);
  if (auto application = json::parse<cabinet::ApplicationData>(body))
    check_organizations(application->user.client);

  if (auto page = json::parse<documents::DocumentPage>(body))
    check_documents(page->rows);
  if (auto document = json::parse<documents::Document>(body))
    check_documents({*document});
  (void)json::parse<documents::OrderDocument>(body);

  if (auto claims = json::parse<std::vector<gateway::Claim>>(body))
    check_claims(*claims);
  (void)json::parse<gateway::Registered>(body);

  (void)json::parse<marking::AuthChallenge>(body);
  if (auto dates = json::parse<marking::TokenResponseDate>(body)) {
    (void)marking::token_date(*dates, false);
    (void)marking::token_date(*dates, true);
  }
  return 0;
}
