#pragma once

// The service's answers about documents and SUZ orders waiting for a signature, the request
// bodies that carry the signatures back, and the rules that pick what is signed. Keys a record
// does not declare are ignored; null counts as absent only for optional members.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plomix {

namespace json {
class Reader;
}  // namespace json

namespace documents {

// The only status in which a document waits for its signature.
inline constexpr std::string_view CREATED = "CREATED";

// A marking document as the service lists or delivers it.
struct Document {
  std::uint64_t id = 0;
  std::uint64_t organization_id = 0;
  std::string status;
  std::optional<std::string> number;
  std::optional<std::string> content;  // the text that is signed
  std::string type;
  bool has_service = false;  // "service" is there and not null (its value does not matter)

  bool operator==(const Document&) const = default;
};

struct DocumentPage {
  std::vector<Document> rows;
};

// A SUZ order's text to sign.
struct OrderDocument {
  std::uint64_t id = 0;
  std::string document;
};

void read_json(json::Reader& reader, Document& out);
void read_json(json::Reader& reader, DocumentPage& out);
void read_json(json::Reader& reader, OrderDocument& out);

// Whether the document waits for this organisation's signature: its organisation, status
// "CREATED" exactly, no number, no service, and a type that is signed elsewhere excluded.
[[nodiscard]] bool is_eligible(const Document& document, std::uint64_t organization_id);

// Where a signed document goes, by its type (compared exactly): "marking/applied" for "APPLY",
// "marking/dropout" for "DROPOUT", "document/marking/sign" for any other.
[[nodiscard]] std::string_view submission_path(std::string_view type);
// The one path whose answer is the service's verdict, a JSON boolean.
inline constexpr std::string_view SIGN_PATH = "document/marking/sign";

// {"id":N,"signature":"..."}
[[nodiscard]] std::string document_submission(std::uint64_t id, std::string_view signature);
// [{"id":N,"sign":"..."}]
[[nodiscard]] std::string order_submission(std::uint64_t id, std::string_view signature);

}  // namespace documents
}  // namespace plomix
