/*
 * Walks a JSON text with one cursor, i_, and turns it into strings, numbers, booleans or free-form
 * json values. Reading methods return false on failure, and the first failure is kept in error_
 * with its reason, path and position, so callers just pass the false upward. Container steps
 * (object_next, array_next, array_end) handle brackets and commas, while the caller reads the key,
 * the colon and the value between them. Most scalar readers look straight at the character under
 * the cursor, so white space has to be skipped before they are called. The free functions at the
 * end of each group add range and type rules on top of read_number.
 */
#include "http/json_record.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tarvik::jsonrec {

std::string ReadError::describe() const {
  std::string out;
  if (!location.empty()) {
    out += location;
    out += ": ";
  }
  out += reason;
  out += fmt::format(" at line {} column {}", line, column);
  return out;
}

// Takes the shortest round-trip digits in scientific form and places the decimal point by hand, so
// that no exponent appears in the result. Zero comes out as "0.0", and a negative zero keeps its
// sign.
std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string out;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out += '-';
    pos = 1;
  }
  // to_chars gives no 'e' for NaN or infinity; the early returns above are what guarantee that
  // this search finds one.
  std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t k = pos; k < e; ++k) {
    if (sci[k] != '.') digits += sci[k];
  }
  int exp = std::atoi(sci.c_str() + e + 1);
  // digits d0 d1 d2 ... represent d0.d1d2... x 10^exp
  int point = exp + 1;  // digits before the decimal point
  // Value below 1: 0.0015 arrives as "1.5e-03", so digits is "15" and point is -2, which gives
  // "0." then two zeros then "15".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // Whole number: 1000 arrives as "1e+03", so digits is "1" and point is 4; three zeros are
    // padded and ".0" is added to show that it is a float.
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    // The point falls inside the digits: 12.5 arrives as "1.25e+01", so point is 2 and "125"
    // splits into "12" and "5".
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string quote_text(std::string_view s) { return util::debug_quote(s); }

// ---- cursor -----------------------------------------------------------------

void Reader::skip_ws() {
  while (i_ < s_.size()) {
    char c = s_[i_];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++i_;
    } else {
      break;
    }
  }
}

