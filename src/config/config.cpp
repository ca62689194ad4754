/*
 * Finds, reads, upgrades, checks and writes the tray's JSON configuration file, and maps each
 * configuration struct to and from JSON. load_from writes the defaults on a first start; otherwise
 * it parses the file, moves the older marking and documents organisation lists into the top-level
 * list, and validates the result. save and save_to validate before writing, and every write
 * replaces the file whole. The writers leave out the older members, so a saved file carries only
 * the newer layout.
 */
#include "config/config.hpp"

#include <cstdlib>
#include <memory>
#include <string_view>
#include <system_error>

#include "platform/atomic_file.hpp"
#include "platform/dirs.hpp"
#include "platform/file_ops.hpp"
#include "util/json.hpp"

namespace plomix {
namespace config {

const std::string_view SERVICE_DOMAIN = PLOMIX_SERVICE_DOMAIN;

// Built once on the first call; the returned reference stays valid for the rest of the program.
const std::string& default_service_origin() {
  static const std::string origin = "https://" + std::string(SERVICE_DOMAIN);
  return origin;
}

Result<std::filesystem::path> path() {
  // The environment variable takes precedence over the roaming folder and is used as given, with
  // no check of its form.
  if (const char* overridden = std::getenv("PLOMIX_TRAY_CONFIG_PATH"); overridden != nullptr) {
    return std::filesystem::path(overridden);
  }
  auto roaming = platform::roaming_app_data_dir();
  if (!roaming)
    return fail("cannot locate user config directory");
  return *roaming / "Plomix.tray" / "config.json";
}

// State files sit in the same folder as the configuration file, so an overridden configuration
// path moves them too.
Result<std::filesystem::path> state_file_path(std::string_view name) {
  auto config_file = path();
  if (!config_file)
    return config_file.failure();
  // A configuration path without a folder part names a file of the current folder; its state
  // files lie beside it there.
  return platform::folder_of(*config_file) / name;
}

}  // namespace config

namespace {

// What std::filesystem reports, in the form the rest of the program uses for system errors.
std::string os_error(const std::error_code& error) {
  return util::os_error_text(error.value());
}

// The first entry with `id`, or nothing.
MarkingOrganization* find_organization(std::vector<MarkingOrganization>& list, std::uint64_t id) {
  for (auto& entry : list) {
    if (entry.id == id)
      return &entry;
  }
  return nullptr;
}

// Replaces `file` as a whole with `text`, making its folder first when it is missing.
Status replace_config_file(const std::filesystem::path& file, std::string_view text,
                           platform::ReplaceStep* failed_step) {
  // A bare file name has no parent, so no folder is made and the file is written in the current
  // folder.
  if (file.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    if (error)
      return fail(os_error(error));
  }
  // The replacement is not flushed to disk, so it is whole when it lands but may not survive a
  // power loss.
  return platform::replace_file_atomically(file, text, /*flush_to_disk=*/false, failed_step);
}

// First-start file: written whole or not at all, so that a start that fails or is killed while
// writing it leaves no file that would stop every later start. The error is the system's own.
Status write_default_file(const std::filesystem::path& file, const Config& defaults) {
  auto step = platform::ReplaceStep::CreateTemp;
  return replace_config_file(file, defaults.to_file_text(), &step);
}

}  // namespace

// id and certificate_thumbprint are required; the refresh flags may be missing from the file.
void read_json(json::Reader& reader, MarkingOrganization& out) {
  reader.read_struct(
      "MarkingOrganization",
      {json::required("id", out.id),
       json::required("certificate_thumbprint", out.certificate_thumbprint),
       json::field("refresh_crpt", out.refresh_crpt), json::field("refresh_suz", out.refresh_suz)});
}

void read_json(json::Reader& reader, MarkingConfig& out) {
  reader.read_struct("MarkingConfig",
                     {json::field("enabled", out.enabled), json::field("api_base", out.api_base),
                      json::field("interval_hours", out.interval_hours),
                      json::field("organizations", out.organizations)});
}

void read_json(json::Reader& reader, DocumentConfig& out) {
  reader.read_struct("DocumentConfig",
                     {json::field("enabled", out.enabled), json::field("api_base", out.api_base),
                      json::field("interval_seconds", out.interval_seconds),
                      json::field("organizations", out.organizations)});
}

void read_json(json::Reader& reader, RemotePrintConfig& out) {
  reader.read_struct(
      "RemotePrintConfig",
      {json::field("enabled", out.enabled), json::field("gateway_id", out.gateway_id),
       json::field("client_id", out.client_id), json::field("user_id", out.user_id),
       json::field("organization_id", out.organization_id), json::field("name", out.name),
       json::field("printers", out.printers)});
}

// Every top-level key is optional, so an empty object reads as the defaults.
void read_json(json::Reader& reader, Config& out) {
  reader.read_struct(
      "Config",
      {json::field("auth_base", out.auth_base), json::field("local_port", out.local_port),
       json::field("organizations", out.organizations), json::field("marking", out.marking),
       json::field("documents", out.documents), json::field("remote_print", out.remote_print)});
}

void write_json(json::Writer& writer, const MarkingOrganization& value) {
  writer.begin_object();
  writer.member("id", value.id);
  writer.member("certificate_thumbprint", value.certificate_thumbprint);
  writer.member("refresh_crpt", value.refresh_crpt);
  writer.member("refresh_suz", value.refresh_suz);
  writer.end_object();
}

// The older-layout members (`enabled`, `organizations`) are never written.
void write_json(json::Writer& writer, const MarkingConfig& value) {
  writer.begin_object();
  writer.member("api_base", value.api_base);
  writer.member("interval_hours", value.interval_hours);
  writer.end_object();
}

void write_json(json::Writer& writer, const DocumentConfig& value) {
  writer.begin_object();
  writer.member("enabled", value.enabled);
  writer.member("api_base", value.api_base);
  writer.member("interval_seconds", value.interval_seconds);
  writer.end_object();
}

void write_json(json::Writer& writer, const RemotePrintConfig& value) {
  writer.begin_object();
  writer.member("enabled", value.enabled);
  writer.member("gateway_id", value.gateway_id);
  writer.member("client_id", value.client_id);
  writer.member("user_id", value.user_id);
  writer.member("organization_id", value.organization_id);
  writer.member("name", value.name);
  writer.member("printers", value.printers);
  writer.end_object();
}

// The member order here is the order the keys appear in the file.
void write_json(json::Writer& writer, const Config& value) {
  writer.begin_object();
  writer.member("auth_base", value.auth_base);
  writer.member("local_port", value.local_port);
  writer.member("organizations", value.organizations);
  writer.member("marking", value.marking);
  writer.member("documents", value.documents);
  writer.member("remote_print", value.remote_print);
  writer.end_object();
}

// Written in the pretty style, as every save and the first-start file use it.
std::string Config::to_file_text() const {
  return json::to_string(*this, json::Style::Pretty);
}

Result<Config> Config::parse(std::string_view text) {
  return json::parse<Config>(text);
}

// True when any organisation has either refresh flag set; an empty list gives false.
bool Config::refresh_enabled() const {
  for (const auto& organization : organizations) {
    if (organization.refresh_crpt || organization.refresh_suz)
      return true;
  }
  return false;
}

// Runs only when the top-level list is empty, so a file already in the newer layout keeps its
// list. Each marking entry takes refresh_crpt from marking.enabled, and refresh_suz only when both
// are set.
void Config::migrate_older_layout() {
  if (organizations.empty()) {
    for (const auto& older : marking.organizations) {
      MarkingOrganization entry = older;
      entry.refresh_crpt = marking.enabled;
      entry.refresh_suz = marking.enabled && older.refresh_suz;
      organizations.push_back(std::move(entry));
    }
    // A documents entry with a known id only supplies the thumbprint, when the marking one is
    // empty or marking was off. For example, with marking off, marking id 5 thumbprint A and
    // documents id 5 thumbprint B give id 5 with B; documents id 7 is appended as it is.
    for (const auto& older : documents.organizations) {
      if (MarkingOrganization* existing = find_organization(organizations, older.id)) {
        if (existing->certificate_thumbprint.empty() || !marking.enabled) {
          existing->certificate_thumbprint = older.certificate_thumbprint;
        }
      } else {
        organizations.push_back(older);
      }
    }
  }
  // The older members are cleared even when no merge ran, so their data is dropped and a second
  // call changes nothing.
  marking.enabled = false;
  marking.organizations.clear();
  documents.organizations.clear();
}

Result<Config> Config::load() {
  auto file = config::path();
  if (!file)
    return file.failure();
  return load_from(*file);
}

Result<Config> Config::load_from(const std::filesystem::path& file) {
  std::error_code error;
  auto status = std::filesystem::status(file, error);
  // A status that cannot be read counts as a missing file, so the defaults are written over that
  // path. The defaults are returned without validate, and a failed write is returned as the load's
  // failure.
  if (error || status.type() == std::filesystem::file_type::not_found) {
    // Missing (or not inspectable): the first start writes the defaults and uses them as they are.
    Config defaults;
    if (auto written = write_default_file(file, defaults); !written)
      return written.failure();
    return defaults;
  }

  auto bytes = platform::read_whole_file(file);
  if (!bytes)
    return bytes.failure();
  auto parsed = parse(*bytes);
  if (!parsed)
    return parsed.failure();

  // Migration runs before validation, so the checks see the merged top-level list rather than the
  // older lists.
  Config loaded = std::move(parsed).value();
  loaded.migrate_older_layout();
  if (auto valid = loaded.validate(); !valid)
    return valid.failure();
  return loaded;
}

Status Config::save() const {
  // Validated here before the path lookup, and again in save_to.
  if (auto valid = validate(); !valid)
    return valid;
  auto file = config::path();
  if (!file)
    return file.failure();
  return save_to(*file);
}

Status Config::save_to(const std::filesystem::path& file) const {
  if (auto valid = validate(); !valid)
    return valid;
  // A path with no file name, or one that is only a root, is refused before any folder is made.
  if (!file.has_filename() || file == file.root_path())
    return fail("missing config directory");
  // No failed-step pointer is passed, unlike the first-start write.
  return replace_config_file(file, to_file_text(), nullptr);
}

}  // namespace plomix
