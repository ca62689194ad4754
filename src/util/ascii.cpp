/*
 * Folds a text to lowercase byte by byte, changing only A-Z.
 */
#include "util/ascii.hpp"

namespace plomix::util {

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = ascii_lower(c);
  return out;
}

}  // namespace plomix::util
