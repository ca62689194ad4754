// The reader of "print-origins.json" on any text: it must never crash; the sets it reads must be
// written by stored_origins_text in a form that reads back the same; and every origin read from
// the file is approved by a store built from it, while a revoked service origin is not.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "config/config.hpp"
#include "domains/domain_approvals.hpp"
#include "platform/file_ops.hpp"
#include "util/json.hpp"

namespace {

using plomix::domains::ApprovalCheck;
using plomix::domains::OriginSet;

bool approved(plomix::domains::DomainApprovals& store, std::string_view origin) {
  auto checked = store.check_or_wait(origin, false);
  if (!checked)
    std::abort();
  return std::holds_alternative<ApprovalCheck::Approved>(checked->state);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto stored = plomix::json::parse<plomix::domains::StoredOrigins>(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!stored)
    return 0;
  OriginSet origins(stored->origins.begin(), stored->origins.end());
  OriginSet revoked(stored->revoked_defaults.begin(), stored->revoked_defaults.end());

  auto again = plomix::json::parse<plomix::domains::StoredOrigins>(
      plomix::domains::stored_origins_text(origins, revoked));
  if (!again || OriginSet(again->origins.begin(), again->origins.end()) != origins ||
      OriginSet(again->revoked_defaults.begin(), again->revoked_defaults.end()) != revoked)
    std::abort();

  // The sets stand for a file that is not there, so no look at the disk replaces them.
  plomix::domains::DomainApprovals store("/nonexistent/print-origins.json", origins, revoked,
                                         plomix::platform::FileStamp{});
  for (const std::string& origin : origins) {
    if (!approved(store, origin))
      std::abort();
  }
  const std::string& service = plomix::config::default_service_origin();
  if (approved(store, service) != (origins.contains(service) || !revoked.contains(service)))
    std::abort();
  return 0;
}
