#include "platform/printers.hpp"

#include <cups/cups.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/linux/cups_failure.hpp"
#include "platform/shared_library.hpp"

// libcups (with the Avahi, GnuTLS, D-Bus and Kerberos libraries it brings) is loaded when the
// print server is first needed, not when the program starts.

namespace plomix::platform {
namespace {

// How long connecting to the print server may take.
constexpr int kConnectTimeoutMs = 30'000;
// A document goes to the server in pieces of this size.
constexpr std::size_t kWriteChunkBytes = std::size_t{64} * 1024;
constexpr const char* kNoSuchPrinter = "cannot find the printer: no printer has this name";

// The functions of libcups that are called here, with the types of libcups's own header.
struct Cups {
  decltype(&::httpClose) http_close = nullptr;
  decltype(&::cupsFreeDests) free_dests = nullptr;
  decltype(&::cupsFreeDestInfo) free_dest_info = nullptr;
  decltype(&::cupsLastErrorString) last_error_string = nullptr;
  decltype(&::ippErrorString) ipp_error_string = nullptr;
  decltype(&::cupsLastError) last_error = nullptr;
  decltype(&::httpError) http_error = nullptr;
  decltype(&::httpConnect2) http_connect2 = nullptr;
  decltype(&::cupsServer) server = nullptr;
  decltype(&::ippPort) ipp_port = nullptr;
  decltype(&::cupsEncryption) encryption = nullptr;
  decltype(&::cupsGetNamedDest) get_named_dest = nullptr;
  decltype(&::cupsWriteRequestData) write_request_data = nullptr;
  decltype(&::cupsCancelDestJob) cancel_dest_job = nullptr;
  decltype(&::cupsCopyDestInfo) copy_dest_info = nullptr;
  decltype(&::cupsCreateDestJob) create_dest_job = nullptr;
  decltype(&::cupsStartDestDocument) start_dest_document = nullptr;
  decltype(&::cupsFinishDestDocument) finish_dest_document = nullptr;
  decltype(&::cupsGetDests2) get_dests2 = nullptr;
};

// The ABI of the header this is compiled against.
constexpr const char* kCupsLibrary = "libcups.so.2";

Status bind_cups(const SharedLibrary& library, Cups& c) {
  return SharedLibrary::all_of(
      {library.bind(c.http_close, "httpClose"), library.bind(c.free_dests, "cupsFreeDests"),
       library.bind(c.free_dest_info, "cupsFreeDestInfo"),
       library.bind(c.last_error_string, "cupsLastErrorString"),
       library.bind(c.ipp_error_string, "ippErrorString"),
       library.bind(c.last_error, "cupsLastError"), library.bind(c.http_error, "httpError"),
       library.bind(c.http_connect2, "httpConnect2"), library.bind(c.server, "cupsServer"),
       library.bind(c.ipp_port, "ippPort"), library.bind(c.encryption, "cupsEncryption"),
       library.bind(c.get_named_dest, "cupsGetNamedDest"),
       library.bind(c.write_request_data, "cupsWriteRequestData"),
       library.bind(c.cancel_dest_job, "cupsCancelDestJob"),
       library.bind(c.copy_dest_info, "cupsCopyDestInfo"),
       library.bind(c.create_dest_job, "cupsCreateDestJob"),
       library.bind(c.start_dest_document, "cupsStartDestDocument"),
       library.bind(c.finish_dest_document, "cupsFinishDestDocument"),
       library.bind(c.get_dests2, "cupsGetDests2")});
}

// libcups, loaded once for the process by the first call that needs the print server.
const Result<Cups>& loaded_cups() {
  return load_once<Cups, bind_cups>(kCupsLibrary);
}

// Only called once loaded_cups() has succeeded: every handle comes from a connection, and a
// connection is only made after that.
const Cups& cups() {
  return *loaded_cups();
}

struct HttpCloser {
  void operator()(http_t* http) const { cups().http_close(http); }
};
using Connection = std::unique_ptr<http_t, HttpCloser>;

struct DestinationFreer {
  void operator()(cups_dest_t* dest) const { cups().free_dests(1, dest); }
};
using Destination = std::unique_ptr<cups_dest_t, DestinationFreer>;

// The array of cupsGetDests2 is freed together with its length.
struct DestinationListFreer {
  int count = 0;
  void operator()(cups_dest_t* dests) const { cups().free_dests(count, dests); }
};
using DestinationList = std::unique_ptr<cups_dest_t, DestinationListFreer>;

struct DestinationInfoFreer {
  void operator()(cups_dinfo_t* info) const { cups().free_dest_info(info); }
};
using DestinationInfo = std::unique_ptr<cups_dinfo_t, DestinationInfoFreer>;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using InputFile = std::unique_ptr<std::FILE, FileCloser>;

std::string_view recorded_cups_text() {
  const char* text = cups().last_error_string();
  return text != nullptr ? std::string_view(text) : std::string_view();
}

// The text libcups keeps for the last failed request of this thread, else the name of its status.
std::string last_cups_error() {
  return cups_failure_text(recorded_cups_text(), 0, cups().ipp_error_string(cups().last_error()));
}

bool is_failure(ipp_status_t status) {
  return status > IPP_STATUS_OK_EVENTS_COMPLETE;
}

// Why a transfer on `http` failed: libcups's text when it recorded a failure, else the
// connection's own error.
std::string transfer_error(http_t* http) {
  std::string_view recorded = is_failure(cups().last_error()) ? recorded_cups_text() : "";
  return cups_failure_text(recorded, cups().http_error(http),
                           "the print server broke off the transfer");
}

const char* mime_type(DocumentFormat format) {
  return format == DocumentFormat::Raw ? CUPS_FORMAT_RAW : CUPS_FORMAT_PDF;
}

// Connects to the print server of the user's settings (CUPS_SERVER, client.conf, else the local
// scheduler). Blocking.
Result<Connection> connect_blocking() {
  if (const Result<Cups>& loaded = loaded_cups(); !loaded)
    return fail("cannot connect to the print server: " + loaded.error());
  Connection http(cups().http_connect2(cups().server(), cups().ipp_port(), nullptr, AF_UNSPEC,
                                       cups().encryption(), 1, kConnectTimeoutMs, nullptr));
  if (!http)
    return fail(std::string("cannot connect to the print server ") + cups().server() + ": " +
                last_cups_error());
  return http;
}

std::string full_name(const cups_dest_t& dest) {
  std::string name = dest.name;
  if (dest.instance != nullptr) {
    name += '/';
    name += dest.instance;
  }
  return name;
}

// Looks a printer up by its full name, "queue" or "queue/instance" (queue names never hold a
// slash), as libcups does: without regard to letter case, and any instance of a queue names that
// queue. Blocking.
Result<Destination> find_destination_blocking(http_t* http, const std::string& printer) {
  const auto slash = printer.find('/');
  const std::string queue = printer.substr(0, slash);
  std::optional<std::string> instance;
  if (slash != std::string::npos)
    instance = printer.substr(slash + 1);
  // An empty part names nothing (libcups would read an empty instance as none).
  if (queue.empty() || (instance && instance->empty()))
    return fail(kNoSuchPrinter);
  Destination dest(
      cups().get_named_dest(http, queue.c_str(), instance ? instance->c_str() : nullptr));
  if (!dest)
    return fail("cannot find the printer: " + last_cups_error());
  return dest;
}

// Writes the whole buffer as the body of the open Send-Document request. Blocking.
Status write_data_blocking(http_t* http, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const auto piece = data.first(std::min(data.size(), kWriteChunkBytes));
    if (cups().write_request_data(http, reinterpret_cast<const char*>(piece.data()),
                                  piece.size()) != HTTP_STATUS_CONTINUE)
      return fail("cannot send the document: " + transfer_error(http));
    data = data.subspan(piece.size());
  }
  return {};
}

// Writes the rest of the file as the body of the open Send-Document request. Blocking.
Status write_file_blocking(http_t* http, std::FILE* file) {
  std::vector<std::uint8_t> buffer(kWriteChunkBytes);
  for (;;) {
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file);
    if (got > 0) {
      if (auto sent = write_data_blocking(http, std::span(buffer).first(got)); !sent)
        return sent;
    }
    if (got < buffer.size()) {
      if (std::ferror(file) != 0)
        return fail("cannot read the print file: " + std::generic_category().message(errno));
      return {};
    }
  }
}

