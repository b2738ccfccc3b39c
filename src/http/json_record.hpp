// Declarative JSON request records.
//
// Every request body that carries a record (and the WebSocket request frame)
// is read by this reader under one set of rules: members matched by exact
// name, unknown members skipped (iteratively, so any nesting is fine),
// duplicates refused, optional fields absent or null, integers refused when
// written with a fraction or exponent, an array form that gives the fields by
// position, alternatives tried in order, nesting limited to 127 levels.
// Failures carry a reason, the line and column at which reading stopped and,
// for HTTP bodies, the location path (messages[0].content).
//
// A record declares its schema once:
//
//   struct ChatMessage {
//     std::string role, content;
//     static const jsonrec::Record<ChatMessage>& schema() {
//       static const auto s = jsonrec::record<ChatMessage>("ChatMessage", 2,
//           jsonrec::field("role", &ChatMessage::role),
//           jsonrec::field("content", &ChatMessage::content));
//       return s;
//     }
//   };
//   auto r = jsonrec::read<ChatMessage>(body, jsonrec::Mode::HttpBody);
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "tarvik/expected.hpp"

namespace tarvik::jsonrec {

enum class ErrorKind { Syntax, Eof, Data };

struct ReadError {
  ErrorKind kind = ErrorKind::Syntax;
  std::string location;  // empty at the top level
  std::string reason;
  std::size_t line = 0;
  std::size_t column = 0;
  // "location: reason at line L column C" (no location part at the top).
  std::string describe() const;
  std::string message() const { return describe(); }
};

enum class Mode {
  HttpBody,  // location kept; text after the record is not read
  Frame,     // no location; only white space may follow the record
};

class Reader;

// What a field expects, for "invalid type" reasons.
template <class T, class = void>
struct Kind;

// One field of a record.
template <class R>
struct FieldDef {
  std::string name;
  bool required = false;
  std::function<bool(Reader&, R&)> read;   // reads the value (null handling included)
  std::function<void(R&)> absent;          // called when the field is absent (optional only)
};

template <class R>
struct Record {
  std::string name;
  std::size_t array_min = 0;  // leading elements the array form must have
  std::vector<FieldDef<R>> fields;
};

// A named group of alternative shapes, tried in order (untagged).
template <class Tag, class... Alts>
struct OneOf {
  std::variant<Alts...> value;
};

// A number of the JSON text, as the reader met it.
struct Number {
  enum class Type { Unsigned, Signed, Float } type = Type::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  // A Float written as an integer (no fraction, no exponent) too large for
  // 64 bits: its text, which an integer field's refusal names as written.
  std::string integer_text;
};

// "floating point `1000.0`" style: shortest round-trip digits, positional,
// a whole number keeps ".0".
std::string format_float(double v);
// Debug form of a text met where something else was expected: "\"a\\\"b\"".
std::string quote_text(std::string_view s);

class Reader {
 public:
  Reader(std::string_view text, Mode mode) : s_(text), mode_(mode) {}

  // Low-level cursor, used by Kind<> specialisations.
  void skip_ws();
  bool at_end() const { return i_ >= s_.size(); }
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(s_[i_]); }
  bool peek_null();  // consumes a null if one is next

  bool read_string(std::string& out);
  bool read_number(Number& out);
  bool read_bool(bool& out);
  bool skip_value();                      // any well-formed value, no depth limit
  bool read_any(nlohmann::json& out);     // free-form value, depth-limited

  // Reads the value at the cursor as type T (entry for nested kinds).
  template <class T>
  bool value(T& out) {
    return Kind<T>::read(*this, out);
  }

  // Reports the value at the cursor as the wrong kind (consumes scalars).
  bool invalid_type(std::string_view expected);
  bool invalid_value(std::string_view met, std::string_view expected);
  bool data_error(std::string reason);
  bool syntax_error(std::string reason, bool at_peek);
  bool eof_error(std::string reason);

  // Container steps. begin_array consumes '[' (depth-checked); array_next
  // moves to the next element (done at ']'); array_end expects the closing
  // ']' after the last element a record can take.
  bool begin_array();
  bool array_next(bool first, bool& done);
  bool array_end();
  bool object_next(bool first, bool& done);

  bool enter();  // depth check for an array or object that is read
  void leave() { ++depth_left_; }

  // Location path.
  void push_key(std::string key) { path_.push_back(Segment{std::move(key), -1}); }
  void push_index(std::size_t i) { path_.push_back(Segment{{}, static_cast<long long>(i)}); }
  void pop() { path_.pop_back(); }

  Mode mode() const { return mode_; }
  bool failed() const { return error_.has_value(); }
  ReadError take_error() { return std::move(*error_); }
  std::size_t offset() const { return i_; }
  std::string_view text() const { return s_; }

  // Record readers.
  template <class R>
  bool record(const Record<R>& def, R& out);

  // Alternatives: keeps the whole value, then tries each shape in order.
  template <class Tag, class... Alts>
  bool one_of(OneOf<Tag, Alts...>& out);

