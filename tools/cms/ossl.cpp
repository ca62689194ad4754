#include "ossl.hpp"

#include <openssl/err.h>

namespace plomix::cms_helper {

std::string last_openssl_error(const std::string& fallback) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0)
    return fallback;
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? std::string(reason) : fallback;
}

int refuse_password(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* /*data*/) {
  return -1;
}

}  // namespace plomix::cms_helper
