#pragma once

// The test run's Secret Service as another process sees it: libsecret's own command-line tool,
// secret-tool, started as a child process. Only inside scripts/test-env, whose private keyring
// the tests may fill; outside it the tests that need the store skip.

#include <optional>
#include <string>

namespace plomix::testing {

// True inside scripts/test-env (a private D-Bus session with an unlocked keyring).
[[nodiscard]] bool private_credential_store();

// A service name no other test uses: "{prefix}.test-XXXXXXXX".
[[nodiscard]] std::string unique_service_name(const std::string& prefix);

// `secret-tool lookup service S username U`: the secret, or nothing when there is none.
[[nodiscard]] std::optional<std::string> secret_tool_lookup(const std::string& service,
                                                            const std::string& user);
// `secret-tool store --label=L service S username U` with the secret on standard input.
[[nodiscard]] bool secret_tool_store(const std::string& service, const std::string& user,
                                     const std::string& label, const std::string& secret);
// The labels `secret-tool search --all` shows for the entry.
[[nodiscard]] std::string secret_tool_search(const std::string& service, const std::string& user);

}  // namespace plomix::testing
