/*
 * Parses URL text into a Url and writes it back as text. CleanInput trims the input, strips tabs
 * and line breaks, and repairs invalid UTF-8. Parser then walks the result one byte at a time
 * through a state machine. Its states may step the pointer back to reread a byte or forward to
 * skip one, collect text in a shared buffer, and fill the Url's scheme, credentials, host, port,
 * serialised path, query and fragment. An optional base Url supplies what a relative input leaves
 * out; the Url methods build href, origin and single parts from those fields.
 */
#include "util/url.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "util/ascii.hpp"
#include "util/url_detail.hpp"

namespace plomix::url {
namespace {

using detail::EncodeSet;

// step returns one of these, or a text from the host parser, to stop the parse; null means
// continue.
constexpr const char* kNoBase = "relative URL without a base";
constexpr const char* kOpaqueBase = "relative URL with a cannot-be-a-base base";
constexpr const char* kEmptyHost = "empty host";
constexpr const char* kBadPort = "invalid port number";

// at() yields this for positions past the end, so the states see an end marker after the last
// byte.
constexpr int kEof = -1;

bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
char to_lower(int c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

// For these schemes a backslash counts as a slash, an empty host is an error, and the query uses
// its own encode set.
bool is_special_scheme(std::string_view scheme) {
  static constexpr std::array<std::string_view, 6> kSpecial = {"ftp",   "file", "http",
                                                               "https", "ws",   "wss"};
  for (auto s : kSpecial)
    if (scheme == s)
      return true;
  return false;
}

// "C:" or "C|": how a Windows drive shows up in a file URL.
bool is_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}

bool is_normalized_drive_letter(std::string_view s) {
  return is_drive_letter(s) && s[1] == ':';
}

// True for "C:", "C|/a" or "C:#f", false for "C:x".
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_drive_letter(s.substr(0, 2)))
    return false;
  if (s.size() == 2)
    return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) {
  return s == "." || util::equals_ignoring_ascii_case(s, "%2e");
}

bool is_double_dot(std::string_view s) {
  return s == ".." || util::equals_ignoring_ascii_case(s, ".%2e") || util::equals_ignoring_ascii_case(s, "%2e.") ||
         util::equals_ignoring_ascii_case(s, "%2e%2e");
}

// The first segment of a serialised, non-opaque path ("C:" of "/C:/x").
std::string_view first_segment(std::string_view path) {
  // Skips the leading '/': "/C:/x" gives "C:", and "/C:" with no second slash gives "C:" as well.
  if (path.empty())
    return {};
  auto end = path.find('/', 1);
  return path.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
}

