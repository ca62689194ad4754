// The Linux build's start with sign-in: an XDG autostart entry in place of the Run value.

#include <filesystem>
#include <system_error>

#include "autostart/autostart.hpp"
#include "autostart/desktop_entry.hpp"
#include "autostart/texts.hpp"
#include "platform/atomic_file.hpp"
#include "platform/dirs.hpp"
#include "platform/executable.hpp"
#include "platform/file_ops.hpp"

namespace plomix::autostart {
namespace {

Failure with_reason(std::string_view context, std::string_view reason) {
  return fail(texts::with_reason(context, reason));
}

Failure with_reason(std::string_view context, const std::error_code& error) {
  return with_reason(context, util::os_error_text(error.value()));
}

Result<std::filesystem::path> entry_file(std::string_view context) {
  auto folder = platform::user_autostart_dir();
  if (!folder)
    return with_reason(context, "cannot locate user config directory");
  return *folder / ENTRY_FILE_NAME;
}

Status write_entry(const ExecutableLookup& executable) {
  auto path = executable();
  if (!path)
    return path.failure();
  // Checked before anything is written: a path the entry cannot carry must not leave a folder
  // or a file behind.
  auto text = desktop_entry(*path);
  if (!text)
    return text.failure();
  auto file = entry_file(texts::ENABLE_FAILED);
  if (!file)
    return file.failure();
  std::error_code error;
  std::filesystem::create_directories(file->parent_path(), error);
  if (error)
    return with_reason(texts::ENABLE_FAILED, error);
  Status written = platform::replace_file_atomically(*file, *text, true);
  if (!written)
    return with_reason(texts::ENABLE_FAILED, written.error());
  return {};
}

Status remove_entry() {
  auto present = entry_exists();
  if (!present)
    return present.failure();
  if (!*present)
    return {};
  auto file = entry_file(texts::DISABLE_FAILED);
  if (!file)
    return file.failure();
  std::error_code error;
  // Gone in the meantime is as good as removed: remove() reports no error for that.
  std::filesystem::remove(*file, error);
  if (error)
    return with_reason(texts::DISABLE_FAILED, error);
  return {};
}

}  // namespace

Result<std::string> executable_path() {
  auto path = platform::executable_path();
  if (!path)
    return with_reason(texts::EXECUTABLE_NOT_FOUND, path.error());
  return path;
}

Result<bool> entry_exists() {
  auto file = entry_file(texts::CHECK_FAILED);
  if (!file)
    return file.failure();
  std::error_code error;
  // A missing file, or a file where a folder of its path should be, is no entry; any other
  // failure to look (no right to search the folder, a loop of links) is reported.
  bool exists = std::filesystem::exists(*file, error);
  if (error)
    return with_reason(texts::CHECK_FAILED, error);
  return exists;
}

Result<bool> entry_enabled() {
  auto present = entry_exists();
  if (!present || !*present)
    return present;
  auto file = entry_file(texts::CHECK_FAILED);
  if (!file)
    return file.failure();
  auto text = platform::read_whole_file(*file);
  if (!text) {
    // Removed since it was seen: as good as never there.
    auto still_present = entry_exists();
    if (still_present && !*still_present)
      return false;
    return with_reason(texts::CHECK_FAILED, text.error());
  }
  return starts_at_sign_in(*text);
}

Result<bool> former_task_exists() {
  return false;
}

Result<bool> is_enabled() {
  auto enabled = entry_enabled();
  if (!enabled || *enabled)
    return enabled;
  return former_task_exists();
}

Status set_enabled(bool on) {
  return set_enabled(on, executable_path);
}

// The former task would go here too whenever the setting changes; on Linux there is none.
Status set_enabled(bool on, const ExecutableLookup& executable) {
  return on ? write_entry(executable) : remove_entry();
}

}  // namespace plomix::autostart
