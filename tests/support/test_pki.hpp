#pragma once

// A small certificate authority made at test time (root and intermediate), issuing leaf
// certificates with RSA or EC keys, any subject and any validity window, and the certificate
// store folder of plomix-tray-cms that holds them.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace plomix::testing {

enum class KeyKind { Rsa, Ec };

struct LeafOptions {
  // Subject attributes in encoded order (most general first), e.g. {"C", "RU"}, {"CN", "..."};
  // keys are OpenSSL's short names or dotted OIDs.
  std::vector<std::pair<std::string, std::string>> subject;
  KeyKind key = KeyKind::Ec;
  std::chrono::seconds not_before{-3600};  // relative to now
  std::chrono::seconds not_after{std::chrono::hours(24 * 365)};
};

struct Leaf {
  std::string certificate_pem;
  std::string key_pem;
  // The same key encrypted with the password "secret".
  std::string encrypted_key_pem;
  std::string thumbprint;  // upper-case hexadecimal SHA-1 of the DER certificate
  std::chrono::system_clock::time_point not_after;
  // The certificate, its chain and its key as PKCS#12 without a password.
  std::string pkcs12_der;
};

class TestPki {
 public:
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  [[nodiscard]] Leaf issue(const LeafOptions& options);
  [[nodiscard]] const std::string& root_pem() const;
  [[nodiscard]] const std::string& intermediate_pem() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};


// The store folder below an XDG_DATA_HOME folder.
[[nodiscard]] std::filesystem::path store_folder_in(const std::filesystem::path& data_home);

}  // namespace plomix::testing
