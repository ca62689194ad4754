// The URL parser on any input, alone and against a base: it must never crash, and a parsed URL
// must read back unchanged from its own serialisation (what the origin check and the service
// addresses rely on). Input: "input", or "base\0input".

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "util/url.hpp"

namespace {

void check_round_trip(const plomix::url::Url& url) {
  const std::string href = url.href();
  auto again = plomix::url::parse(href);
  if (!again || *again != url || again->href() != href)
    std::abort();
  // Whatever the URL, its parts and origin serialise without failing.
  (void)url.origin();
  (void)url.host_and_port();
  (void)url.pathname();
  (void)url.search();
  (void)url.hash();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t split = text.find('\0');
  if (split == std::string_view::npos) {
    if (auto url = plomix::url::parse(text))
      check_round_trip(*url);
    return 0;
  }
  auto base = plomix::url::parse(text.substr(0, split));
  if (!base)
    return 0;
  check_round_trip(*base);
  const std::string_view input = text.substr(split + 1);
  auto joined = plomix::url::parse(input, *base);
  if (joined) {
    check_round_trip(*joined);
    auto through_join = base->join(input);
    if (!through_join || *through_join != *joined)
      std::abort();
  }
  return 0;
}
