#include "app/print_request.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/base64.hpp"
#include "util/json.hpp"

namespace plomix::app {
namespace {

// True when `text` holds a byte from 0 to 0x20, as every white space byte is and no Base64
// symbol is. Sixteen bytes at a time where the processor has SSE2 (a byte is at most 0x20 when
// the smaller of it and 0x20 is itself), else eight (a byte below 0x21 borrows into its high bit).
bool has_byte_up_to_space(std::string_view text) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  __m128i found_wide = _mm_setzero_si128();
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    found_wide = _mm_or_si128(found_wide, _mm_cmpeq_epi8(_mm_min_epu8(bytes, space), bytes));
  }
  if (_mm_movemask_epi8(found_wide) != 0)
    return true;
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::uint64_t found = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, sizeof word);
    found |= (word - kOnes * 0x21) & ~word;
  }
  for (; i < text.size(); ++i)
    found |= static_cast<unsigned char>(text[i]) <= 0x20 ? kHighs : 0;
  return (found & kHighs) != 0;
}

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
  if (has_byte_up_to_space(text)) {
    const auto is_white_space = [](char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
    };
    text.erase(std::remove_if(text.begin(), text.end(), is_white_space), text.end());
  }
  if (!util::base64_decode_in_place(text))
    return AppError(400, "invalid base64 data");
  return text;
}

}  // namespace plomix::app