// Rescans the text from the start, so the cursor needs no line bookkeeping while reading and the
// cost is paid on failure. Lines count from 1; the column is the number of characters between the
// last newline and upto, so it is 0 right after a newline.
void Reader::position(std::size_t upto, std::size_t& line, std::size_t& col) const {
  // An error that points at the character under the cursor passes i_ + 1, which is one too far
  // when the cursor is already at the end.
  if (upto > s_.size()) upto = s_.size();
  line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < upto; ++k) {
    if (s_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  col = upto - line_start;
}

// Joins the path segments into a form such as messages[0].content. A segment with a negative index
// is a key; an index attaches without a dot, and the first key gets no dot either.
std::string Reader::location() const {
  if (mode_ == Mode::Frame) return {};
  std::string out;
  for (const auto& seg : path_) {
    if (seg.index >= 0) {
      out += '[';
      out += std::to_string(seg.index);
      out += ']';
    } else {
      if (!out.empty()) out += '.';
      out += seg.key.empty() ? std::string("?") : seg.key;
    }
  }
  return out;
}

// Records the first error and ignores later ones, so an outer reader can't replace the precise
// inner reason. The path is turned into text here, so segments must still be pushed when an error
// is raised. The constant false lets callers write "return fail(...)".
bool Reader::fail(ErrorKind kind, std::string reason, std::size_t upto) {
  if (error_) return false;
  ReadError e;
  e.kind = kind;
  e.reason = std::move(reason);
  e.location = location();
  position(upto, e.line, e.column);
  error_ = std::move(e);
  return false;
}

bool Reader::data_error(std::string reason) { return fail(ErrorKind::Data, std::move(reason), i_); }
// at_peek tells whether the offending character is still under the cursor. In "[x" the cursor is
// at offset 1, so at_peek reports column 2, the column of x; without it the column is that of the
// last consumed character.
bool Reader::syntax_error(std::string reason, bool at_peek) {
  return fail(ErrorKind::Syntax, std::move(reason), at_peek ? i_ + 1 : i_);
}
bool Reader::eof_error(std::string reason) { return fail(ErrorKind::Eof, std::move(reason), i_); }

// Takes one level from the budget of 128 and refuses when it reaches 0, so 127 nested containers
// pass and the next one fails. The refused level is given back, because its caller returns without
// reaching leave().
bool Reader::enter() {
  if (--depth_left_ <= 0) {
    ++depth_left_;
    return syntax_error("recursion limit exceeded", true);
  }
  return true;
}

bool Reader::peek_null() {
  // Near the end of the text substr just returns fewer characters, so the comparison fails without
  // a separate length check. This relies on i_ not passing the end of s_, since substr throws
  // beyond it.
  if (s_.substr(i_, 4) == "null") {
    i_ += 4;
    return true;
  }
  return false;
}

// Precondition: the cursor is on '['. The level taken here must be returned with leave() once the
// array has been read.
bool Reader::begin_array() {
  if (!enter()) return false;
  ++i_;
  return true;
}

// Moves to the next member. On success with done false the cursor rests on the key's opening
// quote, ready for read_string; with done true the '}' has been consumed. Pass first as true right
// after '{', where a comma is not accepted.
bool Reader::object_next(bool first, bool& done) {
  skip_ws();
  if (at_end()) return eof_error("EOF while parsing an object");
  int c = peek();
  if (c == '}') {
    ++i_;
    done = true;
    return true;
  }
  if (!first) {
    if (c != ',') return syntax_error("expected `,` or `}`", true);
    ++i_;
    skip_ws();
    if (at_end()) return eof_error("EOF while parsing a value");
    c = peek();
    // Checked apart from the key test below, so that {"a":1,} is reported as a trailing comma and
    // not as a bad key.
    if (c == '}') return syntax_error("trailing comma", true);
  }
  if (c != '"') return syntax_error("key must be a string", true);
  done = false;
  return true;
}

// Array counterpart of object_next. It does not check that an element really starts here: for
// "[,1]" it succeeds with first true, and the value reader then refuses the comma.
bool Reader::array_next(bool first, bool& done) {
  skip_ws();
  if (at_end()) return eof_error("EOF while parsing a list");
  int c = peek();
  if (c == ']') {
    ++i_;
    done = true;
    return true;
  }
  if (!first) {
    if (c != ',') return syntax_error("expected `,` or `]`", true);
    ++i_;
    skip_ws();
    if (at_end()) return eof_error("EOF while parsing a value");
    if (peek() == ']') return syntax_error("trailing comma", true);
  }
  done = false;
  return true;
}

// For an array whose last usable element has been read: anything but ']' is an error. After a
// comma it looks one character further to tell "[1,]" (trailing comma) from "[1,2]" (trailing
// characters, reported at the 2).
bool Reader::array_end() {
  skip_ws();
  if (at_end()) return eof_error("EOF while parsing a list");
  int c = peek();
  if (c == ']') {
    ++i_;
    return true;
  }
  if (c == ',') {
    ++i_;
    skip_ws();
    if (peek() == ']') return syntax_error("trailing comma", true);
  }
  return syntax_error("trailing characters", true);
}

namespace {
int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes a code point as one to four bytes. U+20AC takes the three-byte branch and becomes E2 82
// AC. Surrogates must be ruled out beforehand, as read_string does.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8_len(std::string_view s, std::size_t i) {
  // Reads past the end yield 0x100, a value no byte can have, so a sequence cut off by the end of
  // the text fails the range tests without its own bounds checks.
  auto b = [&](std::size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0x100u; };
  unsigned c = b(i);
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80 && b(k) < 0x100; };
  // Lead bytes C0 and C1 are left out because they could only encode values that fit in a single
  // byte.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned c1 = b(i + 1);
    // After E0 a second byte below A0 would be an overlong form; after ED one above 9F would
    // encode a surrogate. Both are invalid UTF-8.
    if (c == 0xE0 && (c1 < 0xA0 || c1 > 0xBF)) return 0;
    if (c == 0xED && (c1 < 0x80 || c1 > 0x9F)) return 0;
    return cont(i + 1) && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned c1 = b(i + 1);
    // The same idea for four bytes: below 90 after F0 is overlong, and above 8F after F4 passes
    // U+10FFFF.
    if (c == 0xF0 && (c1 < 0x90 || c1 > 0xBF)) return 0;
    if (c == 0xF4 && (c1 < 0x80 || c1 > 0x8F)) return 0;
    return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}
}  // namespace