// Input as the parser reads it: leading and trailing C0 controls and spaces removed, tabs and
// line breaks removed everywhere, and bytes that are not UTF-8 read as U+FFFD (as a browser reads
// the same bytes as text). Copies only when something must change.
class CleanInput {
 public:
  // Bytes up to 0x20 (C0 controls and space) are trimmed at both ends. Without a copy, view_
  // refers to the caller's text, which must then outlive this object.
  explicit CleanInput(std::string_view input) {
    std::size_t begin = 0;
    std::size_t end = input.size();
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20)
      ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20)
      --end;
    input = input.substr(begin, end - begin);
    bool needs_copy = false;
    bool non_ascii = false;
    for (char c : input) {
      if (c == '\t' || c == '\n' || c == '\r')
        needs_copy = true;
      if (static_cast<unsigned char>(c) >= 0x80)
        non_ascii = true;
    }
    // Only text with a byte of 0x80 or more goes to the decoder; text it rejects is copied so the
    // bad bytes can be replaced.
    if (non_ascii && !detail::decode_utf8(input))
      needs_copy = true;
    if (!needs_copy) {
      view_ = input;
      return;
    }
    owned_.reserve(input.size());
    append_lossy_utf8(input);
    // view_ now points into owned_, so it stays valid only while this object lives in place.
    view_ = owned_;
  }

  [[nodiscard]] std::string_view view() const { return view_; }

 private:
  // The UTF-8 decoder of the Encoding Standard: one U+FFFD for each maximal invalid subpart.
  void append_lossy_utf8(std::string_view input) {
    // needed and seen count the continuation bytes of the current sequence; lower and upper bound
    // the next continuation byte.
    int needed = 0;
    int seen = 0;
    unsigned lower = 0x80;
    unsigned upper = 0xBF;
    std::size_t sequence_start = 0;
    for (std::size_t i = 0; i < input.size(); ++i) {
      unsigned byte = static_cast<unsigned char>(input[i]);
      // A tab or line break inside a sequence ends it. C3 0A A9 gives U+FFFD for the cut C3, drops
      // the line break, then gives U+FFFD for the lone A9.
      if (byte == '\t' || byte == '\n' || byte == '\r') {
        if (needed != 0) {
          detail::append_utf8(owned_, 0xFFFD);
          needed = seen = 0;
          lower = 0x80;
          upper = 0xBF;
        }
        continue;
      }
      if (needed == 0) {
        sequence_start = i;
        if (byte <= 0x7F) {
          owned_ += static_cast<char>(byte);
        } else if (byte >= 0xC2 && byte <= 0xDF) {
          needed = 1;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
          // E0 and F0 narrow the second byte to exclude overlong forms; ED narrows it to exclude
          // surrogates, and F4 to stay at or below U+10FFFF.
          lower = byte == 0xE0 ? 0xA0 : 0x80;
          upper = byte == 0xED ? 0x9F : 0xBF;
          needed = 2;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
          lower = byte == 0xF0 ? 0x90 : 0x80;
          upper = byte == 0xF4 ? 0x8F : 0xBF;
          needed = 3;
        } else {
          // C0, C1, F5 to FF, and a continuation byte with no lead each give one U+FFFD.
          detail::append_utf8(owned_, 0xFFFD);
        }
        continue;
      }
      // The unfinished sequence gives one U+FFFD, and this byte is read again as a new start: E2
      // 28 gives U+FFFD then '('.
      if (byte < lower || byte > upper) {
        detail::append_utf8(owned_, 0xFFFD);
        needed = seen = 0;
        lower = 0x80;
        upper = 0xBF;
        --i;  // this byte starts the next sequence
        continue;
      }
      lower = 0x80;
      upper = 0xBF;
      if (++seen == needed) {
        // A complete valid sequence is copied byte for byte from its lead.
        owned_.append(input.substr(sequence_start, i + 1 - sequence_start));
        needed = seen = 0;
      }
    }
    if (needed != 0)
      detail::append_utf8(owned_, 0xFFFD);
  }

  std::string owned_;
  std::string_view view_;
};

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// The basic URL parser of the URL Standard, without state overrides (no setters are needed). The
// path is kept serialised: each segment preceded by '/', so popping a segment is cutting the text
// at its last '/'.
class Parser {
 public:
  // base_ may be null; when set, it and the input's text must outlive run().
  Parser(std::string_view input, const Url* base) : input_(input), base_(base) {}

  // step runs for each position, including one past the end, where at() gives kEof. States that
  // reread a byte decrement pointer_ before the loop increments it, so kEof can reach several
  // states in turn. The loop stops only after a step leaves the pointer at or beyond the end.
  Result<Url> run() {
    const auto size = static_cast<std::ptrdiff_t>(input_.size());
    for (;;) {
      int c = at(pointer_);
      if (auto failure = step(c))
        return Failure{failure};
      if (pointer_ >= size)
        break;
      ++pointer_;
    }
    return std::move(url_);
  }

