// What the print handler does with a print body before printing, on a body of 32 MiB (the
// local API's body limit): reading the JSON of the print order, and decoding its Base64 data.
// The reference is a plain memory copy of the same number of bytes.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>

#include "app/print_request.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace {

constexpr std::size_t kBodyBytes = std::size_t{32} * 1024 * 1024;

// Base64 of random bytes, `columns` symbols per line (0: one line).
std::string base64_text(std::size_t symbols, std::size_t columns) {
  std::mt19937_64 random(7);
  std::string bytes(symbols / 4 * 3, '\0');
  for (char& byte : bytes)
    byte = static_cast<char>(random());
  std::string text = plomix::util::base64_encode(bytes);
  if (columns == 0)
    return text;
  std::string wrapped;
  wrapped.reserve(text.size() + text.size() / columns * 2);
  for (std::size_t i = 0; i < text.size(); i += columns) {
    wrapped.append(text, i, columns);
    wrapped += "\r\n";
  }
  return wrapped;
}

// A print order of exactly 32 MiB, as a page sends it.
const std::string& print_body() {
  static const std::string body = [] {
    const std::string head = R"({"printer":"plomix-rec-1","format":"raw","data_base64":")";
    const std::string tail = R"(","copies":1})";
    std::size_t symbols = (kBodyBytes - head.size() - tail.size()) / 4 * 4;
    std::string text = head + base64_text(symbols, 0) + tail;
    text.resize(kBodyBytes, ' ');  // white space may follow the value
    return text;
  }();
  return body;
}

const std::string& data_base64() {
  static const std::string text = [] {
    auto order = plomix::json::parse<plomix::app::PrintRequest>(print_body());
    if (!order)
      std::abort();
    return order->data_base64;
  }();
  return text;
}

void MemoryCopy(benchmark::State& state) {
  const std::string& source = print_body();
  std::string target(source.size(), '\0');
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), source.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

// The same copy into a string made for it, as reading the JSON makes one for the payload: the
// fresh pages cost more than the copy itself.
void CopyIntoNewString(benchmark::State& state) {
  const std::string& source = print_body();
  for (auto _ : state) {
    std::string target(source);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

// The handler's reader takes the body, whose buffer becomes the payload. Each run starts from a
// fresh copy of the body, made inside the timing: the server's body arrives in pages that are
// touched for the first time, and that first touch is part of what a print costs.
void ReadPrintRequest(benchmark::State& state) {
  const std::string& body = print_body();
  for (auto _ : state) {
    std::string copy = body;
    auto order = plomix::app::read_print_request(std::move(copy));
    if (!order)
      state.SkipWithError("the print order did not read");
    benchmark::DoNotOptimize(order);
    state.PauseTiming();
    order = plomix::app::PrintRequest{};
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// The decoder works over the text it is given, as the handler hands over its copy; each run
// starts from a fresh copy in new pages, made inside the timing as for the reader.
void decode(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    std::string copy = text;
    auto decoded = plomix::app::decode_print_data(std::move(copy));
    if (!decoded.ok())
      state.SkipWithError("the data did not decode");
    benchmark::DoNotOptimize(decoded);
    state.PauseTiming();
    decoded = plomix::app::AppResult<std::string>(std::string());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void DecodePrintData(benchmark::State& state) {
  decode(state, data_base64());
}

// Base64 as MIME writes it, 76 symbols and a line break per line.
void DecodePrintDataWithLineBreaks(benchmark::State& state) {
  static const std::string text = base64_text(data_base64().size() / 78 * 76 / 4 * 4, 76);
  decode(state, text);
}

void ReadAndDecode(benchmark::State& state) {
  const std::string& body = print_body();
  for (auto _ : state) {
    std::string copy = body;
    auto order = plomix::app::read_print_request(std::move(copy));
    if (!order)
      state.SkipWithError("the print order did not read");
    auto decoded = plomix::app::decode_print_data(std::move(order->data_base64));
    if (!decoded.ok())
      state.SkipWithError("the data did not decode");
    benchmark::DoNotOptimize(decoded);
    state.PauseTiming();
    decoded = plomix::app::AppResult<std::string>(std::string());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

BENCHMARK(MemoryCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CopyIntoNewString)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReadPrintRequest)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DecodePrintData)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DecodePrintDataWithLineBreaks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReadAndDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