// Decodes the string at the cursor into out, which must not be relied on after a failure, since it
// may hold the part decoded so far. Escapes are resolved, and raw bytes are copied one whole UTF-8
// sequence at a time, so invalid encoding is refused.
bool Reader::read_string(std::string& out) {
  // at '"'
  ++i_;
  out.clear();
  while (true) {
    if (at_end()) return eof_error("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c == '\\') {
      ++i_;
      if (at_end()) return eof_error("EOF while parsing a string");
      char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          // Reads four hex digits into v and advances past those that are valid, so a bad digit is
          // still under the cursor when it is reported.
          auto read4 = [&](std::uint32_t& v) -> bool {
            v = 0;
            for (int k = 0; k < 4; ++k) {
              if (at_end()) return eof_error("EOF while parsing a string");
              int h = hex_value(static_cast<unsigned char>(s_[i_]));
              if (h < 0) return syntax_error("invalid escape", true);
              ++i_;
              v = v * 16 + static_cast<std::uint32_t>(h);
            }
            return true;
          };
          std::uint32_t cp = 0;
          if (!read4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return syntax_error("lone leading surrogate in hex escape", false);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s_.substr(i_, 2) != "\\u") return syntax_error("unexpected end of hex escape", false);
            i_ += 2;
            std::uint32_t lo = 0;
            if (!read4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return syntax_error("lone leading surrogate in hex escape", false);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return syntax_error("invalid escape", false);
      }
      continue;
    }
    if (c < 0x20) return syntax_error("control character (\\u0000-\\u001F) found while parsing a string", true);
    std::size_t n = utf8_len(s_, i_);
    if (n == 0) return syntax_error("invalid unicode code point", true);
    out.append(s_.substr(i_, n));
    i_ += n;
  }
}

bool Reader::read_bool(bool& out) {
  if (s_.substr(i_, 4) == "true") {
    i_ += 4;
    out = true;
    return true;
  }
  if (s_.substr(i_, 5) == "false") {
    i_ += 5;
    out = false;
    return true;
  }
  // Partial literal: advance over what matches to report the right reason.
  std::string_view want = peek() == 't' ? "true" : "false";
  std::size_t k = 0;
  while (k < want.size() && i_ + k < s_.size() && s_[i_ + k] == want[k]) ++k;
  // Text that ends while still matching, such as "tru", is an end-of-input error; a mismatch such
  // as "trux" is a syntax error at the x.
  if (i_ + k >= s_.size()) {
    i_ = s_.size();
    return eof_error("EOF while parsing a value");
  }
  i_ += k;
  return syntax_error("expected ident", true);
}

