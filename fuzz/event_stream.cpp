// The event stream's block reader and the dispatch of a block on any body: they must never crash;
// a block handed out ends with its empty line, holds no carriage return and no empty line before
// its end, and is never over the limit; the reader never buffers more than the limit; and the
// blocks do not depend on how the body is cut into chunks (the first byte of the input picks the
// cuts).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_events/desktop_events.hpp"
#include "desktop_events/event_blocks.hpp"
#include "runtime/notify.hpp"

namespace {

using plomix::desktop_events::EventBlocks;
using plomix::desktop_events::MAX_BLOCK_BYTES;

struct Reading {
  std::vector<std::string> blocks;
  bool within_limit = true;
};

void check_block(std::string_view block) {
  if (block.size() > MAX_BLOCK_BYTES || block.size() < 2 || !block.ends_with("\n\n") ||
      block.find('\r') != std::string_view::npos || block.find("\n\n") != block.size() - 2)
    std::abort();
}

// Feeds `body` in chunks of `cut` bytes (the last one shorter), up to the first refusal.
Reading read_in_chunks(std::string_view body, std::size_t cut) {
  Reading reading;
  EventBlocks blocks;
  for (std::size_t at = 0; at < body.size() && reading.within_limit; at += cut) {
    reading.within_limit = blocks.feed(body.substr(at, cut), [&](std::string_view block) {
      check_block(block);
      reading.blocks.emplace_back(block);
    });
    if (blocks.buffered() > MAX_BLOCK_BYTES)
      std::abort();
  }
  return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::size_t cut = data[0] % 16 + 1;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Reading whole = read_in_chunks(body, body.size() + 1);
  const Reading cut_up = read_in_chunks(body, cut);
  if (whole.within_limit != cut_up.within_limit || whole.blocks != cut_up.blocks)
    std::abort();

  plomix::runtime::Notify print_wakeup;
  plomix::runtime::Notify signature_wakeup;
  for (const std::string& block : whole.blocks)
    plomix::desktop_events::dispatch(block, print_wakeup, signature_wakeup);
  return 0;
}
