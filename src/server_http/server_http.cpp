/*
 * Builds and sends requests to the service, and turns failures into short readable messages. A
 * PreparedRequest gathers the method, URL, query parameters, headers and body. A header that fails
 * the platform check is remembered and surfaces only when build() runs inside send. send executes
 * the request and maps transport failures by kind. It returns any 2xx response with its body still
 * unread, and for other statuses reads a bounded error body to add its "error_" code. Every
 * message names the endpoint as origin plus path, so queries and fragments stay out of it.
 */
#include "server_http/server_http.hpp"

#include <algorithm>

#include "util/ascii.hpp"

namespace plomix::server_http {

namespace http = platform::http;

namespace {

constexpr std::string_view kPrepareFailed = "Не удалось подготовить запрос Plomix";
constexpr std::string_view kTimedOut = "истекло время ожидания";
constexpr std::string_view kConnectFailed = "ошибка соединения или TLS";
constexpr std::string_view kTransferFailed = "ошибка передачи запроса";

// Six is the length of "error_", so the bare prefix alone is the shortest accepted code.
constexpr std::size_t kMinCodeBytes = 6;
constexpr std::size_t kMaxCodeBytes = 96;

// application/x-www-form-urlencoded, byte by byte, as browsers write query parameters.
void append_form_encoded(std::string& out, std::string_view text) {
  static const char digits[] = "0123456789ABCDEF";
  // Letters, digits and "*-._" stay as they are, a space becomes "+", and every other byte becomes
  // %XX in uppercase hex. For example, "a b/é" in UTF-8 gives "a+b%2F%C3%A9".
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
}

// Known statuses map to their standard phrase, and any other yields an empty view, which
// status_text replaces.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

// Only lowercase ASCII letters, digits and underscore may appear in an error code, so "error_Bad"
// is refused.
bool is_code_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_';
}

// The one member of an error body that matters; every other member is skipped.
struct ErrorBody {
  std::optional<std::string> error;
};
void read_json(json::Reader& r, ErrorBody& v) {
  r.read_struct("ErrorBody", {json::field("error", v.error)});
}

bool is_content_type(std::string_view name) {
  return util::equals_ignoring_ascii_case(name, "content-type");
}

std::string http_failure(const std::string& label, int status) {
  return label + ": HTTP " + status_text(status);
}

}  // namespace

PreparedRequest::PreparedRequest(http::Client client, std::string method, url::Url url)
    : client_(std::move(client)), method_(std::move(method)), url_(std::move(url)) {}

PreparedRequest& PreparedRequest::header(std::string_view name, std::string_view value) {
  auto checked = http::check_header(name, value);
  // Only the first failing header is kept. The header is appended anyway and the chain goes on,
  // and build() reports the problem.
  if (!checked && !problem_)
    problem_ = checked.error();
  headers_.push_back({std::string(name), std::string(value)});
  return *this;
}

PreparedRequest& PreparedRequest::query(std::string_view name, std::string_view value) {
  // Each call appends one pair after the existing query, joined by "&", and repeated names are not
  // merged. Example: query("q", "a b") on a URL without a query leaves "q=a+b".
  std::string query = url_.query.value_or("");
  if (!query.empty())
    query.push_back('&');
  append_form_encoded(query, name);
  query.push_back('=');
  append_form_encoded(query, value);
  url_.query = std::move(query);
  return *this;
}

PreparedRequest& PreparedRequest::body(std::string bytes, std::string_view content_type) {
  // Every earlier Content-Type, matched in any letter case, is dropped first, so calling body
  // twice leaves one. The new one still passes through header() and its check.
  headers_.erase(std::remove_if(headers_.begin(), headers_.end(),
                                [](const http::Header& h) { return is_content_type(h.name); }),
                 headers_.end());
  header("Content-Type", content_type);
  body_ = std::move(bytes);
  return *this;
}

PreparedRequest& PreparedRequest::json_body(std::string text) {
  return body(std::move(text), "application/json");
}

PreparedRequest& PreparedRequest::streaming(std::chrono::milliseconds idle_limit) {
  streaming_ = true;
  idle_limit_ = idle_limit;
  return *this;
}