// Scans the number by the JSON grammar and picks the narrowest fitting type: Unsigned, then Signed
// for negatives, then Float. Pass a fresh Number, because integer_text is set when needed but not
// cleared.
bool Reader::read_number(Number& out) {
  std::size_t start = i_;
  bool neg = false;
  if (peek() == '-') {
    neg = true;
    ++i_;
  }
  if (at_end()) return eof_error("EOF while parsing a value");
  int c = peek();
  if (c < '0' || c > '9') return syntax_error("invalid number", true);
  std::uint64_t acc = 0;
  bool overflow = false;
  if (c == '0') {
    ++i_;
    // peek() gives -1 at the end of the text, so a lone "0" passes here while "01" is refused.
    int n = peek();
    if (n >= '0' && n <= '9') return syntax_error("invalid number", true);
  } else {
    while (!at_end() && peek() >= '0' && peek() <= '9') {
      unsigned d = static_cast<unsigned>(peek() - '0');
      // Tests before multiplying, so acc cannot wrap. With acc at 1844674407370955161 a next digit
      // of 5 still fits (UINT64_MAX) and 6 does not. Once overflow is set acc stays frozen, but
      // the remaining digits are still consumed.
      if (acc > (UINT64_MAX - d) / 10) overflow = true;
      if (!overflow) acc = acc * 10 + d;
      ++i_;
    }
  }
  bool is_float = overflow;
  if (peek() == '.') {
    is_float = true;
    ++i_;
    if (at_end()) return eof_error("EOF while parsing a value");
    if (peek() < '0' || peek() > '9') return syntax_error("invalid number", true);
    while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    ++i_;
    if (peek() == '+' || peek() == '-') ++i_;
    if (at_end()) return eof_error("EOF while parsing a value");
    if (peek() < '0' || peek() > '9') return syntax_error("invalid number", true);
    while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
  }
  if (!is_float) {
    if (!neg) {
      out.type = Number::Type::Unsigned;
      out.u = acc;
      return true;
    }
    // Negative magnitudes up to 2^63 fit. The value 2^63 itself has no positive int64 form to
    // negate, so INT64_MIN is chosen directly. Larger magnitudes fall through to the
    // floating-point path.
    if (acc <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      out.type = Number::Type::Signed;
      out.i = acc == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(acc);
      if (acc == 0) {
        // "-0" is an integer zero.
        out.type = Number::Type::Unsigned;
        out.u = 0;
      }
      return true;
    }
  }
  std::string lexeme(s_.substr(start, i_ - start));
  // With no fraction or exponent, the number got here because it was too large for 64 bits.
  // Keeping its text lets read_integer and invalid_type quote it exactly, as the double may have
  // lost digits.
  if (lexeme.find_first_of(".eE") == std::string::npos) out.integer_text = lexeme;
  char* end = nullptr;
  double v = std::strtod(lexeme.c_str(), &end);
  // Catches numbers such as 1e999; values too small for a double are not refused here.
  if (std::isinf(v)) return syntax_error("number out of range", false);
  out.type = Number::Type::Float;
  out.f = v;
  return true;
}

bool Reader::invalid_value(std::string_view met, std::string_view expected) {
  return data_error(fmt::format("invalid value: {}, expected {}", met, expected));
}

// Describes what stands at the cursor and fails in every case. Scalars are read in full first, so
// the reported position is after them and a malformed scalar yields its own syntax error instead
// of a type mismatch.
bool Reader::invalid_type(std::string_view expected) {
  skip_ws();
  if (failed()) return false;
  if (at_end()) return eof_error("EOF while parsing a value");
  int c = peek();
  std::string met;
  if (c == '"') {
    std::string s;
    if (!read_string(s)) return false;
    met = "string " + quote_text(s);
  } else if (c == 't' || c == 'f') {
    bool b = false;
    if (!read_bool(b)) return false;
    met = fmt::format("boolean `{}`", b ? "true" : "false");
  } else if (c == 'n') {
    // Reached for words that start with n but are not null. The matching letters are skipped so
    // that the error points at the first wrong one, as read_bool does.
    if (!peek_null()) {
      std::string_view want = "null";
      std::size_t k = 0;
      while (k < 4 && i_ + k < s_.size() && s_[i_ + k] == want[k]) ++k;
      if (i_ + k >= s_.size()) {
        i_ = s_.size();
        return eof_error("EOF while parsing a value");
      }
      i_ += k;
      return syntax_error("expected ident", true);
    }
    met = "null";
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    Number n;
    if (!read_number(n)) return false;
    if (n.type == Number::Type::Unsigned) {
      met = fmt::format("integer `{}`", n.u);
    } else if (n.type == Number::Type::Signed) {
      met = fmt::format("integer `{}`", n.i);
    } else if (!n.integer_text.empty()) {
      met = "integer `" + n.integer_text + "`";
    } else {
      met = "floating point `" + format_float(n.f) + "`";
    }
  } else if (c == '[') {
    // Containers are not consumed, so the column is the one just before the bracket.
    return fail(ErrorKind::Data, fmt::format("invalid type: sequence, expected {}", expected), i_);
  } else if (c == '{') {
    return fail(ErrorKind::Data, fmt::format("invalid type: map, expected {}", expected), i_);
  } else {
    return syntax_error("expected value", true);
  }
  return data_error(fmt::format("invalid type: {}, expected {}", met, expected));
}

