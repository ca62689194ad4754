/*
 * Builds random strings over a fixed 62-character alphabet, drawing each character independently
 * from a per-thread std::random_device.
 */
#include "util/random.hpp"

#include <random>
#include <string_view>

namespace plomix::util {

std::string random_alnum(std::size_t count) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // std::random_device reads the kernel's random source on Linux.
  thread_local std::random_device device;
  // Both bounds are inclusive, so every index from 0 to 61 maps to exactly one character.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    out += kAlphabet[pick(device)];
  return out;
}

}  // namespace plomix::util
