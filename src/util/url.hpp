#pragma once

// URLs as browsers read them (the WHATWG URL Standard): the addresses of the service in the
// configuration, and the Origin header of the local API's requests. Every scheme is parsed; the
// special ones (http, https, ws, wss, ftp, file) get their host checked and normalised, their
// default port dropped and their path resolved; international domain names become their ASCII form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace plomix::url {

// A parsed absolute URL. The fields hold the serialised parts, so comparing two fields compares
// what a browser would show.
struct Url {
  std::string scheme;    // lower case, without ':'
  std::string username;  // percent-encoded, empty when absent
  std::string password;  // percent-encoded, empty when absent
  // "example.com", "1.2.3.4", "[::1]", "" (the empty host of file: and of some other schemes);
  // nullopt when the URL has no host at all (mailto:x, a:/b).
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;    // nullopt when absent or equal to the scheme's default
  std::string path;                     // "/a/b", or the opaque path ("x@y" of mailto:x@y)
  bool opaque_path = false;             // a URL that cannot be a base, such as mailto:x or data:,x
  std::optional<std::string> query;     // without '?'; present (perhaps empty) when '?' was given
  std::optional<std::string> fragment;  // without '#'; present (perhaps empty) when '#' was given

  [[nodiscard]] std::string href() const;
  // The ASCII serialisation of the origin: "https://host[:port]" for http, https, ws, wss and ftp,
  // the origin of the inner URL for blob: of http(s), "null" for everything else.
  [[nodiscard]] std::string origin() const;
  [[nodiscard]] std::optional<std::uint16_t> port_or_known_default() const;
  [[nodiscard]] bool is_special() const;
  // `input` read against this URL as its base, as a link on a page at this URL is followed.
  [[nodiscard]] Result<Url> join(std::string_view input) const;

  // The parts as the URL interface of browsers shows them.
  [[nodiscard]] std::string protocol() const;       // "https:"
  [[nodiscard]] std::string host_and_port() const;  // "host:8443", "" without a host
  [[nodiscard]] std::string hostname() const;       // "host", "" without a host
  [[nodiscard]] std::string port_text() const;      // "8443", "" without a port
  [[nodiscard]] std::string pathname() const;
  [[nodiscard]] std::string search() const;  // "?q", "" when the query is absent or empty
  [[nodiscard]] std::string hash() const;    // "#f", "" when the fragment is absent or empty

  bool operator==(const Url&) const = default;
};

// An absolute URL. Failures: "relative URL without a base", "empty host", "invalid port number",
// "invalid international domain name", "invalid IPv4 address", "invalid IPv6 address",
// "invalid domain character".
[[nodiscard]] Result<Url> parse(std::string_view input);
// `input` read against `base`; an absolute input ignores the base. Adds the failure
// "relative URL with a cannot-be-a-base base" (a relative input against mailto:x).
[[nodiscard]] Result<Url> parse(std::string_view input, const Url& base);

// 80 for http and ws, 443 for https and wss, 21 for ftp; nullopt for every other scheme.
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace plomix::url
