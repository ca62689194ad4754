// The print order readers and decode_print_data on any input: they must never crash; the reader
// that keeps the payload in the body's buffer must agree with the JSON reader; an accepted
// payload must be the canonical Base64 of its bytes once white space is dropped; and decoding
// over the text's own buffer must agree with the copying decoder on every text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "app/print_request.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace {

std::string without_white_space(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r')
      out += c;
  }
  return out;
}

void check_decoding(std::string text) {
  const std::string compact = without_white_space(text);
  auto reference = plomix::util::base64_decode(compact);
  auto decoded = plomix::app::decode_print_data(std::move(text));
  if (decoded.ok() != reference.ok())
    std::abort();
  if (!decoded.ok()) {
    if (decoded.error().status() != 400 || decoded.error().message() != "invalid base64 data")
      std::abort();
    return;
  }
  if (decoded.value() != *reference || plomix::util::base64_encode(decoded.value()) != compact)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The input as a whole print order, and as a payload by itself.
  auto expected = plomix::json::parse<plomix::app::PrintRequest>(text);
  auto order = plomix::app::read_print_request(std::string(text));
  if (order.ok() != expected.ok())
    std::abort();
  if (order) {
    if (order->printer != expected->printer || order->format != expected->format ||
        order->data_base64 != expected->data_base64 || order->copies != expected->copies)
      std::abort();
    check_decoding(std::move(order->data_base64));
  } else if (order.error() != expected.error()) {
    std::abort();
  }
  check_decoding(std::string(text));
  return 0;
}