// Shared range check for the integer kinds. On success both u and i are filled, and the caller
// takes the one that matches its signedness; for an unsigned type a value above INT64_MAX is
// meaningful only in u.
bool read_integer(Reader& r, std::string_view type_name, std::int64_t min, std::uint64_t max, bool is_signed,
                  std::uint64_t& u, std::int64_t& i) {
  r.skip_ws();
  int c = r.peek();
  if (!(c == '-' || (c >= '0' && c <= '9'))) return r.invalid_type(type_name);
  Number n;
  if (!r.read_number(n)) return false;
  // Must come before the general Float test: an integer too big for 64 bits is also typed Float,
  // but it is a value out of range and not a wrong type.
  if (n.type == Number::Type::Float && !n.integer_text.empty()) {
    return r.invalid_value("integer `" + n.integer_text + "`", type_name);
  }
  // Numbers written with a fraction or exponent are refused even when whole: 1e3 is reported as
  // floating point `1000.0`.
  if (n.type == Number::Type::Float) {
    return r.data_error(fmt::format("invalid type: floating point `{}`, expected {}", format_float(n.f), type_name));
  }
  if (n.type == Number::Type::Unsigned) {
    if (n.u > max) return r.invalid_value(fmt::format("integer `{}`", n.u), type_name);
    u = n.u;
    i = static_cast<std::int64_t>(n.u);
    return true;
  }
  // Only negatives get here, since read_number turns "-0" into Unsigned 0. An unsigned field
  // therefore accepts -0 and refuses -1, while an i8 refuses -129 through min.
  if (!is_signed || n.i < min) return r.invalid_value(fmt::format("integer `{}`", n.i), type_name);
  i = n.i;
  u = static_cast<std::uint64_t>(n.i);
  return true;
}

namespace {
bool read_number_value(Reader& r, std::string_view type_name, double& out) {
  r.skip_ws();
  int c = r.peek();
  if (!(c == '-' || (c >= '0' && c <= '9'))) return r.invalid_type(type_name);
  Number n;
  if (!r.read_number(n)) return false;
  switch (n.type) {
    case Number::Type::Unsigned: out = static_cast<double>(n.u); break;
    case Number::Type::Signed: out = static_cast<double>(n.i); break;
    case Number::Type::Float: out = n.f; break;
  }
  return true;
}
}  // namespace

bool read_f64(Reader& r, double& out) { return read_number_value(r, "f64", out); }

bool read_f32(Reader& r, float& out) {
  double d = 0;
  if (!read_number_value(r, "f32", d)) return false;
  // Beyond the 32-bit range the value becomes an infinity of its sign
  // (round to nearest: FLT_MAX plus half an ulp and above overflow).
  const double limit = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
  // The limit equals 2^128 - 2^103. The comparison includes it because that tie rounds to even,
  // which is upward to infinity. Handling these values here also keeps the cast below within
  // float's range, outside of which the conversion is undefined.
  if (std::fabs(d) >= limit) {
    out = d < 0 ? -INFINITY : INFINITY;
  } else {
    out = static_cast<float>(d);
  }
  return true;
}

