#include "main/window_module.hpp"

#include <filesystem>

#include "platform/executable.hpp"
#include "platform/shared_library.hpp"

namespace plomix::startup {

Status run_window_module(tray::RunArguments arguments) {
  auto executable = platform::executable_path();
  if (!executable)
    return executable.failure();
  const std::string file =
      (std::filesystem::path(*executable).parent_path() / tray::MODULE_FILE).string();
  // Bound in full at once: a module that does not fit this executable fails here, plainly.
  auto module =
      platform::SharedLibrary::open(file.c_str(), platform::SharedLibrary::Binding::AtOpen);
  if (!module)
    return module.failure();
  tray::EntryPoint* entry = nullptr;
  if (Status bound = module->bind(entry, tray::ENTRY_POINT); !bound)
    return bound;
  entry(arguments);
  return arguments.outcome;
}

}  // namespace plomix::startup
