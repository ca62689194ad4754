/*
 * Checks a printer name, confirms that a printer of exactly that name is installed, then sends the
 * data either as raw jobs or, for a PDF, through a temporary file that is written once and printed
 * once per copy. print() rejects unusable names, reads the printer list and hands over to
 * print_raw or print_pdf, each of which looks for the printer again just before making jobs. Every
 * failure comes back as one text: a fixed prefix followed by the detail the lower layer gave.
 * Temporary files follow one fixed name pattern, so remove_stale_print_files can tell leftovers of
 * a killed run apart by their name alone.
 */
#include "printing/printing.hpp"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/file_ops.hpp"
#include "platform/printers.hpp"
#include "util/random.hpp"
#include "util/utf.hpp"

namespace plomix::printing {
namespace {

constexpr std::string_view kInvalidPrinterName = "invalid printer name";
constexpr std::string_view kEnumerationFailed = "printer enumeration failed: ";
constexpr std::string_view kNotInstalled = "printer is not installed";
constexpr std::string_view kRawPrintFailed = "raw print failed: ";
constexpr std::string_view kCannotCreateFile = "cannot create print file: ";
constexpr std::string_view kCannotWriteFile = "cannot write print file: ";
constexpr std::string_view kPdfPrintFailed = "PDF print failed (PDFium): ";

constexpr std::string_view kJobTitle = "Plomix.tray";
constexpr std::string_view kTempFilePrefix = "plomix-tray-";
constexpr std::size_t kTempFileRandomChars = 6;
constexpr std::string_view kTempFileSuffix = ".pdf";

bool is_print_file_name(std::string_view name) {
  // The length must be exactly prefix plus six plus suffix: "plomix-tray-" has 12 characters and
  // ".pdf" has 4, so 22 in all. Only then are the six middle characters checked to be ASCII
  // letters or digits.
  if (name.size() != kTempFilePrefix.size() + kTempFileRandomChars + kTempFileSuffix.size() ||
      !name.starts_with(kTempFilePrefix) || !name.ends_with(kTempFileSuffix))
    return false;
  name.remove_prefix(kTempFilePrefix.size());
  name.remove_suffix(kTempFileSuffix.size());
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// For example, kRawPrintFailed with the detail "timeout" gives "raw print failed: timeout".
Failure fail_with(std::string_view text, std::string_view detail) {
  std::string message(text);
  message += detail;
  return fail(std::move(message));
}

// A name that starts with "-" or holds a control character (C0, DEL or C1) could be read as an
// option or break a line; it never reaches the print system.
bool is_acceptable_name(std::string_view name) {
  return !name.starts_with('-') && !util::has_control_character(name);
}

bool is_listed(const std::vector<std::string>& names, const std::string& printer) {
  return std::find(names.begin(), names.end(), printer) != names.end();
}

// Removes the temporary print file when the print ends, however it ends.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::filesystem::path path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::filesystem::path path_;
};

Status print_raw(const std::string& printer, std::span<const std::uint8_t> data,
                 std::uint16_t copies) {
  if (!platform::printer_exists_blocking(printer))
    return fail(std::string(kNotInstalled));
  // Each copy is its own job. With copies 0 no job is made, and the call succeeds once the printer
  // has been found.
  for (std::uint16_t copy = 0; copy < copies; ++copy) {
    auto sent =
        platform::print_data_blocking(printer, data, platform::DocumentFormat::Raw, kJobTitle);
    if (!sent)
      return fail_with(kRawPrintFailed, sent.error());
  }
  return {};
}

Status print_pdf(const std::string& printer, std::span<const std::uint8_t> data,
                 std::uint16_t copies) {
  // The printer is looked for again: it may have gone since the first look.
  auto listed = platform::list_printers_blocking();
  if (!listed)
    return fail_with(kEnumerationFailed, listed.error());
  if (!is_listed(*listed, printer))
    return fail(std::string(kNotInstalled));

  std::error_code error;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  // A missing temporary folder is reported as a file that cannot be created, with the system's
  // message as the detail.
  if (error)
    return fail_with(kCannotCreateFile, error.message());
  std::string name(kTempFilePrefix);
  name += util::random_alnum(kTempFileRandomChars);
  name += kTempFileSuffix;
  const std::filesystem::path path = folder / name;

  // The remover is set up only after creation succeeds, so a failed creation never deletes a file
  // of that name that this call did not make.
  auto file = platform::create_exclusive(path, nullptr, platform::FileAccess::OwnerOnly);
  if (!file)
    return fail_with(kCannotCreateFile, file.error());
  const RemoveOnExit remove_file(path);
  std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  if (auto written = file->write_all(bytes); !written)
    return fail_with(kCannotWriteFile, written.error());
  // The file is closed and checked before any job is made, so an error that shows up only on close
  // stops the print before anything reaches the printer.
  if (auto closed = file->close(); !closed)
    return fail_with(kCannotWriteFile, closed.error());

  // Every copy prints the same file. An early return leaves the earlier jobs sent, and remove_file
  // deletes the file on every return path.
  for (std::uint16_t copy = 0; copy < copies; ++copy) {
    auto sent =
        platform::print_file_blocking(printer, path, platform::DocumentFormat::Pdf, kJobTitle);
    if (!sent)
      return fail_with(kPdfPrintFailed, sent.error());
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> list_printers() {
  auto names = platform::list_printers_blocking();
  if (!names)
    return fail_with(kEnumerationFailed, names.error());
  return names;
}

Status print(const std::string& printer, bool raw, std::span<const std::uint8_t> data,
             std::uint16_t copies) {
  if (!is_acceptable_name(printer))
    return fail(std::string(kInvalidPrinterName));
  auto listed = list_printers();
  // list_printers has already put the enumeration prefix on the failure text, so it is passed on
  // unchanged.
  if (!listed)
    return listed.failure();
  // Exact bytes: the print system itself would also take a name in other letter case.
  if (!is_listed(*listed, printer))
    return fail(std::string(kNotInstalled));
  return raw ? print_raw(printer, data, copies) : print_pdf(printer, data, copies);
}

void remove_stale_print_files(std::chrono::seconds age) {
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  // When the temporary folder cannot be found, nothing is removed and no error is reported.
  if (!error)
    platform::remove_stale_files(folder, is_print_file_name, age);
}

}  // namespace plomix::printing