 private:
  [[nodiscard]] int at(std::ptrdiff_t i) const {
    return i >= 0 && i < static_cast<std::ptrdiff_t>(input_.size())
               ? static_cast<unsigned char>(input_[static_cast<std::size_t>(i)])
               : kEof;
  }
  [[nodiscard]] std::string_view from_pointer() const {
    return input_.substr(std::min(static_cast<std::size_t>(pointer_), input_.size()));
  }
  [[nodiscard]] bool remaining_starts_with(char c) const { return at(pointer_ + 1) == c; }
  [[nodiscard]] bool is_slash(int c) const { return c == '/' || (special_ && c == '\\'); }
  [[nodiscard]] bool ends_authority(int c) const {
    return c == kEof || c == '?' || c == '#' || is_slash(c);
  }

  void set_scheme_from_base() {
    url_.scheme = base_->scheme;
    special_ = is_special_scheme(url_.scheme);
  }
  void copy_authority_from_base() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  // Drops the last segment by cutting at the last '/': "/a/b" becomes "/a" and "/a" becomes empty.
  // A file path that is only a normalised drive letter, such as "/C:", is kept.
  void shorten_path() {
    auto& path = url_.path;
    if (path.empty())
      return;
    if (url_.scheme == "file" && path.find('/', 1) == std::string::npos &&
        is_normalized_drive_letter(first_segment(path)))
      return;
    path.erase(path.rfind('/'));
  }

  // The query is made present but empty, so "?" alone survives in href while search() returns an
  // empty string.
  void begin_query() {
    url_.query.emplace();
    state_ = State::Query;
  }
  void begin_fragment() {
    url_.fragment.emplace();
    state_ = State::Fragment;
  }

