#include "platform/cms_helper.hpp"

#include <filesystem>

#include "platform/executable.hpp"

namespace plomix::platform {
namespace {

// plomix-tray-cms in the folder of the running executable.
Result<std::string> helper_path() {
  auto executable = executable_path();
  if (!executable)
    return executable.failure();
  return (std::filesystem::path(*executable).parent_path() / CMS_HELPER_NAME).string();
}

Result<HelperInvocation> invocation(std::string_view command) {
  auto program = helper_path();
  if (!program)
    return program.failure();
  return HelperInvocation{std::move(*program), {std::string(command)}};
}

}  // namespace

// The scripts' texts are for Windows; the helper carries out the same steps itself.
Result<HelperInvocation> signing_invocation(std::string_view /*sign_script*/) {
  return invocation("sign");
}

Result<HelperInvocation> listing_invocation(std::string_view /*list_script*/) {
  return invocation("list");
}

}  // namespace plomix::platform
