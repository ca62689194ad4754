#pragma once

// The operating system's credential store: generic secrets of the current user, each addressed by
// a service name and a user name. On Linux this is the Secret Service (libsecret); the entry's
// label is "{user}.{service}", as the Windows target name would be.
//
// Every call blocks on the store: run it on the runtime's blocking pool, never on a worker or the
// window thread. No call ever shows an unlock prompt: a locked store is a failure. Nothing is ever
// kept in a plain file instead.

#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace plomix::platform {

// A secret is at most this many bytes once encoded as UTF-16LE (the Windows limit; enforced here
// for every platform so that a secret written on one works on the other).
inline constexpr std::size_t MAX_SECRET_UTF16_BYTES = 2560;

// How reading or deleting an entry went.
enum class CredentialStatus {
  Ok,
  Missing,  // no such entry: told apart from every other failure
  Failed,
};

struct SecretRead {
  CredentialStatus status = CredentialStatus::Failed;
  std::string secret;  // the text, when status is Ok
  std::string error;   // the store's own words, when status is Failed
};

struct CredentialDelete {
  CredentialStatus status = CredentialStatus::Failed;
  std::string error;
};

class CredentialEntry {
 public:
  // Opens the entry (connects to the store; blocking). Fails when a name is empty or the store
  // cannot be reached.
  [[nodiscard]] static Result<CredentialEntry> open(std::string service, std::string user);

  // Blocking. A secret that is not valid UTF-8 text is a failure.
  [[nodiscard]] SecretRead read() const;
  // Blocking. Creates or replaces the entry's secret. Fails, leaving the entry as it was, when
  // `secret` is not valid UTF-8 or is longer than MAX_SECRET_UTF16_BYTES as UTF-16LE.
  [[nodiscard]] Status write(std::string_view secret) const;
  // Blocking. Deletes the entry.
  [[nodiscard]] CredentialDelete remove() const;

  [[nodiscard]] const std::string& service() const { return service_; }
  [[nodiscard]] const std::string& user() const { return user_; }
  // "{user}.{service}".
  [[nodiscard]] std::string label() const { return user_ + "." + service_; }

 private:
  CredentialEntry(std::string service, std::string user)
      : service_(std::move(service)), user_(std::move(user)) {}

  std::string service_;
  std::string user_;
};

}  // namespace plomix::platform
