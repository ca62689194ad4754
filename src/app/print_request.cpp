#include "app/print_request.hpp"

#include "util/base64.hpp"
#include "util/json.hpp"

namespace plomix::app {

void read_json(json::Reader& reader, PrintRequest& out) {
  json::Field format{"format",
                     [&out](json::Reader& r) {
                       std::string text;
                       r.read(text);
                       if (r.failed())
                         return;
                       auto parsed = printing::parse_print_format(text);
                       if (!parsed) {
                         r.fail_here("unknown variant `" + text + "`, expected `pdf` or `raw`");
                         return;
                       }
                       out.format = *parsed;
                     },
                     true};
  reader.read_struct("PrintRequest", {json::required("printer", out.printer), std::move(format),
                                      json::required("data_base64", out.data_base64),
                                      json::required("copies", out.copies)});
}

AppResult<std::string> decode_print_data(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r')
      compact += c;
  }
  auto decoded = util::base64_decode(compact);
  if (!decoded)
    return AppError(400, "invalid base64 data");
  return std::move(decoded).value();
}

}  // namespace plomix::app
