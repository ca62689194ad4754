// The stream's framing and the handling of one block, without a network.

#include "desktop_events/event_blocks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop_events/desktop_events.hpp"
#include "runtime/runtime_support.hpp"

namespace plomix::desktop_events {
namespace {

using namespace std::chrono_literals;

// Tests EventBlocks and dispatch directly, without a network. EventBlocks::feed takes one chunk at
// a time, calls back with each block that an empty line completes, and returns false when input
// passes MAX_BLOCK_BYTES. dispatch takes one complete block and raises the print or signature
// signal, or both, according to the kinds its data lines name. The cases fix the framing rules (CR
// dropped, cut points, the 4,096-byte limit counted without carriage returns) and the parsing
// rules (exact "data:" prefix, a whole line of JSON with a single string kind, UTF-8 checked over
// the whole block).
const std::string kPrint = R"(data: {"kind":"print"})";

// A block of exactly `size` bytes: one print event padded with a comment line, closed by "\n\n".
std::string block_of(std::size_t size) {
  // kPrint is 22 bytes and "\n: " adds 3, so a 4096-byte block gets 4096 - 25 - 2 = 4069 padding
  // bytes.
  std::string block = kPrint + "\n: ";
  block += std::string(size - block.size() - 2, 'x');
  block += "\n\n";
  // Checks the padding arithmetic, so a wrong size shows up here and not as a puzzling framing
  // failure.
  EXPECT_EQ(block.size(), size);
  return block;
}

TEST(EventBlocks, BlocksEndWithAnEmptyLineWhereverTheChunksAreCut) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    // Each block handed out, with the number of the chunk whose arrival completed it.
    std::vector<std::pair<std::size_t, std::string>> blocks;
    bool within_limit = true;
  };
  const std::string b4096 = block_of(4096);
  // In "three line feeds", the extra LF opens the next block, which then starts with "\n". In "one
  // byte over", the y line plus its "\n\n" is 4097 bytes, so feed returns false after handing out
  // "a\n\n".
  const Case cases[] = {
      {"one block", {kPrint + "\n\n"}, {{0, kPrint + "\n\n"}}},
      {"split inside the JSON and between the two line feeds",
       {"data: {\"ki", "nd\":\"print\"}\n", "\n"},
       {{2, kPrint + "\n\n"}}},
      {"CRLF line ends, carriage returns dropped",
       {"event: x\r\n" + kPrint + "\r\n\r\n"},
       {{0, "event: x\n" + kPrint + "\n\n"}}},
      {"CRLF cut between CR and LF", {kPrint + "\r\n\r", "\n"}, {{1, kPrint + "\n\n"}}},
      {"a lone carriage return is no line end", {kPrint + "\r\r\n"}, {}},
      {"two blocks and the start of a third in one chunk",
       {"a\n\nb\n\nc", "\n\n"},
       {{0, "a\n\n"}, {0, "b\n\n"}, {1, "c\n\n"}}},
      {"three line feeds: the third starts the next block",
       {"a\n\n\nb\n\n"},
       {{0, "a\n\n"}, {0, "\nb\n\n"}}},
      {"exactly the limit", {b4096}, {{0, b4096}}},
      {"exactly the limit, then another", {b4096 + b4096}, {{0, b4096}, {0, b4096}}},
      {"carriage returns do not count", {b4096.substr(0, 4094) + "\r\n\r\n"}, {{0, b4096}}},
      {"one byte over the limit: the blocks before it still count",
       {"a\n\n" + std::string(4095, 'y') + "\n\n"},
       {{0, "a\n\n"}},
       false},
      {"an endless line", {std::string(3000, 'z'), std::string(3000, 'z')}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EventBlocks blocks;
    std::vector<std::pair<std::size_t, std::string>> seen;
    bool within_limit = true;
    // Feeding stops after the first false, as a connection ends at that point, so later chunks are
    // never offered.
    for (std::size_t i = 0; i < c.chunks.size() && within_limit; ++i) {
      // The callback captures `i` by reference, so each block is tagged with the chunk whose
      // arrival completed it.
      within_limit =
          blocks.feed(c.chunks[i], [&](std::string_view block) { seen.emplace_back(i, block); });
      // The buffer stays within the limit even on input that feed rejects.
      EXPECT_LE(blocks.buffered(), MAX_BLOCK_BYTES);
    }
    EXPECT_EQ(seen, c.blocks);
    EXPECT_EQ(within_limit, c.within_limit);
  }
}

// Whether a notification is pending on `signal` (and takes it).
bool take(const runtime::Handle& rt, runtime::Notify& signal) {
  // A 20ms timeout keeps an absent notification from blocking the test.
  return rt.block_on(runtime::timeout(20ms, signal.notified()));
}

TEST(EventDispatch, DataLinesWakeTheLoopsTheirKindNames) {
  struct Case {
    std::string block;
    bool print, signature;
  };
  // A leading space before the JSON and trailing whitespace are accepted. Text after the JSON, a
  // repeated kind key, a capitalised kind or a non-string kind are all rejected.
  const Case cases[] = {
      {kPrint + "\n\n", true, false},
      {"data: {\"kind\":\"signature\"}\n\n", false, true},
      {"data: {\"kind\":\"reconcile\"}\n\n", true, true},
      {"data:{\"kind\":\"print\"}\n\n", true, false},
      {"data: \t {\"kind\":\"print\"}  \t\n\n", true, false},
      {"data: {\"kind\":\"print\"}\r\n\r\n", true, false},
      {"data: {\"kind\":\"print\",\"jobId\":\"x\",\"n\":[1,{}]}\n\n", true, false},
      {"event: print\nid: 7\n: comment\n" + kPrint + "\n\n", true, false},
      {kPrint + "\ndata: {\"kind\":\"signature\"}\n\n", true, true},
      {"data: not json\n" + kPrint + "\n\n", true, false},
      {"Data: {\"kind\":\"print\"}\n\n", false, false},
      {" data: {\"kind\":\"print\"}\n\n", false, false},
      {"data {\"kind\":\"print\"}\n\n", false, false},
      {"data:\n\n", false, false},
      {"data: {\"kind\":\"Print\"}\n\n", false, false},
      {"data: {\"kind\":\"job\"}\n\n", false, false},
      {"data: {\"kind\":1}\n\n", false, false},
      {"data: {}\n\n", false, false},
      {"data: \"print\"\n\n", false, false},
      {"data: {\"kind\":\"print\"} x\n\n", false, false},
      {"data: {\"kind\":\"print\",\"kind\":\"print\"}\n\n", false, false},
      // One bad byte anywhere drops the whole block, its valid lines included.
      {kPrint + "\n: \xff\n\n", false, false},
      {"data: {\"kind\":\"signature\"}\n" + kPrint + "\xc3\n\n", false, false},
      {"data: "
       "{\"kind\":\"print\",\"note\":\"\xd0\x9f\xd0\xb5\xd1\x87\xd0\xb0\xd1\x82\xd1\x8c\"}\n\n",
       true, false},
      {std::string("\x00\x01garbage{{\n\n", 13), false, false},
  };
  // Two worker threads only to await the Notify signals. dispatch is called directly, outside any
  // task.
  auto rt = runtime::runtime_test::make_runtime(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    runtime::Notify print, signature;
    dispatch(c.block, print, signature);
    EXPECT_EQ(take(rt->handle(), print), c.print);
    EXPECT_EQ(take(rt->handle(), signature), c.signature);
  }
}

}  // namespace
}  // namespace plomix::desktop_events