// Withdraws a job whose document did not arrive whole, so that nothing half-sent waits on the
// printer. The connection of the failed request cannot be trusted, so a fresh one is used.
// Blocking; a failure here changes nothing for the caller.
void cancel_job_blocking(const std::string& printer, int job_id) {
  auto http = connect_blocking();
  if (!http)
    return;
  auto dest = find_destination_blocking(http->get(), printer);
  if (!dest)
    return;
  cups().cancel_dest_job(http->get(), dest->get(), job_id);
}

// One job: Create-Job with the printer's (or instance's) options, then one Send-Document whose
// body `write_body` writes. Blocking.
template <class WriteBody>
Status send_job_blocking(const std::string& printer, DocumentFormat format, std::string_view title,
                         WriteBody&& write_body) {
  auto http = connect_blocking();
  if (!http)
    return http.failure();
  auto dest = find_destination_blocking(http->get(), printer);
  if (!dest)
    return dest.failure();
  DestinationInfo info(cups().copy_dest_info(http->get(), dest->get()));
  if (!info)
    return fail("cannot read the printer's settings: " + last_cups_error());

  const std::string title_text(title);
  int job_id = 0;
  if (is_failure(cups().create_dest_job(http->get(), dest->get(), info.get(), &job_id,
                                        title_text.c_str(), (*dest)->num_options,
                                        (*dest)->options)) ||
      job_id <= 0)
    return fail("cannot create the print job: " + last_cups_error());

  Status outcome;
  if (cups().start_dest_document(http->get(), dest->get(), info.get(), job_id, title_text.c_str(),
                                 mime_type(format), 0, nullptr, 1) != HTTP_STATUS_CONTINUE) {
    outcome = fail("cannot send the document: " + transfer_error(http->get()));
  } else if (Status written = write_body(http->get()); !written) {
    outcome = std::move(written);
  } else if (is_failure(cups().finish_dest_document(http->get(), dest->get(), info.get()))) {
    outcome = fail("the print server refused the document: " + last_cups_error());
  }
  if (!outcome) {
    // Dropping the connection ends the unfinished request before the job is withdrawn.
    info.reset();
    dest->reset();
    http->reset();
    cancel_job_blocking(printer, job_id);
  }
  return outcome;
}

}  // namespace

