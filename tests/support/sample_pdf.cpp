/*
 * Builds a one-page PDF as a string. Five numbered objects (catalog, page tree, page, content
 * stream, Helvetica font) are appended in order while the byte offset of each is recorded, then a
 * cross-reference table and trailer point at those offsets.
 */
#include "support/sample_pdf.hpp"

#include <cstdio>
#include <vector>

namespace plomix::testing {
namespace {

std::string pdf_string(std::string_view text) {
  std::string out = "(";
  for (const char c : text) {
    // Parentheses and backslashes are escaped so the text cannot end the literal string early;
    // "a(b" becomes "(a\(b)".
    if (c == '(' || c == ')' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + ")";
}

}  // namespace

std::string sample_pdf(std::string_view text) {
  const std::string content = "BT /F1 10 Tf 8 60 Td " + pdf_string(text) + " Tj ET";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 164 113] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The offset is taken before the "N 0 obj" line, which is where an xref entry must point.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // Entry 0 is the head of the free list, so the count is one more than the objects, 6 for these
  // five.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t offset : offsets) {
    char line[32];
    // Each xref entry is exactly 20 bytes: a ten-digit offset, a five-digit generation, "n", a
    // space and a newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace plomix::testing