  // One step of the state machine for the code point `c` at the pointer; a failure text or null.
  const char* step(int c) {
    switch (state_) {
      case State::SchemeStart:
        // A first byte that is not a letter means there is no scheme; the same byte is reread in
        // NoScheme.
        if (is_alpha(c)) {
          buffer_ += to_lower(c);
          state_ = State::Scheme;
        } else {
          state_ = State::NoScheme;
          --pointer_;
        }
        return nullptr;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_ += to_lower(c);
        } else if (c == ':') {
          url_.scheme = buffer_;
          buffer_.clear();
          special_ = is_special_scheme(url_.scheme);
          if (url_.scheme == "file") {
            state_ = State::File;
          } else if (special_ && base_ != nullptr && base_->scheme == url_.scheme) {
            state_ = State::SpecialRelativeOrAuthority;
          } else if (special_) {
            state_ = State::SpecialAuthoritySlashes;
          } else if (remaining_starts_with('/')) {
            state_ = State::PathOrAuthority;
            ++pointer_;
          } else {
            // Anything else after the colon, as in "mailto:a", is an opaque path.
            url_.opaque_path = true;
            state_ = State::OpaquePath;
          }
        } else {
          buffer_.clear();
          state_ = State::NoScheme;
          // The loop's increment after this step brings the pointer to 0, so "a/b" is reread from
          // its first byte as a relative reference.
          pointer_ = -1;  // start over from the first code point
        }
        return nullptr;

      case State::NoScheme:
        if (base_ == nullptr)
          return kNoBase;
        // A base with an opaque path accepts only a fragment-only input such as "#x", which keeps
        // the base's path and query.
        if (base_->opaque_path && c != '#')
          return kOpaqueBase;
        if (base_->opaque_path) {
          set_scheme_from_base();
          url_.path = base_->path;
          url_.opaque_path = true;
          url_.query = base_->query;
          begin_fragment();
        } else {
          state_ = base_->scheme == "file" ? State::File : State::Relative;
          --pointer_;
        }
        return nullptr;

      case State::SpecialRelativeOrAuthority:
        // "//h" against a same-scheme base names a new authority; anything else is resolved
        // relative to the base.
        if (c == '/' && remaining_starts_with('/')) {
          state_ = State::SpecialAuthorityIgnoreSlashes;
          ++pointer_;
        } else {
          state_ = State::Relative;
          --pointer_;
        }
        return nullptr;

      case State::PathOrAuthority:
        if (c == '/') {
          state_ = State::Authority;
        } else {
          state_ = State::Path;
          --pointer_;
        }
        return nullptr;

      case State::Relative:
        set_scheme_from_base();
        if (is_slash(c)) {
          state_ = State::RelativeSlash;
        } else {
          copy_authority_from_base();
          url_.path = base_->path;
          url_.query = base_->query;
          if (c == '?') {
            begin_query();
          } else if (c == '#') {
            begin_fragment();
          } else if (c != kEof) {
            url_.query.reset();
            shorten_path();
            state_ = State::Path;
            --pointer_;
          }
        }
        return nullptr;

      case State::RelativeSlash:
        if (special_ && (c == '/' || c == '\\')) {
          state_ = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state_ = State::Authority;
        } else {
          // One slash takes the authority from the base and rebuilds the path from the root, since
          // the base's path is not copied.
          copy_authority_from_base();
          state_ = State::Path;
          --pointer_;
        }
        return nullptr;

      case State::SpecialAuthoritySlashes:
        state_ = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts_with('/'))
          ++pointer_;
        else
          --pointer_;
        return nullptr;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::Authority;
          --pointer_;
        }
        return nullptr;

      case State::Authority:
        // The buffer collects the whole authority. At each '@', what came before becomes
        // credentials, with the first ':' splitting username from password, and the buffer
        // restarts.
        if (c == '@') {
          // A second '@' belongs to the credentials, encoded.
          if (at_sign_seen_)
            (password_token_seen_ ? url_.password : url_.username) += "%40";
          at_sign_seen_ = true;
          for (char ch : buffer_) {
            if (ch == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            detail::append_encoded(password_token_seen_ ? url_.password : url_.username,
                                   static_cast<unsigned char>(ch), EncodeSet::Userinfo);
          }
          buffer_.clear();
        } else if (ends_authority(c)) {
          if (at_sign_seen_ && buffer_.empty())
            return kEmptyHost;
          // Rewinds to the first byte after the last '@', or to the start of the authority. For
          // "u@h/", the pointer at '/' minus 2, plus the loop's increment, lands on 'h', which
          // Host then reads.
          pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::Host;
        } else {
          buffer_ += static_cast<char>(c);
        }
        return nullptr;

      case State::Host:
        // Colons inside brackets belong to an IPv6 address, so "[::1]:8080" splits only at the
        // colon after ']'.
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty())
            return kEmptyHost;
          if (auto failure = take_host())
            return failure;
          state_ = State::Port;
        } else if (ends_authority(c)) {
          --pointer_;
          if (special_ && buffer_.empty())
            return kEmptyHost;
          if (auto failure = take_host())
            return failure;
          state_ = State::PathStart;
        } else {
          if (c == '[')
            inside_brackets_ = true;
          if (c == ']')
            inside_brackets_ = false;
          buffer_ += static_cast<char>(c);
        }
        return nullptr;

      case State::Port:
        // Checking after each digit keeps the uint32 far from overflow: 65536 fails at its last
        // digit. Leading zeros are allowed, so "0080" is 80.
        if (is_digit(c)) {
          port_value_ = port_value_ * 10 + static_cast<std::uint32_t>(c - '0');
          if (port_value_ > 0xFFFF)
            return kBadPort;
          port_digits_ = true;
        } else if (ends_authority(c)) {
          if (port_digits_) {
            auto port = static_cast<std::uint16_t>(port_value_);
            if (default_port(url_.scheme) == port)
              url_.port.reset();
            else
              url_.port = port;
          }
          state_ = State::PathStart;
          --pointer_;
        } else {
          return kBadPort;
        }
        return nullptr;

      case State::File:
        url_.scheme = "file";
        special_ = true;
        // The host starts as an empty string, so a file URL without a base host writes "//" in
        // href.
        url_.host.emplace();
        if (c == '/' || c == '\\') {
          state_ = State::FileSlash;
        } else if (base_ != nullptr && base_->scheme == "file") {
          url_.host = base_->host;
          url_.path = base_->path;
          url_.query = base_->query;
          if (c == '?') {
            begin_query();
          } else if (c == '#') {
            begin_fragment();
          } else if (c != kEof) {
            url_.query.reset();
            // An input starting with a drive letter replaces the base path instead of resolving
            // against it.
            if (!starts_with_drive_letter(from_pointer()))
              shorten_path();
            else
              url_.path.clear();
            state_ = State::Path;
            --pointer_;
          }
        } else {
          state_ = State::Path;
          --pointer_;
        }
        return nullptr;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::FileHost;
        } else {
          if (base_ != nullptr && base_->scheme == "file") {
            url_.host = base_->host;
            auto drive = first_segment(base_->path);
            if (!starts_with_drive_letter(from_pointer()) && is_normalized_drive_letter(drive)) {
              url_.path += '/';
              url_.path += drive;
            }
          }
          state_ = State::Path;
          --pointer_;
        }
        return nullptr;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer_;
          // The buffer is not cleared here; Path rereads the slash and writes "C|" as "/C:".
          if (is_drive_letter(buffer_)) {
            // "file://C:/x": the drive letter is the first path segment, kept in the buffer.
            state_ = State::Path;
          } else if (buffer_.empty()) {
            url_.host.emplace();
            state_ = State::PathStart;
          } else {
            auto host = detail::parse_host(buffer_, false);
            if (!host)
              return failure_text(host.error());
            if (*host == "localhost")
              host->clear();
            url_.host = std::move(*host);
            buffer_.clear();
            state_ = State::PathStart;
          }
        } else {
          buffer_ += static_cast<char>(c);
        }
        return nullptr;

      case State::PathStart:
        // Special paths always start with a slash, and one leading '/' or '\' is consumed. For
        // non-special URLs, '?' and '#' may follow the authority directly, and at the end the path
        // stays empty.
        if (special_) {
          state_ = State::Path;
          if (c != '/' && c != '\\')
            --pointer_;
        } else if (c == '?') {
          begin_query();
        } else if (c == '#') {
          begin_fragment();
        } else if (c != kEof) {
          state_ = State::Path;
          if (c != '/')
            --pointer_;
        }
        return nullptr;

      case State::Path:
        // The buffer holds one segment: ".." pops a segment and "." adds nothing. At the end of
        // the path either one leaves a trailing '/', so "/a/b/.." gives "/a/" while "/a/../c"
        // gives "/c".
        if (c == kEof || c == '?' || c == '#' || is_slash(c)) {
          bool slash = is_slash(c);
          if (is_double_dot(buffer_)) {
            shorten_path();
            if (!slash)
              url_.path += '/';
          } else if (is_single_dot(buffer_)) {
            if (!slash)
              url_.path += '/';
          } else {
            if (url_.scheme == "file" && url_.path.empty() && is_drive_letter(buffer_))
              buffer_[1] = ':';
            url_.path += '/';
            url_.path += buffer_;
          }
          buffer_.clear();
          if (c == '?')
            begin_query();
          else if (c == '#')
            begin_fragment();
        } else {
          detail::append_encoded(buffer_, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        return nullptr;

      case State::OpaquePath:
        if (c == '?') {
          begin_query();
        } else if (c == '#') {
          begin_fragment();
        } else if (c == ' ') {
          // A space before the query or fragment is encoded so that it survives as the path's end.
          int next = at(pointer_ + 1);
          url_.path += next == '?' || next == '#' ? "%20" : " ";
        } else if (c != kEof) {
          detail::append_encoded(url_.path, static_cast<unsigned char>(c), EncodeSet::C0Control);
        }
        return nullptr;

      case State::Query:
        if (c == '#')
          begin_fragment();
        else if (c != kEof)
          detail::append_encoded(*url_.query, static_cast<unsigned char>(c),
                                 special_ ? EncodeSet::SpecialQuery : EncodeSet::Query);
        return nullptr;

      case State::Fragment:
        if (c != kEof)
          detail::append_encoded(*url_.fragment, static_cast<unsigned char>(c),
                                 EncodeSet::Fragment);
        return nullptr;
    }
    return nullptr;
  }

  // Parses the host in the buffer into the URL.
  const char* take_host() {
    auto host = detail::parse_host(buffer_, !special_);
    if (!host)
      return failure_text(host.error());
    url_.host = std::move(*host);
    buffer_.clear();
    return nullptr;
  }

  // The host parser's failures are fixed texts; keep the one it gave without copying per step.
  const char* failure_text(const std::string& text) {
    // The text lives in failure_ until the next call; run() copies it into a Failure at once.
    failure_ = text;
    return failure_.c_str();
  }

  std::string_view input_;
  const Url* base_;
  Url url_;
  State state_ = State::SchemeStart;
  std::ptrdiff_t pointer_ = 0;
  std::string buffer_;
  std::string failure_;
  std::uint32_t port_value_ = 0;
  // Tells an empty port from one written with digits.
  bool port_digits_ = false;
  bool special_ = false;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

