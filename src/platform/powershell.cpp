/*
 * Turns a UTF-8 script into PowerShell's encoded-command arguments: UTF-16LE, then Base64, placed
 * after the fixed switches. A failed UTF-16 conversion ends both functions with that conversion's
 * failure.
 */
#include "platform/powershell.hpp"

#include "util/base64.hpp"
#include "util/utf.hpp"

namespace plomix::platform::powershell {

Result<std::string> encode_command(std::string_view script) {
  auto utf16 = util::utf8_to_utf16le(script);
  if (!utf16)
    return utf16.failure();
  return util::base64_encode(*utf16);
}

Result<std::vector<std::string>> encoded_command_arguments(std::string_view script,
                                                           bool non_interactive) {
  auto encoded = encode_command(script);
  if (!encoded)
    return encoded.failure();
  std::vector<std::string> arguments{"-NoProfile"};
  if (non_interactive)
    arguments.emplace_back("-NonInteractive");
  // The switches go first, and the encoded text must follow "-EncodedCommand" as the next
  // argument.
  arguments.emplace_back("-EncodedCommand");
  arguments.push_back(std::move(*encoded));
  return arguments;
}

}  // namespace plomix::platform::powershell
