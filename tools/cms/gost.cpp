// The gost engine is reached through OpenSSL's engine interface, which OpenSSL 3 keeps as
// deprecated; there is no provider for GOST in Debian.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "gost.hpp"

#include <openssl/engine.h>
#include <openssl/err.h>

namespace plomix::cms_helper {

void load_gost_engine() {
  ENGINE* engine = ENGINE_by_id("gost");
  if (engine == nullptr) {
    ERR_clear_error();
    return;
  }
  if (ENGINE_init(engine) == 1) {
    ENGINE_set_default(engine, ENGINE_METHOD_ALL & ~ENGINE_METHOD_RAND);
    ENGINE_finish(engine);
  }
  ENGINE_free(engine);
  ERR_clear_error();
}

}  // namespace plomix::cms_helper
