#pragma once

// The helper's two commands. Each returns the process's exit status.

namespace plomix::cms_helper {

// Environment: PLOMIX_TRAY_CERT_THUMBPRINT, PLOMIX_TRAY_SIGN_MODE; standard input: the content in
// Base64. Standard output: the Base64 DER CMS SignedData, without a line end; a failure is one
// line "Подпись CryptoPro: {reason}" on standard error and status 1.
int sign();

// Standard output: the usable certificates as a compact JSON array; status 1 only when the store
// cannot be opened.
int list();

}  // namespace plomix::cms_helper
