#pragma once

// The program that runs the fixed signing and listing scripts. On Windows that is the system's
// PowerShell with the script's encoded text; on Linux it is our own helper, plomix-tray-cms,
// installed beside the running executable, which does what the scripts do with OpenSSL. Either
// way the program is named by absolute path and never looked up through a search path.

#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace plomix::platform {

inline constexpr std::string_view CMS_HELPER_NAME = "plomix-tray-cms";

struct HelperInvocation {
  std::string program;  // absolute path
  std::vector<std::string> arguments;
};

// The signing script `sign_script` (inputs: PLOMIX_TRAY_CERT_THUMBPRINT, PLOMIX_TRAY_SIGN_MODE and
// the Base64 content on standard input). Failure: the operating system's message.
[[nodiscard]] Result<HelperInvocation> signing_invocation(std::string_view sign_script);

// The listing script `list_script` (no input; a JSON array on standard output).
[[nodiscard]] Result<HelperInvocation> listing_invocation(std::string_view list_script);

}  // namespace plomix::platform
