#pragma once

// The Windows PowerShell command line of a fixed script: "-EncodedCommand" followed by the Base64
// text (standard alphabet, padded) of the script encoded as UTF-16LE.

#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace plomix::platform::powershell {

// The Base64 text of `script` (UTF-8) encoded as UTF-16LE, each 16-bit unit low byte first.
[[nodiscard]] Result<std::string> encode_command(std::string_view script);

// "-NoProfile", then "-NonInteractive" when asked for, then "-EncodedCommand" and the encoded
// script.
[[nodiscard]] Result<std::vector<std::string>> encoded_command_arguments(std::string_view script,
                                                                         bool non_interactive);

}  // namespace plomix::platform::powershell