// Copies every field, so the same prepared request can be built more than once.
Result<http::Request> PreparedRequest::build() const {
  if (problem_)
    return fail(*problem_);
  http::Request request;
  request.method = method_;
  request.url = url_.href();
  request.headers = headers_;
  request.body = body_;
  request.streaming = streaming_;
  request.idle_limit = idle_limit_;
  return request;
}

runtime::Task<Result<http::Response>> send(PreparedRequest request) {
  auto built = request.build();
  // A build failure yields the fixed preparation message, without an endpoint label.
  if (!built)
    co_return fail(std::string(kPrepareFailed));
  // The label is taken from the prepared URL before the built request is moved into execute.
  const std::string label = endpoint(request.url());
  auto executing = request.client().execute(std::move(*built));
  auto answer = co_await std::move(executing);
  if (!answer) {
    std::string_view reason = kTransferFailed;
    // Timeout and Connect get their own texts, and every other transport error kind falls back to
    // the transfer message.
    if (answer.error().kind == http::ErrorKind::Timeout) {
      reason = kTimedOut;
    } else if (answer.error().kind == http::ErrorKind::Connect) {
      reason = kConnectFailed;
    }
    co_return fail(label + ": " + std::string(reason));
  }
  const int status = answer->status();
  // A 2xx response is returned with its body unread, for the caller to consume.
  if (status >= 200 && status <= 299)
    co_return std::move(*answer);
  // If the body fails to arrive, exceeds ERROR_BODY_LIMIT or holds no valid code, the message
  // gives just the status. Otherwise it reads like "<origin><path>: HTTP 404 Not Found,
  // error_not_found".
  auto reading = read_limited(std::move(*answer), ERROR_BODY_LIMIT);
  auto body = co_await std::move(reading);
  if (body) {
    if (auto code = error_code(*body))
      co_return fail(http_failure(label, status) + ", " + *code);
  }
  co_return fail(http_failure(label, status));
}

runtime::Task<std::optional<std::string>> read_limited(http::Response response, std::size_t limit) {
  std::string held;
  for (;;) {
    auto piece = co_await response.read_chunk();
    // A read error gives no body at all, and a null chunk marks the end.
    if (!piece)
      co_return std::nullopt;
    if (!piece.value())
      co_return held;
    // held never exceeds limit, so the subtraction cannot wrap. Example: with limit 10 and held 8,
    // a 3-byte chunk gives 3 > 2 and is refused, while a 2-byte chunk fits exactly.
    if (piece.value()->size() > limit - held.size())
      co_return std::nullopt;
    held += *piece.value();
  }
}

std::optional<std::string> error_code(std::string_view body) {
  auto parsed = json::parse<ErrorBody>(body);
  // A body that does not parse, or has no "error" member, gives no code.
  if (!parsed || !parsed->error)
    return std::nullopt;
  const std::string& code = *parsed->error;
  if (code.size() < kMinCodeBytes || code.size() > kMaxCodeBytes || !code.starts_with("error_"))
    return std::nullopt;
  if (!std::all_of(code.begin(), code.end(), is_code_byte))
    return std::nullopt;
  return code;
}

std::string endpoint(const url::Url& address) {
  return address.origin() + address.path;
}

std::string endpoint(const http::Response& response) {
  auto parsed = url::parse(response.url());
  if (parsed)
    return endpoint(*parsed);
  // Not expected: the URL was written by url::Url. Still never show a query or fragment.
  std::string text = response.url();
  return text.substr(0, text.find_first_of("?#"));
}

std::string status_text(int status) {
  // Example: 404 gives "404 Not Found", and 599 gives "599 <unknown status code>".
  std::string_view phrase = reason_phrase(status);
  return std::to_string(status) + " " +
         std::string(phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

namespace detail {

// Both detail texts extend the same "label: HTTP status" prefix that send uses.
std::string incomplete_text(const std::string& label, int status) {
  return http_failure(label, status) + ", ответ не получен полностью или слишком велик";
}

std::string malformed_text(const std::string& label, int status) {
  return http_failure(label, status) + ", неверный формат ответа";
}

}  // namespace detail

}  // namespace plomix::server_http
