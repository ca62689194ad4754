// The loaders of the program's own journals on any file text: the remote print journal and the
// signature submission journal. They must never crash; a remote print journal that loads keeps
// within its limits; and the text that saving writes for what loaded loads back to the same
// entries and is written again byte for byte. (The saved text is not the loaded one: white space,
// escapes, member order and an absent "error_code" are written the one way saving writes them.)

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "documents/submission_journal_detail.hpp"
#include "gateway/journal_detail.hpp"

namespace {

void check_print_journal(std::string_view text) {
  namespace gateway = plomix::gateway;
  auto pending = gateway::detail::read_journal_text(text);
  if (!pending)
    return;
  if (text.size() > gateway::MAX_JOURNAL_BYTES || pending->size() > gateway::MAX_JOURNAL_ENTRIES)
    std::abort();
  const std::string saved = gateway::detail::journal_text(*pending);
  auto again = gateway::detail::read_journal_text(saved);
  if (!again || *again != *pending || gateway::detail::journal_text(*again) != saved)
    std::abort();
}

void check_submission_journal(std::string_view text) {
  namespace documents = plomix::documents;
  auto keys = documents::detail::read_journal_text(text);
  if (!keys)
    return;
  const std::string saved = documents::detail::journal_text(*keys);
  auto again = documents::detail::read_journal_text(saved);
  if (!again || *again != *keys || documents::detail::journal_text(*again) != saved)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_print_journal(text);
  check_submission_journal(text);
  return 0;
}