Result<std::vector<std::string>> list_printers_blocking() {
  auto http = connect_blocking();
  if (!http)
    return http.failure();
  cups_dest_t* first = nullptr;
  const int count = cups().get_dests2(http->get(), &first);
  const DestinationList dests(first, DestinationListFreer{count});
  // A server without printers answers "not found"; that is an empty list, not a failure.
  if (count <= 0) {
    const ipp_status_t status = cups().last_error();
    if (is_failure(status) && status != IPP_STATUS_ERROR_NOT_FOUND)
      return fail(last_cups_error());
    return std::vector<std::string>{};
  }
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(count));
  for (const cups_dest_t& dest : std::span(dests.get(), static_cast<std::size_t>(count)))
    names.push_back(full_name(dest));
  return names;
}

bool printer_exists_blocking(const std::string& printer) {
  auto http = connect_blocking();
  return http && find_destination_blocking(http->get(), printer).ok();
}

Status print_data_blocking(const std::string& printer, std::span<const std::uint8_t> data,
                           DocumentFormat format, std::string_view title) {
  return send_job_blocking(printer, format, title,
                           [data](http_t* http) { return write_data_blocking(http, data); });
}

Status print_file_blocking(const std::string& printer, const std::filesystem::path& path,
                           DocumentFormat format, std::string_view title) {
  // Opened before the job is created, so that a file that cannot be read makes no job.
  const InputFile file(std::fopen(path.c_str(), "rb"));
  if (!file)
    return fail("cannot read the print file: " + std::generic_category().message(errno));
  return send_job_blocking(printer, format, title,
                           [&file](http_t* http) { return write_file_blocking(http, file.get()); });
}

}  // namespace plomix::platform
