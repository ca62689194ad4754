#pragma once

// Strict JSON for the program's own files, the local API and the service's answers: a pull reader
// that fills typed records directly (so that duplicate keys, missing fields and out-of-range
// integers are seen where they occur, with their line and column), and an exact writer.
//
// Reader rules: UTF-8 without a byte-order mark, no comments, nothing but white space after the
// value; keys a record does not declare are skipped; a key given twice, a value of the wrong type,
// an integer out of its type's range, or a missing required field fails the whole document.
// Messages read like "missing field `id` at line 3 column 5".

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/result.hpp"

namespace plomix::json {

class Reader;
class Writer;

// A non-owning reference to a callable, so that a member callback costs no allocation.
template <class Signature>
class CallbackRef;
template <class R, class... Args>
class CallbackRef<R(Args...)> {
 public:
  template <class F>
  requires std::is_invocable_r_v<R, F&, Args...> CallbackRef(F& f)  // NOLINT: like std::function
      : object_(&f), call_([](void* object, Args... args) -> R {
          return (*static_cast<F*>(object))(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// A record type is readable when `void read_json(Reader&, T&)` is found for it (usually by ADL),
// and writable when `void write_json(Writer&, const T&)` is.
template <class T>
concept ReadableRecord = requires(Reader& r, T& v) {
  read_json(r, v);
};
template <class T>
concept WritableRecord = requires(Writer& w, const T& v) {
  write_json(w, v);
};

// One declared member of a record.
struct Field {
  std::string_view key;
  std::function<void(Reader&)> read;
  bool required = false;
};

class Reader {
 public:
  // Containers may nest 127 deep; the 128th level fails with "recursion limit exceeded".
  static constexpr std::size_t MAX_DEPTH = 128;

  explicit Reader(std::string_view text);

  // The first failure; once failed, every further read does nothing.
  [[nodiscard]] bool failed() const { return failed_; }
  [[nodiscard]] const std::string& error() const { return error_; }
  // Fails with `message` followed by " at line L column C" of the current position.
  void fail_here(std::string_view message);

  void read(bool& out);
  void read(std::uint8_t& out);
  void read(std::uint16_t& out);
  void read(std::uint32_t& out);
  void read(std::uint64_t& out);
  void read(std::int32_t& out);
  void read(std::int64_t& out);
  void read(double& out);
  void read(std::string& out);
  // Reads a string as read(std::string&) does, without copying it when it holds no escape: then
  // `view` shows its characters in the text being read and `copy` is left empty; otherwise
  // `view` is empty and `copy` holds the string. For payloads too large to hold twice.
  void read_without_copy(std::string& copy, std::string_view& view);

  template <class T>
  void read(std::vector<T>& out);
  // JSON null reads as nothing; any other value as T.
  template <class T>
  void read(std::optional<T>& out);
  template <ReadableRecord T>
  void read(T& out) {
    read_json(*this, out);
  }

  // Reads an object as the record `name` ("struct {name}" in messages). Each field's reader runs
  // when its key appears; absent optional fields keep the value they had (the default).
  void read_struct(std::string_view name, std::initializer_list<Field> fields);

  // Reads an object whose keys are data, not declared fields (a map from key to T). A key given
  // twice fails, as in a record.
  template <class T>
  void read(std::map<std::string, T>& out);

  // Reads an object member by member: `seen_before` is asked first whether a key was read
  // already (a duplicate fails), then `each` is called with the key and the reader standing at
  // its value, which `each` must read or skip. The key is a buffer that reading the value
  // reuses: copy it first. "{kind}{name}" names the expected value in a type error. False when
  // the object was not read whole.
  bool read_members(std::string_view kind, std::string_view name,
                    CallbackRef<void(const std::string& key)> each,
                    CallbackRef<bool(const std::string& key)> seen_before);

  // Skips one value of any kind (still checked to be well formed).
  void skip_value();
  // True when the next value is JSON null (not consumed).
  [[nodiscard]] bool next_is_null();
  // Consumes a JSON null; fails otherwise.
  void read_null();

  // After the top-level value: only white space may follow.
  void finish();

  // Low-level pieces used by the templates above: begin_array consumes "[" (or fails with an
  // expectation of `expected`); next_element, before each element, is true while another
  // element follows and consumes the "]" at the end.
  bool begin_array(std::string_view expected);
  bool next_element();

 private:
  struct Number;

  void fail_at(std::size_t index, std::string_view message);
  void fail_peek(std::string_view message);
  bool skip_white_space();  // false at the end of the text
  bool enter_container();
  void parse_ident(std::string_view rest);
  bool scan_number(bool skipping, bool& is_float);
  bool parse_number(Number& number);
  bool parse_string(std::string* out);
  bool parse_escape(std::string* out);
  bool parse_hex4(std::uint32_t& unit);
  void invalid_type(std::string_view expected);
  template <class Int>
  void read_integer(Int& out, std::string_view name);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  bool failed_ = false;
  std::string error_;
  // Keys are read here, so reading a record allocates nothing per key.
  std::string key_;
  // Whether the string parse_string read last held an escape.
  bool string_had_escape_ = false;
  // Per open array, by depth: whether no element has been read yet.
  std::array<bool, MAX_DEPTH + 1> first_element_{};
};

// Builds a field that reads into `target` when `key` appears.
template <class T>
Field field(std::string_view key, T& target) {
  return Field{key, [&target](Reader& r) { r.read(target); }, false};
}
// The same for a field without a default: its absence fails the record.
template <class T>
Field required(std::string_view key, T& target) {
  return Field{key, [&target](Reader& r) { r.read(target); }, true};
}

// Reads a whole document as T.
template <class T>
Result<T> parse(std::string_view text, T initial = T{}) {
  Reader reader(text);
  reader.read(initial);
  reader.finish();
  if (reader.failed())
    return fail(reader.error());
  return initial;
}

enum class Style { Compact, Pretty };

// Writes JSON exactly: compact, or pretty with two spaces per level, "[]" and "{}" for empty
// containers, and no line break after the last character. Strings escape the quote, the
// backslash and characters below 32; everything else is written as UTF-8.
class Writer {
 public:
  explicit Writer(Style style = Style::Compact);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void value(std::string_view text);
  void value(const char* text) { value(std::string_view(text)); }
  void value(const std::string& text) { value(std::string_view(text)); }
  void value(bool flag);
  void value(std::uint64_t number);
  void value(std::int64_t number);
  void value(std::uint32_t number) { value(static_cast<std::uint64_t>(number)); }
  void value(std::uint16_t number) { value(static_cast<std::uint64_t>(number)); }
  void value(std::uint8_t number) { value(static_cast<std::uint64_t>(number)); }
  void value(std::int32_t number) { value(static_cast<std::int64_t>(number)); }
  void value(double number);
  void null();

  template <class T>
  void value(const std::vector<T>& items) {
    begin_array();
    for (const auto& item : items)
      value(item);
    end_array();
  }
  template <class T>
  void value(const std::optional<T>& item) {
    if (item) {
      value(*item);
    } else {
      null();
    }
  }
  template <WritableRecord T>
  void value(const T& record) {
    write_json(*this, record);
  }

  template <class T>
  void member(std::string_view name, const T& item) {
    key(name);
    value(item);
  }

  [[nodiscard]] const std::string& text() const { return out_; }
  [[nodiscard]] std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();
  void close_container(char bracket);

  Style style_;
  std::string out_;
  // One entry per open container: whether it holds an element yet.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

// Appends `text` as a JSON string literal (with its quotes) to `out`.
void append_string(std::string& out, std::string_view text);

template <class T>
std::string to_string(const T& item, Style style = Style::Compact) {
  Writer writer(style);
  writer.value(item);
  return writer.take();
}

// --- templates -------------------------------------------------------------------------------

template <class T>
void Reader::read(std::vector<T>& out) {
  if (!begin_array("a sequence"))
    return;
  out.clear();
  while (next_element()) {
    T item{};
    read(item);
    if (failed_)
      return;
    out.push_back(std::move(item));
  }
}

template <class T>
void Reader::read(std::map<std::string, T>& out) {
  out.clear();
  auto each = [&](const std::string& key) {
    std::string name = key;
    T item{};
    read(item);
    if (!failed_)
      out.emplace(std::move(name), std::move(item));
  };
  auto seen_before = [&](const std::string& key) { return out.contains(key); };
  read_members("a map", "", each, seen_before);
}

template <class T>
void Reader::read(std::optional<T>& out) {
  if (failed_)
    return;
  if (next_is_null()) {
    read_null();
    out.reset();
    return;
  }
  T item{};
  read(item);
  if (!failed_)
    out = std::move(item);
}

}  // namespace plomix::json
