#pragma once

// A system library opened when it is first needed rather than at exec. A library named in the
// executable is mapped and relocated, with everything it depends on, before main runs, whether
// or not the run uses it; libcurl and libcups bring about forty libraries that a program waiting
// for its first local request does not need yet.

#include <initializer_list>

#include "util/result.hpp"

namespace plomix::platform {

class SharedLibrary {
 public:
  // When the library's own references to other libraries are bound.
  enum class Binding {
    OnFirstCall,  // as the program's own libraries are: nothing is bound that is not called
    AtOpen,       // a reference that cannot be bound fails the opening, not a later call
  };

  // Opens the library by its shared-object name (for example "libcurl.so.4", the ABI the code
  // was compiled against) or by its path; the loader's text when it cannot. The library stays
  // loaded for the rest of the process.
  [[nodiscard]] static Result<SharedLibrary> open(const char* soname,
                                                  Binding binding = Binding::OnFirstCall);

  // Points `function` at the library's function `name`, declared by the library's own header
  // so that its type is checked; the loader's text when the library lacks it.
  template <class F>
  [[nodiscard]] Status bind(F*& function, const char* name) const {
    auto found = symbol(name);
    if (!found)
      return found.failure();
    function = reinterpret_cast<F*>(*found);
    return {};
  }

  // The first failure among the outcomes of several bind() calls, else success.
  [[nodiscard]] static Status all_of(std::initializer_list<Status> bound);

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  [[nodiscard]] Result<void*> symbol(const char* name) const;

  void* handle_;
};

// A table of a library's functions, filled by `bind_table` (which binds each one with
// SharedLibrary::bind), the first time it is asked for; the outcome is kept for the process and
// every later caller, on any thread, gets the same one.
template <class Table, Status (*bind_table)(const SharedLibrary&, Table&)>
const Result<Table>& load_once(const char* soname) {
  static const Result<Table> loaded = [soname]() -> Result<Table> {
    auto library = SharedLibrary::open(soname);
    if (!library)
      return library.failure();
    Table table;
    if (Status bound = bind_table(*library, table); !bound)
      return bound.failure();
    return table;
  }();
  return loaded;
}

}  // namespace plomix::platform
