#pragma once

#include <string>
#include <string_view>

namespace plomix::testing {

// A small, well-formed one-page PDF (a 58 x 40 mm label) that shows `text`, with a correct
// cross-reference table, so that CUPS's PDF filters accept it. Different texts give different
// documents, which keeps the jobs of one test apart from another's.
[[nodiscard]] std::string sample_pdf(std::string_view text);

}  // namespace plomix::testing
