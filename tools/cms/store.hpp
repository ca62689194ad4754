#pragma once

// The user's certificate store: the folder $XDG_DATA_HOME/Plomix.tray/certificates (default
// ~/.local/share/...), one PEM or PKCS#12 file per certificate. A file holds the certificate
// first, optionally its private key (unencrypted: nothing ever asks for a password) and the
// certificates of its chain. Files are read in the byte order of their names, which is the
// store's order.

#include <filesystem>
#include <string>
#include <vector>

#include "ossl.hpp"
#include "util/result.hpp"

namespace plomix::cms_helper {

struct StoreEntry {
  std::filesystem::path file;
  X509Ptr certificate;
  // The private key that belongs to the certificate; null when the file has none that can be used.
  PkeyPtr key;
  // The file's further certificates (its chain).
  std::vector<X509Ptr> chain;
  // Upper-case hexadecimal SHA-1 of the DER certificate.
  std::string thumbprint;
};

// The store folder; failure when no data folder can be found.
[[nodiscard]] Result<std::filesystem::path> store_folder();

// Every readable entry of the store; a missing folder is an empty store. Unreadable files are
// left out without a word; failure only when the folder itself cannot be read.
[[nodiscard]] Result<std::vector<StoreEntry>> open_store();

}  // namespace plomix::cms_helper
