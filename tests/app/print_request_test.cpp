// The Base64 payload of a print order, decoded over its own buffer: white space is dropped
// wherever it stands (in the eight-byte words the scan reads and in the bytes after them), and
// no other byte is taken for it.

#include <gtest/gtest.h>

#include <string>

#include "app/print_request.hpp"
#include "util/base64.hpp"

namespace plomix::app {
namespace {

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
  // Nothing but white space decodes to nothing (refused later for its size).
  auto empty = decode_print_data(" \n\t ");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());
}

}  // namespace
}  // namespace plomix::app
