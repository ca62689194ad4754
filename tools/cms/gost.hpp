#pragma once

namespace plomix::cms_helper {

// Makes GOST keys usable where OpenSSL's gost engine is installed; does nothing elsewhere.
void load_gost_engine();

}  // namespace plomix::cms_helper
