/*
 * Runs the signing script as a child process and turns its outcome into a Base64 signature or one
 * line of error text. sign_with_cryptopro passes the process-wide lock and a runner built from the
 * platform's signing invocation to detail::sign_with. sign_with takes the lock. sign_locked builds
 * the child command from the runner plus the thumbprint, the mode and Base64 input. signature_from
 * maps the child's failure or exit to a result. An Internal child failure, or an exception, leaves
 * the lock broken; when lock() gives no guard, the call fails with LOCK_UNAVAILABLE.
 */
#include "marking/cryptopro.hpp"

#include <assets/scripts.hpp>
#include <exception>

#include "platform/cms_helper.hpp"
#include "util/base64.hpp"
#include "util/utf.hpp"

namespace plomix::marking {

const std::string_view SIGN_SCRIPT = assets::SIGN_SCRIPT;

runtime::BrokenMutex<std::monostate> SIGNING_LOCK;

namespace {

// Child error text quoted in a failure is cut to this many characters; a 1000-character message
// keeps its first 400.
constexpr std::size_t kMaxErrorCharacters = 400;

// Checks only the alphabet: letters, digits, '+', '/' and '='. Length and the position of padding
// are not checked, so "A=B" passes. Empty text passes, which is why the caller rejects an empty
// signature separately.
bool is_base64_text(std::string_view text) {
  for (char c : text) {
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '+' && c != '/' && c != '=')
      return false;
  }
  return true;
}

Failure text(std::string_view message) {
  return fail(std::string(message));
}

Result<std::string> failure_text(const platform::ChildFailure& failure) {
  using Kind = platform::ChildFailureKind;
  // Kinds with a fixed text get it; Start, WriteInput, Poll and Stop fall through to the
  // platform's system message.
  switch (failure.kind) {
    case Kind::OutputPipeMissing:
      return text(OUTPUT_PIPE_UNAVAILABLE);
    case Kind::ErrorPipeMissing:
      return text(ERROR_PIPE_UNAVAILABLE);
    case Kind::TimedOut:
      return text(SIGNING_TIMED_OUT);
    case Kind::Internal:
      return text(SIGNING_TASK_FAILED);
    case Kind::Start:
    case Kind::WriteInput:
    case Kind::Poll:
    case Kind::Stop:
      break;
  }
  return fail(failure.system_message);
}

Result<std::string> exit_text(const platform::ChildExit& exit) {
  using platform::StreamEnd;
  // Stream read failures are checked before the exit code, and standard output before standard
  // error. A failed read is therefore reported even when the child also exited with an error.
  if (exit.output.end == StreamEnd::ReaderAborted)
    return text(OUTPUT_READ_FAILED);
  if (exit.output.end == StreamEnd::ReadFailed)
    return fail(exit.output.system_message);
  if (exit.error_output.end == StreamEnd::ReaderAborted)
    return text(ERROR_READ_FAILED);
  if (exit.error_output.end == StreamEnd::ReadFailed)
    return fail(exit.error_output.system_message);

  // A child ended by a signal has failed as much as one that exited with a code other than 0.
  if (exit.exit_code != 0) {
    // Error output is decoded lossily, so bad UTF-8 cannot hide the message. Text that is only
    // whitespace falls back to the fixed text.
    std::string message = util::utf8_lossy(exit.error_output.bytes);
    std::string_view trimmed = util::trim_whitespace(message);
    if (trimmed.empty())
      return text(SIGNING_FAILED_SILENTLY);
    return fail(std::string(util::first_characters(trimmed, kMaxErrorCharacters)));
  }

  // Standard output must be valid UTF-8 before it is trimmed and checked as Base64.
  if (auto valid = util::check_utf8(exit.output.bytes); !valid)
    return valid.failure();
  std::string_view signature = util::trim_whitespace(exit.output.bytes);
  if (signature.empty() || !is_base64_text(signature))
    return text(INVALID_SIGNATURE);
  return std::string(signature);
}

// The runner is called only once the lock is held. internal_fault tells sign_with whether the
// child failed with the Internal kind, which decides whether the lock is broken.
Result<std::string> sign_locked(const std::function<Result<detail::SignRunner>()>& runner,
                                std::string_view thumbprint, std::string_view content,
                                bool detached, bool& internal_fault) {
  auto resolved = runner();
  if (!resolved)
    return resolved.failure();
  platform::ChildCommand command;
  command.program = std::move(resolved->program);
  command.arguments = std::move(resolved->arguments);
  command.extra_environment = std::move(resolved->extra_environment);
  // The two signing variables are appended after the runner's own extra environment.
  command.extra_environment.emplace_back("PLOMIX_TRAY_CERT_THUMBPRINT", std::string(thumbprint));
  command.extra_environment.emplace_back("PLOMIX_TRAY_SIGN_MODE",
                                         detached ? "detached" : "attached");
  // The script reads the content from standard input, Base64-encoded.
  command.input = util::base64_encode(content);
  command.capture_error_output = true;
  command.time_limit = resolved->time_limit;
  command.poll_interval = resolved->poll_interval;

  platform::ChildOutcome outcome = platform::run_child(command);
  // Only a ChildFailure can set the flag; a ChildExit, even a failed one, leaves it false.
  if (const auto* failure = std::get_if<platform::ChildFailure>(&outcome))
    internal_fault = failure->kind == platform::ChildFailureKind::Internal;
  return detail::signature_from(outcome);
}

}  // namespace

namespace detail {

Result<std::string> signature_from(const platform::ChildOutcome& outcome) {
  if (const auto* failure = std::get_if<platform::ChildFailure>(&outcome))
    return failure_text(*failure);
  return exit_text(std::get<platform::ChildExit>(outcome));
}

Result<std::string> sign_with(runtime::BrokenMutex<std::monostate>& lock,
                              const std::function<Result<SignRunner>()>& runner,
                              std::string_view thumbprint, std::string_view content,
                              bool detached) {
  try {
    auto guard = lock.lock();
    if (!guard)
      return text(LOCK_UNAVAILABLE);
    bool internal_fault = false;
    // Any failure the runner reports is returned while the lock stays intact; only an Internal
    // child failure breaks it.
    auto result = sign_locked(runner, thumbprint, content, detached, internal_fault);
    // A call that failed inside leaves the lock broken, as one that ended abnormally would.
    if (internal_fault)
      guard->mark_broken();
    return result;
  } catch (...) {
    // The guard was dropped while unwinding, which broke the lock.
    return text(SIGNING_TASK_FAILED);
  }
}

}  // namespace detail

Result<std::string> sign_with_cryptopro(std::string_view thumbprint, std::string_view content,
                                        bool detached) {
  return detail::sign_with(
      SIGNING_LOCK,
      []() -> Result<detail::SignRunner> {
        // The runner adds no extra environment and keeps SignRunner's default time limit and poll
        // interval.
        auto invocation = platform::signing_invocation(SIGN_SCRIPT);
        if (!invocation)
          return invocation.failure();
        detail::SignRunner runner;
        runner.program = std::move(invocation->program);
        runner.arguments = std::move(invocation->arguments);
        return runner;
      },
      thumbprint, content, detached);
}

}  // namespace plomix::marking
