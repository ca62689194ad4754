// The configuration reader on any text: it must never crash, and a configuration it reads (once
// the older layout is migrated, as loading does) must be written out by to_file_text in a form
// that reads back the same, since saving and the next start depend on it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = plomix::Config::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed)
    return 0;
  plomix::Config config = std::move(parsed).value();
  config.migrate_older_layout();
  (void)config.validate();
  (void)config.refresh_enabled();
  auto again = plomix::Config::parse(config.to_file_text());
  if (!again || *again != config)
    std::abort();
  return 0;
}
