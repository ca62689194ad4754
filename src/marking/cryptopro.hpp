#pragma once

// CMS signatures (PKCS #7 SignedData) made with a certificate of the current user's store, by the
// fixed signing script run as a child process. Only one signing script runs at a time in the
// whole process.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/child_process.hpp"
#include "runtime/broken_mutex.hpp"
#include "util/result.hpp"

namespace plomix::marking {

// The Windows PowerShell signing script (UTF-8, LF line ends). It takes its inputs from
// PLOMIX_TRAY_CERT_THUMBPRINT, PLOMIX_TRAY_SIGN_MODE and standard input.
extern const std::string_view SIGN_SCRIPT;

// Held for the whole of each signing call. Broken for good when a call fails inside while holding
// it; every later call then fails at once.
extern runtime::BrokenMutex<std::monostate> SIGNING_LOCK;

inline constexpr std::chrono::seconds SIGN_TIME_LIMIT{120};
inline constexpr std::chrono::milliseconds SIGN_POLL_INTERVAL{200};

inline constexpr std::string_view LOCK_UNAVAILABLE = "CryptoPro signing lock is unavailable";
inline constexpr std::string_view OUTPUT_PIPE_UNAVAILABLE = "CryptoPro output pipe is unavailable";
inline constexpr std::string_view ERROR_PIPE_UNAVAILABLE = "CryptoPro error pipe is unavailable";
inline constexpr std::string_view SIGNING_TIMED_OUT = "CryptoPro signing timed out";
inline constexpr std::string_view OUTPUT_READ_FAILED = "CryptoPro output read failed";
inline constexpr std::string_view ERROR_READ_FAILED = "CryptoPro error read failed";
inline constexpr std::string_view SIGNING_FAILED_SILENTLY =
    "Подпись CryptoPro завершилась с ошибкой";
inline constexpr std::string_view INVALID_SIGNATURE = "CryptoPro returned an invalid signature";
// What a caller reports when its blocking job ended without a result; also the text of a call
// that failed inside (and so broke the lock).
inline constexpr std::string_view SIGNING_TASK_FAILED = "CryptoPro signing task failed";

// Signs `content` with the certificate whose thumbprint is `thumbprint` (passed on unchanged; the
// script trims and upper-cases it): attached (the content inside the signature) or detached. The
// Base64 text of the DER CMS message, or one line of text. Blocking for up to two minutes after
// the input was written, plus the wait for the lock: run it on the blocking pool.
[[nodiscard]] Result<std::string> sign_with_cryptopro(std::string_view thumbprint,
                                                      std::string_view content, bool detached);

namespace detail {

// The child to run and its limits; the public call uses the platform's signing helper.
struct SignRunner {
  std::string program;
  std::vector<std::string> arguments;
  // Set before the two signing variables (tests point the helper at a store folder this way).
  std::vector<std::pair<std::string, std::string>> extra_environment;
  std::chrono::steady_clock::duration time_limit = SIGN_TIME_LIMIT;
  std::chrono::milliseconds poll_interval = SIGN_POLL_INTERVAL;
};

// One signing call under `lock`; `runner` is asked for the child once the lock is held.
[[nodiscard]] Result<std::string> sign_with(runtime::BrokenMutex<std::monostate>& lock,
                                            const std::function<Result<SignRunner>()>& runner,
                                            std::string_view thumbprint, std::string_view content,
                                            bool detached);

// The signature, or the failure's text, that a child's run gives.
[[nodiscard]] Result<std::string> signature_from(const platform::ChildOutcome& outcome);

}  // namespace detail

}  // namespace plomix::marking
