#pragma once

// The whole configuration of the program, stored as "config.json". Read once at start-up, then
// shared through the configuration watch channel; only the settings window saves it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace plomix {

namespace json {
class Reader;
class Writer;
}  // namespace json

namespace config {

// The service's own domain (a build setting, lower case). Service addresses are accepted only on
// this host or its subdomains.
extern const std::string_view SERVICE_DOMAIN;

// The service's HTTPS origin: "https://" + SERVICE_DOMAIN, no port, no path.
[[nodiscard]] const std::string& default_service_origin();

// The full path of "config.json": $PLOMIX_TRAY_CONFIG_PATH unchanged when set, else the roaming
// application-data folder + "Plomix.tray/config.json". Every other state file lives beside it.
[[nodiscard]] Result<std::filesystem::path> path();

// The path of the state file `name` in the folder of "config.json".
[[nodiscard]] Result<std::filesystem::path> state_file_path(std::string_view name);

// A UUID text: 36 bytes, "-" at positions 8, 13, 18 and 23, hexadecimal digits of either case
// everywhere else.
[[nodiscard]] bool is_uuid_text(std::string_view text);

// Checks that `address` is an HTTPS address of the service with exactly `expected_path`.
[[nodiscard]] Status validate_api_base(std::string_view address, std::string_view expected_path);

// True when `text` is a certificate thumbprint as written: exactly 40 ASCII hexadecimal digits
// (either case) and nothing else, not even white space.
[[nodiscard]] bool is_hex_thumbprint(std::string_view text);

}  // namespace config

struct MarkingOrganization {
  std::uint64_t id = 0;
  std::string certificate_thumbprint;
  bool refresh_crpt = false;
  bool refresh_suz = false;

  bool operator==(const MarkingOrganization&) const = default;
};

struct MarkingConfig {
  bool enabled = false;  // older layout only: read for the migration, never written
  std::string api_base = config::default_service_origin() + "/api/client/";
  std::uint64_t interval_hours = 8;
  std::vector<MarkingOrganization> organizations;  // older layout only

  bool operator==(const MarkingConfig&) const = default;
};

struct DocumentConfig {
  bool enabled = false;
  std::string api_base = config::default_service_origin() + "/api/";
  std::uint64_t interval_seconds = 10;
  std::vector<MarkingOrganization> organizations;  // older layout only

  bool operator==(const DocumentConfig&) const = default;
};

struct RemotePrintConfig {
  bool enabled = false;
  std::optional<std::string> gateway_id;
  std::uint64_t client_id = 0;
  std::uint64_t user_id = 0;
  std::uint64_t organization_id = 0;
  std::string name;
  std::vector<std::string> printers;

  // The choices a user makes before registering this computer as a print gateway.
  [[nodiscard]] Status validate_choices() const;

  bool operator==(const RemotePrintConfig&) const = default;
};

struct Config {
  std::string auth_base = config::default_service_origin() + "/auth/jwt/";
  std::uint16_t local_port = 17777;
  std::vector<MarkingOrganization> organizations;
  MarkingConfig marking;
  DocumentConfig documents;
  RemotePrintConfig remote_print;

  // The defaults of every field (the same as a default-constructed Config).
  [[nodiscard]] static Config defaults() { return Config{}; }

  // Reads config.json (writing the defaults when it is missing), migrates the older layout and
  // validates the result.
  [[nodiscard]] static Result<Config> load();
  [[nodiscard]] static Result<Config> load_from(const std::filesystem::path& file);

  // Validates, then replaces config.json atomically.
  [[nodiscard]] Status save() const;
  [[nodiscard]] Status save_to(const std::filesystem::path& file) const;

  // The first rule this configuration breaks, if any.
  [[nodiscard]] Status validate() const;

  // True when some organisation has a token refresh flag set.
  [[nodiscard]] bool refresh_enabled() const;

  // The file's exact text (pretty JSON, without the older-layout keys).
  [[nodiscard]] std::string to_file_text() const;
  // Parses the file's text by the reader rules (no migration, no validation).
  [[nodiscard]] static Result<Config> parse(std::string_view text);
  // Moves the older layout's organisations into `organizations` and clears the older fields.
  void migrate_older_layout();

  bool operator==(const Config&) const = default;
};

void read_json(json::Reader& reader, MarkingOrganization& out);
void read_json(json::Reader& reader, MarkingConfig& out);
void read_json(json::Reader& reader, DocumentConfig& out);
void read_json(json::Reader& reader, RemotePrintConfig& out);
void read_json(json::Reader& reader, Config& out);
void write_json(json::Writer& writer, const MarkingOrganization& value);
void write_json(json::Writer& writer, const MarkingConfig& value);
void write_json(json::Writer& writer, const DocumentConfig& value);
void write_json(json::Writer& writer, const RemotePrintConfig& value);
void write_json(json::Writer& writer, const Config& value);

}  // namespace plomix