Result<Url> parse_with(std::string_view input, const Url* base) {
  // clean must outlive the parse, since the Parser reads its text by view.
  CleanInput clean(input);
  return Parser(clean.view(), base).run();
}

}  // namespace

Result<Url> parse(std::string_view input) {
  return parse_with(input, nullptr);
}

Result<Url> parse(std::string_view input, const Url& base) {
  return parse_with(input, &base);
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws")
    return 80;
  if (scheme == "https" || scheme == "wss")
    return 443;
  if (scheme == "ftp")
    return 21;
  return std::nullopt;
}

bool Url::is_special() const {
  return is_special_scheme(scheme);
}

std::optional<std::uint16_t> Url::port_or_known_default() const {
  // A port is stored only when it differs from the scheme's default, so the default fills in here.
  return port ? port : default_port(scheme);
}

Result<Url> Url::join(std::string_view input) const {
  return parse(input, *this);
}

std::string Url::href() const {
  auto size_of = [](const std::optional<std::string>& part) { return part ? part->size() : 0; };
  std::string out;
  // The 16 extra bytes leave room for the separators ':', "//", ':', '@', ':', '?', '#' and up to
  // five port digits.
  out.reserve(scheme.size() + username.size() + password.size() + size_of(host) + path.size() +
              size_of(query) + size_of(fragment) + 16);
  out += scheme;
  out += ':';
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += '@';
    }
    out += *host;
    if (port) {
      out += ':';
      out += std::to_string(*port);
    }
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    // Without "/." the empty first segment would read back as a host.
    out += "/.";
  }
  out += path;
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

std::string Url::origin() const {
  // A blob URL takes the origin of the URL in its path, but only for http and https; any other
  // blob gives "null".
  if (scheme == "blob") {
    auto inner = parse(path);
    if (inner && (inner->scheme == "http" || inner->scheme == "https"))
      return inner->origin();
    return "null";
  }
  // Non-special schemes, file and hostless URLs have an opaque origin, written "null".
  if (!is_special() || scheme == "file" || !host)
    return "null";
  std::string out = scheme;
  out += "://";
  out += *host;
  if (port) {
    out += ':';
    out += std::to_string(*port);
  }
  return out;
}

std::string Url::protocol() const {
  return scheme + ':';
}

std::string Url::host_and_port() const {
  if (!host)
    return {};
  if (!port)
    return *host;
  return *host + ':' + std::to_string(*port);
}

std::string Url::hostname() const {
  return host.value_or(std::string());
}

std::string Url::port_text() const {
  return port ? std::to_string(*port) : std::string();
}

std::string Url::pathname() const {
  return path;
}

std::string Url::search() const {
  return query && !query->empty() ? '?' + *query : std::string();
}

std::string Url::hash() const {
  return fragment && !fragment->empty() ? '#' + *fragment : std::string();
}

}  // namespace plomix::url
