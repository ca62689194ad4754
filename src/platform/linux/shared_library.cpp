/*
 * Loads a shared library through the dynamic loader and looks up symbols in it, turning loader
 * failures into Result errors that carry the loader's own message. all_of folds a list of binding
 * statuses into the first failure, so a caller can resolve many symbols and check them once.
 */
#include "platform/shared_library.hpp"

#include <dlfcn.h>

#include <string>

namespace plomix::platform {
namespace {

std::string loader_error(const char* what) {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : std::string(what);
}

}  // namespace

Result<SharedLibrary> SharedLibrary::open(const char* soname, Binding binding) {
  // Its own symbols stay local: nothing else in the process is bound to them by accident.
  const int when = binding == Binding::AtOpen ? RTLD_NOW : RTLD_LAZY;
  void* handle = dlopen(soname, when | RTLD_LOCAL);
  if (handle == nullptr)
    return fail("cannot load " + std::string(soname) + ": " + loader_error("not found"));
  return SharedLibrary(handle);
}

Result<void*> SharedLibrary::symbol(const char* name) const {
  // Clears any earlier loader error so that a null result reports this lookup's message and not a
  // stale one.
  dlerror();
  void* found = dlsym(handle_, name);
  if (found == nullptr)
    return fail(loader_error(name));
  return found;
}

Status SharedLibrary::all_of(std::initializer_list<Status> bound) {
  for (const Status& one : bound) {
    if (!one)
      return one;
  }
  return {};
}

}  // namespace plomix::platform
