#include "app/print_request.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "util/base64.hpp"
#include "util/json.hpp"

namespace plomix::app {
namespace {

void read_order(json::Reader& reader, PrintRequest& out, json::Field data_base64) {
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
  reader.read_struct("PrintRequest",
                     {json::required("printer", out.printer), std::move(format),
                      std::move(data_base64), json::required("copies", out.copies)});
}

}  // namespace

void read_json(json::Reader& reader, PrintRequest& out) {
  read_order(reader, out, json::required("data_base64", out.data_base64));
}

Result<PrintRequest> read_print_request(std::string body) {
  PrintRequest order;
  std::string_view in_body;
  {
    json::Reader reader(body);
    read_order(reader, order,
               json::Field{"data_base64",
                           [&order, &in_body](json::Reader& r) {
                             r.read_without_copy(order.data_base64, in_body);
                           },
                           true});
    reader.finish();
    if (reader.failed())
      return fail(reader.error());
  }
  if (!in_body.empty()) {
    // The payload becomes the body itself, cut down to the payload's characters.
    const auto offset = static_cast<std::size_t>(in_body.data() - body.data());
    const std::size_t length = in_body.size();
    body.erase(0, offset);
    body.resize(length);
    order.data_base64 = std::move(body);
  }
  return order;
}

AppResult<std::string> decode_print_data(std::string text) {
  // Pages send one line of Base64, so there is rarely white space to drop; dropping it and the
  // decoding work over the text's own bytes, since a payload may be 16 MiB.
  const auto is_white_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  };
  if (!util::base64_decode_in_place_ignoring(text, is_white_space))
    return AppError(400, "invalid base64 data");
  return text;
}

}  // namespace plomix::app
