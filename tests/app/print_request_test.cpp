// The print order read from a body whose buffer becomes the payload, and the Base64 payload
// decoded over its own buffer: white space is dropped wherever it stands (in the eight-byte
// words the scan reads and in the bytes after them), and no other byte is taken for it.

#include <gtest/gtest.h>

#include <string>

#include "app/print_request.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace plomix::app {
namespace {

TEST(ReadPrintRequest, ReadsAsTheJsonReaderDoes) {
  const std::string bodies[] = {
      R"({"printer":"p","format":"raw","data_base64":"bGFiZWw=","copies":2})",
      R"(  {"copies":1,"data_base64":"JVBERi0=","format":"pdf","printer":"Склад", "x":[1]}  )",
      R"({"printer":"p","format":"raw","data_base64":"bGFi\/ZWw\u003d","copies":1})",
      R"({"printer":"p","format":"raw","data_base64":"","copies":1})",
      R"({"printer":"p","format":"raw","data_base64":"a","data_base64":"b","copies":1})",
      R"({"printer":"p","format":"raw","copies":1})",
      R"({"printer":"p","format":"raw","data_base64":5,"copies":1})",
      R"({"printer":"p","format":"raw","data_base64":"bGFiZWw=","copies":1} x)",
      R"({"printer":"p","format":"RAW","data_base64":"bGFiZWw=","copies":1})",
      // A lone leading surrogate, then bytes that are not UTF-8, inside the payload.
      "{\"data_base64\":\"\\ud8AAmm\x95\x92mm\"}",
      "{\"data_base64\":\"\\ud8AAmm\"}",
      "{\"data_base64\":\"mm\\u0041\x95\"}",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    auto expected = json::parse<PrintRequest>(body);
    auto order = read_print_request(body);
    ASSERT_EQ(order.ok(), expected.ok());
    if (!order) {
      EXPECT_EQ(order.error(), expected.error());
      continue;
    }
    EXPECT_EQ(order->printer, expected->printer);
    EXPECT_EQ(order->format, expected->format);
    EXPECT_EQ(order->data_base64, expected->data_base64);
    EXPECT_EQ(order->copies, expected->copies);
  }
}

TEST(DecodePrintData, DropsWhiteSpaceAnywhereAndNothingElse) {
  // 43 bytes: 60 symbols, of which the scan reads the last four one by one.
  const std::string label = "^XA^FO50,50^FDa label 43 bytes long^FS^XZ\r\n";
  const std::string encoded = util::base64_encode(label);
  const std::size_t size = encoded.size();
  const std::string tail = encoded.substr(0, size - 3) + "\r\n" + encoded.substr(size - 3);
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {encoded, true},
      {" " + encoded, true},
      {encoded.substr(0, 20) + "\t" + encoded.substr(20), true},
      {tail, true},
      {encoded + "\n\f\r \t", true},
      {encoded.substr(0, 20) + "\v" + encoded.substr(20), false},
      {encoded.substr(0, 20) + std::string(1, '\0') + encoded.substr(20), false},
      {encoded.substr(0, encoded.size() - 1) + "\x01" + encoded.substr(encoded.size() - 1), false},
      {encoded.substr(0, 20) + "!" + encoded.substr(20), false},
      {encoded.substr(0, 20) + "\xC2\xA0" + encoded.substr(20), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = decode_print_data(c.text);
    ASSERT_EQ(decoded.ok(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(decoded.value(), label);
    } else {
      EXPECT_EQ(decoded.error().status(), 400);
      EXPECT_EQ(decoded.error().message(), "invalid base64 data");
    }
  }
  // The scan for white space reads several bytes at a time: a space at every offset within and
  // across its steps, and in the tail too short for one.
  const std::string long_label(51, 'L');
  const std::string long_encoded = util::base64_encode(long_label);  // 68 symbols
  for (std::size_t at = 0; at <= long_encoded.size(); ++at) {
    SCOPED_TRACE(at);
    auto spaced = decode_print_data(long_encoded.substr(0, at) + " " + long_encoded.substr(at));
    ASSERT_TRUE(spaced.ok());
    EXPECT_EQ(spaced.value(), long_label);
    auto bad = decode_print_data(long_encoded.substr(0, at) + "\x21" + long_encoded.substr(at));
    EXPECT_FALSE(bad.ok());
  }
  // Nothing but white space decodes to nothing (refused later for its size).
  auto empty = decode_print_data(" \n\t ");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());
}

}  // namespace
}  // namespace plomix::app
