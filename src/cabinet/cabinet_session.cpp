/*
 * Checks the cabinet address the service returns and builds authorised requests under it.
 * cabinet_root accepts only an https address on the authorisation origin whose path is "/" or a
 * single "sbNN" segment, and it always gives that path a trailing slash. CabinetSession joins
 * operation paths onto that base under "api/" and checks the joined URL again after parsing.
 * detail::authorised_request attaches the token header only when the target is on the service
 * origin. route_api_base maps an API base the service reports onto the same path under the cabinet
 * base.
 */
#include "cabinet/cabinet_session.hpp"

#include <algorithm>

#include "server_http/authorization.hpp"

namespace plomix::cabinet {

namespace {

constexpr std::string_view kBadCabinet = "Plomix вернул недопустимый адрес сервера кабинета";
constexpr std::string_view kBadOperationPath = "Недопустимый путь операции Plomix";
constexpr std::string_view kBadOperationUrl = "Неверный адрес операции Plomix";
constexpr std::string_view kBadApiBase = "Неверный адрес API Plomix";
constexpr std::string_view kApiBaseElsewhere =
    "Адрес API должен совпадать с адресом авторизации Plomix";
constexpr std::string_view kBadCabinetApi = "Неверный адрес API кабинета Plomix";
constexpr std::string_view kNoOwner = "Plomix не вернул владельца кабинета";

// True when some piece of `text` between "/" characters is exactly "." or "..".
bool has_dot_segment(std::string_view text) {
  // Empty pieces are allowed: "/a" and "a//b" have no dot segment, while "a/../b" and "./x" do.
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = std::min(text.find('/', begin), text.size());
    const std::string_view piece = text.substr(begin, end - begin);
    if (piece == "." || piece == "..")
      return true;
    if (end == text.size())
      return false;
    begin = end + 1;
  }
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// "sbNN" with two ASCII digits, not both "0".
bool is_cabinet_segment(std::string_view s) {
  // For example, "sb07" is accepted, while "sb00", "sb7" and "SB07" are not.
  return s.size() == 4 && s[0] == 's' && s[1] == 'b' && is_digit(s[2]) && is_digit(s[3]) &&
         !(s[2] == '0' && s[3] == '0');
}

bool has_extra_parts(const url::Url& u) {
  return !u.username.empty() || !u.password.empty() || u.query || u.fragment;
}

}  // namespace

Result<url::Url> cabinet_root(const url::Url& auth_url, std::string_view text) {
  const auto rejected = [] { return fail(std::string(kBadCabinet)); };
  // Percent escapes, backslashes and dot segments are refused in the raw text, because parsing
  // would decode or normalise them out of sight of the checks below.
  if (text.find_first_of("%\\") != std::string_view::npos || has_dot_segment(text))
    return rejected();
  auto parsed = url::parse(text);
  if (!parsed)
    return rejected();
  url::Url root = std::move(*parsed);
  // The service may name its cabinet with http; it is reached over https on the same origin. A
  // port of the scheme's own default has already disappeared in parsing.
  if (root.scheme == "http" && !root.port)
    root.scheme = "https";
  // The same origin as the authorisation address keeps the token on one server, and user info,
  // query or fragment in the root would spoil every later join.
  if (root.scheme != "https" || !server_http::on_service_origin(root, auth_url) || has_extra_parts(root))
    return rejected();
  if (root.path == "/")
    return root;
  std::string_view path = root.path;
  std::string_view s = path;
  while (!s.empty() && s.front() == '/')
    s.remove_prefix(1);
  while (!s.empty() && s.back() == '/')
    s.remove_suffix(1);
  // The path must be exactly "/sbNN" or "/sbNN/". For "//sb07", s is "sb07" but the path differs
  // from "/sb07", so it is rejected.
  const std::string slash_s = "/" + std::string(s);
  if (!is_cabinet_segment(s) || (path != slash_s && path != slash_s + "/"))
    return rejected();
  // The trailing slash makes later relative joins keep the segment: "api/x" against "/sb07/"
  // resolves to "/sb07/api/x", but against "/sb07" it would resolve to "/api/x".
  root.path = slash_s + "/";
  return root;
}

Result<url::Url> CabinetSession::endpoint(std::string_view path) const {
  // A leading slash would resolve from the origin root, and ":" "?" "#" "%" "\" or dot segments
  // could change where the join lands, so these paths are refused before joining.
  if (path.starts_with('/') || path.find_first_of("#%:?\\") != std::string_view::npos ||
      has_dot_segment(path))
    return fail(std::string(kBadOperationPath));
  // For the base path "/sb07/" and the path "orders/5", the join gives "/sb07/api/orders/5".
  auto joined = base_.join("api/" + std::string(path));
  // The operation stays under the cabinet's "api/" on its origin, whatever the URL parser drops
  // from the path (tabs and line breaks, for one).
  if (!joined || !server_http::on_service_origin(*joined, base_) ||
      !joined->path.starts_with(base_.path + "api/"))
    return fail(std::string(kBadOperationUrl));
  return std::move(*joined);
}

Result<server_http::PreparedRequest> CabinetSession::get(std::string_view path) const {
  return request("GET", path);
}

Result<server_http::PreparedRequest> CabinetSession::post(std::string_view path) const {
  return request("POST", path);
}

Result<server_http::PreparedRequest> CabinetSession::request(std::string method,
                                                             std::string_view path) const {
  auto target = endpoint(path);
  if (!target)
    return target.failure();
  auto prepared =
      detail::authorised_request(http_, std::move(method), std::move(*target), base_, token_);
  // authorised_request only declines a target off the service origin, which endpoint has already
  // ruled out.
  if (!prepared)
    return fail(std::string(kBadOperationUrl));
  return std::move(*prepared);
}

Result<std::string> CabinetSession::route_api_base(std::string_view api_base,
                                                   std::string_view expected_path) const {
  auto parsed = url::parse(api_base);
  if (!parsed)
    return fail(std::string(kBadApiBase));
  // The reported base must match expected_path exactly on this origin, and it is then used only to
  // choose the path under the cabinet base.
  if (!server_http::on_service_origin(*parsed, base_) || has_extra_parts(*parsed) ||
      parsed->path != expected_path)
    return fail(std::string(kApiBaseElsewhere));
  std::string_view relative = expected_path;
  while (!relative.empty() && relative.front() == '/')
    relative.remove_prefix(1);
  auto routed = base_.join(relative);
  if (!routed || !server_http::on_service_origin(*routed, base_))
    return fail(std::string(kBadCabinetApi));
  return routed->href();
}

Result<CabinetOwner> CabinetSession::identity() const {
  // A zero id counts the same as a missing owner.
  if (!owner_ || owner_->client_id == 0 || owner_->user_id == 0)
    return fail(std::string(kNoOwner));
  return *owner_;
}

namespace detail {

std::optional<server_http::PreparedRequest> authorised_request(const platform::http::Client& http,
                                                               std::string method, url::Url target,
                                                               const url::Url& service,
                                                               std::string_view token) {
  // This is the last check before the token is attached: a target on any other origin gets no
  // request at all.
  if (!server_http::on_service_origin(target, service))
    return std::nullopt;
  server_http::PreparedRequest request(http, std::move(method), std::move(target));
  request.header(server_http::AUTHORIZATION_HEADER, server_http::authorization_value(token));
  return request;
}

}  // namespace detail

}  // namespace plomix::cabinet
