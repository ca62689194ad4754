#pragma once

// The framing of the service's event stream: the body is a sequence of event blocks, each ending
// with an empty line. Carriage returns are dropped as they arrive, so "\n\n" and "\r\n\r\n" both
// end a block, and a block may span chunks or share one with others.

#include <cstddef>
#include <string>
#include <string_view>

namespace plomix::desktop_events {

// The most bytes one block may hold, its closing line feeds included and carriage returns not
// counted.
inline constexpr std::size_t MAX_BLOCK_BYTES = 4096;

// Collects the blocks of one connection; the buffer never holds more than MAX_BLOCK_BYTES.
class EventBlocks {
 public:
  // Takes one chunk of the body, handing each block it completes to `on_block` (a callable taking
  // std::string_view) in order. False when a block outgrew the limit: the blocks completed before
  // it in the chunk have been handed out, the rest of the chunk is dropped and the connection must
  // end.
  template <class OnBlock>
  [[nodiscard]] bool feed(std::string_view chunk, OnBlock&& on_block);

  [[nodiscard]] std::size_t buffered() const { return buffer_.size(); }

 private:
  std::string buffer_;
};

template <class OnBlock>
bool EventBlocks::feed(std::string_view chunk, OnBlock&& on_block) {
  for (char byte : chunk) {
    if (byte == '\r')
      continue;
    if (buffer_.size() >= MAX_BLOCK_BYTES)
      return false;
    buffer_.push_back(byte);
    const std::size_t size = buffer_.size();
    if (byte == '\n' && size >= 2 && buffer_[size - 2] == '\n') {
      on_block(std::string_view(buffer_));
      buffer_.clear();
    }
  }
  return true;
}

}  // namespace plomix::desktop_events