 private:
  struct Segment {
    std::string key;
    long long index;
  };
  std::string location() const;
  void position(std::size_t upto, std::size_t& line, std::size_t& col) const;
  bool fail(ErrorKind kind, std::string reason, std::size_t upto);
  template <class R>
  bool record_object(const Record<R>& def, R& out);
  template <class R>
  bool record_array(const Record<R>& def, R& out);
  template <class T>
  static bool try_shape(const std::string& text, T& out);

  std::string_view s_;
  std::size_t i_ = 0;
  Mode mode_;
  int depth_left_ = 128;
  std::vector<Segment> path_;
  std::optional<ReadError> error_;
};

// ---- kinds -----------------------------------------------------------------

template <>
struct Kind<std::string> {
  static bool read(Reader& r, std::string& out) {
    r.skip_ws();
    if (r.peek() != '"') return r.invalid_type("a string");
    return r.read_string(out);
  }
};

template <>
struct Kind<bool> {
  static bool read(Reader& r, bool& out) {
    r.skip_ws();
    if (r.peek() != 't' && r.peek() != 'f') return r.invalid_type("a boolean");
    return r.read_bool(out);
  }
};

bool read_f32(Reader& r, float& out);
bool read_f64(Reader& r, double& out);
bool read_integer(Reader& r, std::string_view type_name, std::int64_t min, std::uint64_t max, bool is_signed,
                  std::uint64_t& u, std::int64_t& i);

template <>
struct Kind<float> {
  static bool read(Reader& r, float& out) { return read_f32(r, out); }
};
template <>
struct Kind<double> {
  static bool read(Reader& r, double& out) { return read_f64(r, out); }
};

template <class T>
struct Kind<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr std::string_view type_name() {
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) == 1) return "i8";
      if constexpr (sizeof(T) == 2) return "i16";
      if constexpr (sizeof(T) == 4) return "i32";
      return "i64";
    } else {
      if constexpr (sizeof(T) == 1) return "u8";
      if constexpr (sizeof(T) == 2) return "u16";
      if constexpr (sizeof(T) == 4) return "u32";
      return "u64";
    }
  }
  static bool read(Reader& r, T& out) {
    std::uint64_t u = 0;
    std::int64_t i = 0;
    if (!read_integer(r, type_name(), static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                      static_cast<std::uint64_t>(std::numeric_limits<T>::max()), std::is_signed_v<T>, u, i))
      return false;
    out = std::is_signed_v<T> ? static_cast<T>(i) : static_cast<T>(u);
    return true;
  }
};

template <>
struct Kind<nlohmann::json> {
  static bool read(Reader& r, nlohmann::json& out) { return r.read_any(out); }
};

template <class T>
struct Kind<std::optional<T>> {
  static bool read(Reader& r, std::optional<T>& out) {
    r.skip_ws();
    if (r.peek_null()) {
      out.reset();
      return true;
    }
    T v{};
    if (!Kind<T>::read(r, v)) return false;
    out = std::move(v);
    return true;
  }
};

template <class T>
struct Kind<std::vector<T>> {
  static bool read(Reader& r, std::vector<T>& out);
};

template <class Tag, class... Alts>
struct Kind<OneOf<Tag, Alts...>> {
  static bool read(Reader& r, OneOf<Tag, Alts...>& out) { return r.one_of(out); }
};

// Records: any type with a static schema().
template <class R>
struct Kind<R, std::void_t<decltype(R::schema())>> {
  static bool read(Reader& r, R& out) { return r.record(R::schema(), out); }
};

// ---- schema builders --------------------------------------------------------

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A field: required unless its member is a std::optional.
template <class R, class M>
FieldDef<R> field(std::string name, M R::*member) {
  FieldDef<R> f;
  f.name = std::move(name);
  f.required = !IsOptional<M>::value;
  f.read = [member](Reader& r, R& rec) { return Kind<M>::read(r, rec.*member); };
  f.absent = [member](R& rec) {
    if constexpr (IsOptional<M>::value) (rec.*member).reset();
  };
  return f;
}

// An optional field that keeps the member's initial value when absent.
template <class R, class M>
FieldDef<R> defaulted(std::string name, M R::*member) {
  FieldDef<R> f;
  f.name = std::move(name);
  f.required = false;
  f.read = [member](Reader& r, R& rec) { return Kind<M>::read(r, rec.*member); };
  f.absent = [](R&) {};
  return f;
}

template <class R, class... F>
Record<R> record(std::string name, std::size_t array_min, F&&... fields) {
  Record<R> rec;
  rec.name = std::move(name);
  rec.array_min = array_min;
  (rec.fields.push_back(std::forward<F>(fields)), ...);
  return rec;
}

// ---- entry -----------------------------------------------------------------

template <class T>
Expected<T, ReadError> read(std::string_view text, Mode mode) {
  Reader r(text, mode);
  T out{};
  if (!Kind<T>::read(r, out)) return unexpected(r.take_error());
  if (mode == Mode::Frame) {
    r.skip_ws();
    if (!r.at_end()) {
      r.syntax_error("trailing characters", true);
      return unexpected(r.take_error());
    }
  }
  return out;
}

}  // namespace tarvik::jsonrec

#include "http/json_record_impl.hpp"
