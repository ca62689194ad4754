/*
 * Decodes the service's document, page and SUZ order records, decides which listed documents this
 * program signs, and builds the two JSON bodies that carry a signature back. A Document's
 * "service" member is read by a hand-written field so that only whether it is null matters.
 * is_eligible combines that flag with the organisation, status, number and type checks, and
 * submission_path picks the route that a signed document is sent to.
 */
#include "documents/records.hpp"

#include <algorithm>
#include <array>

#include "util/json.hpp"

namespace plomix::documents {

namespace {

// Types whose signature the service collects another way.
constexpr std::array<std::string_view, 3> kExcludedTypes = {"MARKING_CIRCULATION",
                                                            "MARKING_RECEIPT", "INVOICE"};

}  // namespace

void read_json(json::Reader& r, Document& v) {
  // The value is skipped, not stored: a non-null value of any shape sets has_service, and null
  // clears it.
  json::Field service{"service",
                      [&v](json::Reader& reader) {
                        if (reader.next_is_null()) {
                          reader.read_null();
                          v.has_service = false;
                        } else {
                          reader.skip_value();
                          v.has_service = true;
                        }
                      },
                      false};
  // A record missing id, organizationId, status or type is an error, while number and content may
  // be absent; pages and single documents both come through here.
  r.read_struct(
      "Document",
      {json::required("id", v.id), json::required("organizationId", v.organization_id),
       json::required("status", v.status), json::field("number", v.number),
       json::field("content", v.content), json::required("type", v.type), std::move(service)});
}

void read_json(json::Reader& r, DocumentPage& v) {
  r.read_struct("DocumentPage", {json::required("rows", v.rows)});
}

void read_json(json::Reader& r, OrderDocument& v) {
  r.read_struct("OrderDocument",
                {json::required("id", v.id), json::required("document", v.document)});
}

// Example: a row of organisation 7 with status "CREATED", no number, null service and type "APPLY"
// is eligible for 7. The same row with type "INVOICE", with any number, or with status "created"
// is not.
bool is_eligible(const Document& document, std::uint64_t organization_id) {
  return document.organization_id == organization_id && document.status == CREATED &&
         !document.number && !document.has_service &&
         std::find(kExcludedTypes.begin(), kExcludedTypes.end(), document.type) ==
             kExcludedTypes.end();
}

std::string_view submission_path(std::string_view type) {
  if (type == "APPLY")
    return "marking/applied";
  if (type == "DROPOUT")
    return "marking/dropout";
  return SIGN_PATH;
}

// Used for every route that submission_path returns, whether the document is an APPLY, a DROPOUT
// or any other type.
std::string document_submission(std::uint64_t id, std::string_view signature) {
  json::Writer writer;
  writer.begin_object();
  writer.member("id", id);
  writer.member("signature", signature);
  writer.end_object();
  return writer.take();
}

// The order route takes a one-element array, and its field is "sign", not "signature".
std::string order_submission(std::uint64_t id, std::string_view signature) {
  json::Writer writer;
  writer.begin_array();
  writer.begin_object();
  writer.member("id", id);
  writer.member("sign", signature);
  writer.end_object();
  writer.end_array();
  return writer.take();
}

}  // namespace plomix::documents
