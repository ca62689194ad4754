#pragma once

// The operating system family and the processor architecture this program was built for, as the
// support report names them.

#include <string_view>

namespace plomix::platform {

#if defined(_WIN32)
inline constexpr std::string_view OS_FAMILY = "windows";
#elif defined(__linux__)
inline constexpr std::string_view OS_FAMILY = "linux";
#else
#error "unsupported operating system"
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view ARCHITECTURE = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view ARCHITECTURE = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr std::string_view ARCHITECTURE = "x86";
#elif defined(__arm__) || defined(_M_ARM)
inline constexpr std::string_view ARCHITECTURE = "arm";
#else
#error "unsupported processor architecture"
#endif

}  // namespace plomix::platform