// Validates and discards one value. The stack holds the closing bracket of each open container, so
// nesting uses heap memory and leaves the depth budget alone. For {"a":[1,2]} it grows to "}" then
// "}]", and the read ends when it is empty after a value.
bool Reader::skip_value() {
  // Iterative: the value of an unknown member may nest without limit.
  std::vector<char> stack;
  while (true) {
    skip_ws();
    if (at_end()) return eof_error("EOF while parsing a value");
    int c = peek();
    bool opened = false;
    if (c == '{') {
      ++i_;
      stack.push_back('}');
      bool done = false;
      if (!object_next(true, done)) return false;
      if (!done) {
        std::string key;
        if (!read_string(key)) return false;
        skip_ws();
        if (at_end()) return eof_error("EOF while parsing an object");
        if (peek() != ':') return syntax_error("expected `:`", true);
        ++i_;
        opened = true;
      } else {
        // An empty container is a finished value, so it is popped at once and control goes on to
        // the closing loop below.
        stack.pop_back();
      }
    } else if (c == '[') {
      ++i_;
      stack.push_back(']');
      bool done = false;
      if (!array_next(true, done)) return false;
      if (!done) {
        opened = true;
      } else {
        stack.pop_back();
      }
    } else if (c == '"') {
      std::string s;
      if (!read_string(s)) return false;
    } else if (c == 't' || c == 'f') {
      bool b;
      if (!read_bool(b)) return false;
    } else if (c == 'n') {
      // peek_null has already failed, so invalid_type ends up reporting the misspelled or cut-off
      // literal rather than a type mismatch.
      if (!peek_null()) return invalid_type("a value");
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      Number n;
      if (!read_number(n)) return false;
    } else {
      return syntax_error("expected value", true);
    }
    if (opened) continue;  // read the first member value / element
    // A value ended: close containers or move to the next member/element.
    while (!stack.empty()) {
      bool done = false;
      if (stack.back() == '}') {
        if (!object_next(false, done)) return false;
        if (done) {
          stack.pop_back();
          continue;
        }
        std::string key;
        if (!read_string(key)) return false;
        skip_ws();
        if (at_end()) return eof_error("EOF while parsing an object");
        if (peek() != ':') return syntax_error("expected `:`", true);
        ++i_;
      } else {
        if (!array_next(false, done)) return false;
        if (done) {
          stack.pop_back();
          continue;
        }
      }
      break;
    }
    if (stack.empty()) return true;
  }
}

// Builds a json value by recursion, with enter() and leave() bounding the depth. leave() is
// reached on success alone, so a reader that has failed should not be used to read further values.
bool Reader::read_any(nlohmann::json& out) {
  skip_ws();
  if (at_end()) return eof_error("EOF while parsing a value");
  int c = peek();
  if (c == '{') {
    if (!enter()) return false;
    ++i_;
    out = nlohmann::json::object();
    bool first = true;
    while (true) {
      bool done = false;
      if (!object_next(first, done)) return false;
      first = false;
      if (done) break;
      std::string key;
      if (!read_string(key)) return false;
      skip_ws();
      if (at_end()) return eof_error("EOF while parsing an object");
      if (peek() != ':') return syntax_error("expected `:`", true);
      ++i_;
      nlohmann::json v;
      if (!read_any(v)) return false;
      // A repeated key overwrites the earlier one, so the last value is kept.
      out[key] = std::move(v);
    }
    leave();
    return true;
  }
  if (c == '[') {
    if (!begin_array()) return false;
    out = nlohmann::json::array();
    bool first = true;
    while (true) {
      bool done = false;
      if (!array_next(first, done)) return false;
      first = false;
      if (done) break;
      nlohmann::json v;
      if (!read_any(v)) return false;
      out.push_back(std::move(v));
    }
    leave();
    return true;
  }
  if (c == '"') {
    std::string s;
    if (!read_string(s)) return false;
    out = std::move(s);
    return true;
  }
  if (c == 't' || c == 'f') {
    bool b = false;
    if (!read_bool(b)) return false;
    out = b;
    return true;
  }
  if (c == 'n') {
    if (!peek_null()) return invalid_type("a value");
    out = nullptr;
    return true;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    Number n;
    if (!read_number(n)) return false;
    if (n.type == Number::Type::Unsigned) {
      out = n.u;
    } else if (n.type == Number::Type::Signed) {
      out = n.i;
    } else {
      // Integers beyond 64 bits end up here too and are stored as the nearest double.
      out = n.f;
    }
    return true;
  }
  return syntax_error("expected value", true);
}

}  // namespace tarvik::jsonrec
