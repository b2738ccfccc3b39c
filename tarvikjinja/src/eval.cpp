/*
 * Renders a parsed template: the Renderer walks the statement nodes, evaluates their expressions
 * against a stack of variable scopes and appends the results to one output string. render_template
 * builds a Renderer, opens a BudgetScope on its budget and calls render, which calls eval; eval
 * wraps eval_inner, and that hands operators, tests, filters, methods and functions to binary,
 * test, filter, method and call. Errors are texts carried in Expected results and passed straight
 * up. Helpers that charge work may stop early with a short or empty result and leave it to eval to
 * report the exhausted budget, so their results must pass through eval before they are relied on.
 */
#include "tarvikjinja/eval.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <numeric>
#include <optional>

#include "unicode.hpp"
#include "work_budget.hpp"

namespace tarvikjinja {

namespace {

using tarvik::unexpected;
using K = TemplateValue::Kind;
using VResult = tarvik::Expected<TemplateValue, std::string>;
using SResult = tarvik::Expected<std::string, std::string>;
using BResult = tarvik::Expected<bool, std::string>;

// Bounds on what one expression may build, so a template cannot exhaust
// memory with "x" * 10**12 or range(10**12).
// Templates come from model files, so a render is bounded: the text it
// writes, the strings and arrays one expression builds, the loop iterations
// it runs and the nesting of the values it makes.
constexpr std::size_t kMaxBuiltString = std::size_t{16} << 20;
// Bounds the text of the whole render. It is checked after an append, so the buffer can pass it by
// one text node or one value before the render fails.
constexpr std::size_t kMaxOutput = std::size_t{16} << 20;
// 1,048,576 elements: range(1048576) still passes, range(1048577) is refused.
constexpr std::int64_t kMaxRange = std::int64_t{1} << 20;
// 2,097,152 iterations, summed over all loops of a render. A loop with a filter counts its items
// once for the filter pass and then counts the kept ones again.
constexpr std::uint64_t kMaxIterations = std::uint64_t{1} << 21;
// eval refuses a result nested deeper than this. py_repr and to_json call themselves once per
// level, so the limit also bounds how much stack they use.
constexpr std::uint32_t kMaxValueDepth = 256;
// The work budget of one render (see work_budget.hpp): every expression
// evaluated, statement run and loop iteration is a step, as is each element
// that a filter, comparison or membership test walks (a sort pays for its
// comparisons before it starts) and every 8 bytes a text search goes
// through. Bytes are the memory the render builds, at what it takes: every
// string an expression yields (copies included), at the size of its heap
// block, and every array or map made (a slot per element, the heap text of
// the strings in it, map entries with their keys). A filter about to build a
// large array checks first that the budget can pay for it.
//
// Measured on the reference corpus of real chat templates: over a
// 401-message conversation (470 KB of content) at most 58,343 steps (qwen3,
// about 145 per message) and 3.6 MB (phi3_mini, about 7.7 per byte of
// content); with 2 MiB of content (a request body's limit) at most 790,000
// steps and 22 MB; with 70,000 empty messages at most 5.3 million steps and
// 32 MB. The limits are far above that and end a runaway template within a
// fraction of a second, its memory bounded by about the byte limit (a loop
// doubling an 8 MB string is refused after about 0.25 s; a list of 6 million
// characters mapped to upper case is refused at about 290 MB of memory).
constexpr std::uint64_t kMaxWorkSteps = std::uint64_t{1} << 25;
// Sixteen times kMaxBuiltString. A string may pass its own size check and still fail the render,
// because this limit applies to what the render has built in total.
constexpr std::uint64_t kMaxWorkBytes = std::uint64_t{1} << 28;

// One wording for two routes: operators, joins and indent return it directly, and budget_error
// returns it when a text helper such as py_repr has flagged the budget as too large.
std::string too_large() { return "Result is too large"; }

// The operands are written by fmt_debug, which cuts long forms, so the message stays short for
// huge values. Adding 1 and "a" gives: '+' unsupported for Int(1) and String("a").
std::string err_unsupported(std::string_view op, const TemplateValue& a, const TemplateValue& b) {
  return "'" + std::string(op) + "' unsupported for " + fmt_debug(a) + " and " + fmt_debug(b);
}

// The names that call() answers. They live in no scope, so the `is defined` test asks here after a
// lookup has failed; a function added to call() has to be added here too, or `is defined` will
// deny it.
bool is_builtin_function(std::string_view name) {
  return name == "raise_exception" || name == "namespace" || name == "range" || name == "strftime_now" ||
         name == "dict";
}

// ---------------------------------------------------------------- text forms

std::string py_repr_string(const std::string& s) {
  // Python's choice of quote: single quotes, unless the text holds a single quote and no double
  // one. So it's becomes "it's", while a text holding both kinds is put in single quotes with its
  // own single quotes escaped.
  const bool has_single = s.find('\'') != std::string::npos;
  const bool has_double = s.find('"') != std::string::npos;
  const char q = has_single && !has_double ? '"' : '\'';
  std::string out(1, q);
  // The bytes are read as unsigned so that those of multi-byte characters, 0x80 and up, do not
  // come out negative and match the `c < 0x20` test below. They are copied through unchanged.
  for (unsigned char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == static_cast<unsigned char>(q)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += q;
  return out;
}

// Python's repr() of a value (used for arrays and maps turned into text).
std::string py_repr(const TemplateValue& v) {
  switch (v.kind()) {
    case K::String: return py_repr_string(v.as_string());
    case K::Int: return std::to_string(v.as_int());
    case K::Bool: return v.as_bool() ? "True" : "False";
    case K::Float: return format_float(v.as_float());
    case K::Null: return "None";
    // Inside a container an undefined element leaves an empty place: an array of an undefined
    // value and 1 is written as "[, 1]".
    case K::Undefined: return "";
    // Shared parts can make a value's text far longer than what was built
    // for it: the text stops at the bound and the render fails.
    case K::Array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v.as_array()) {
        // The size is checked before an element is added, and it is the size of this level's text
        // alone. A nested value checks its own text, and the outer loop sees the sum once it is
        // appended. The bracket is still closed after a stop, but the text is not used, as the
        // render fails.
        if (out.size() > kMaxBuiltString) {
          detail::refuse_too_large();
          break;
        }
        if (!first) out += ", ";
        first = false;
        out += py_repr(e);
      }
      return out + "]";
    }
    case K::Map: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, e] : v.as_map()) {
        if (out.size() > kMaxBuiltString) {
          detail::refuse_too_large();
          break;
        }
        if (!first) out += ", ";
        first = false;
        out += py_repr_string(k) + ": " + py_repr(e);
      }
      return out + "}";
    }
  }
  return "";
}

// A value as text the way `~`, `join` and `string` write it.
std::string to_str(const TemplateValue& v) {
  // Differs from py_repr for a string at the top, which comes out without quotes; strings inside
  // an array or map go through py_repr and keep them. So "a" is written as a, and ["a"] as ['a'].
  switch (v.kind()) {
    case K::String: return v.as_string();
    case K::Int: return std::to_string(v.as_int());
    case K::Bool: return v.as_bool() ? "True" : "False";
    case K::Float: return format_float(v.as_float());
    case K::Null: return "None";
    case K::Undefined: return "";
    default: return py_repr(v);
  }
}

// Appends to `out`, so nested calls from to_json share one buffer. The loop relies on uni::decode
// moving `pos` forward past the character it returns.
void json_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t pos = 0;
  char buf[16];
  while (pos < s.size()) {
    const char32_t cp = uni::decode(s, pos);
    // `continue` belongs to the while loop, not the switch: a character with its own escape skips
    // the general code below, which would write it a second time.
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      // Characters that could close an HTML context are escaped as well.
      case '<': out += "\\u003c"; continue;
      case '>': out += "\\u003e"; continue;
      case '&': out += "\\u0026"; continue;
      case '\'': out += "\\u0027"; continue;
      default: break;
    }
    if (cp < 0x20 || cp >= 0x7f) {
      if (cp >= 0x10000) {
        const char32_t v = cp - 0x10000;
        std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", static_cast<unsigned>(0xD800 + (v >> 10)),
                      static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
      } else {
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      }
      out += buf;
    } else {
      out += static_cast<char>(cp);
    }
  }
  out += '"';
}

// JSON as the reference's `tojson` writes it: keys sorted, ASCII only.
void to_json(std::string& out, const TemplateValue& v, const std::string* indent, int level) {
  // Reads through `indent`, so it may be called only when an indent was given; a null indent means
  // the one-line form.
  auto newline = [&](int lvl) {
    out += '\n';
    for (int i = 0; i < lvl; ++i) out += *indent;
  };
  switch (v.kind()) {
    case K::Null:
    case K::Undefined: out += "null"; return;
    case K::Bool: out += v.as_bool() ? "true" : "false"; return;
    case K::Int: out += std::to_string(v.as_int()); return;
    case K::Float: {
      // NaN and Infinity are spelled as Python's json module spells them; format_float would write
      // "nan" and "inf".
      const double d = v.as_float();
      if (std::isnan(d)) out += "NaN";
      else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
      else out += format_float(d);
      return;
    }
    case K::String: json_string(out, v.as_string()); return;
    case K::Array: {
      const auto& a = v.as_array();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (std::size_t i = 0; i < a.size(); ++i) {
        // Leaves the text without its closing brackets. That does no harm, because
        // refuse_too_large makes the render fail and the partial text is dropped.
        if (out.size() > kMaxBuiltString) return detail::refuse_too_large();
        // With an indent the line break follows the comma, so the space after it is left out: [1,
        // 2] on one line, but "[", "1," and "2" on lines of their own when indented.
        if (i) out += indent ? "," : ", ";
        if (indent) newline(level + 1);
        to_json(out, a[i], indent, level + 1);
      }
      if (indent) newline(level);
      out += ']';
      return;
    }
    case K::Map: {
      const auto& m = v.as_map();
      if (m.empty()) {
        out += "{}";
        return;
      }
      // Sorts pointers, so the map keeps its insertion order and no entry is copied. Keys are
      // unique, so there are no ties and an unstable sort gives one fixed order. The comparison is
      // by bytes: "B" comes before "a".
      std::vector<const TemplateMap::Entry*> entries;
      for (const auto& e : m) entries.push_back(&e);
      std::sort(entries.begin(), entries.end(), [](auto* x, auto* y) { return x->first < y->first; });
      out += '{';
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (out.size() > kMaxBuiltString) return detail::refuse_too_large();
        if (i) out += indent ? "," : ", ";
        if (indent) newline(level + 1);
        json_string(out, entries[i]->first);
        out += ": ";
        to_json(out, entries[i]->second, indent, level + 1);
      }
      if (indent) newline(level);
      out += '}';
      return;
    }
  }
}

// The first occurrence of `needle` in `hay` at or after `from`, or npos.
// A naive search (as std::string::find does) takes up to needle-length
// steps per position, fine for short needles but quadratic for long,
// repetitive ones; those go to the C library's search, which is linear in
// the lengths. The render is charged a step per 8 bytes searched (about what
// a step of evaluation costs at the searches' slowest), so that a filter
// searching a long text for each of many items stops at the budget.
std::size_t find_text(std::string_view hay, std::string_view needle, std::size_t from = 0) {
  // Without this the pointer arithmetic below would leave the text and `end - from` would wrap to
  // a huge charge. `from` equal to the size is allowed and searches an empty rest.
  if (from > hay.size()) return std::string::npos;
  std::size_t hit;
  if (needle.size() <= 32) {
    hit = hay.find(needle, from);
  } else {
    // memmem searches the rest of the text from `from`, but the hit is measured from the start of
    // `hay`, as std::string_view::find measures it, so both branches give the same kind of offset.
    const void* p = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
    hit = p ? static_cast<std::size_t>(static_cast<const char*>(p) - hay.data()) : std::string::npos;
  }
  // Only the stretch that was searched is charged. In an 800-byte text with an 8-byte needle found
  // at 80, `end` is 88 and the cost is 1 + 11 steps; a miss costs 1 + 100. The extra step makes
  // searches of empty texts cost something as well.
  const std::size_t end = hit == std::string::npos ? hay.size() : std::min(hay.size(), hit + needle.size());
  detail::charge_work(1 + (end - from) / 8);
  return hit;
}

// The byte offset at which character `n` of a text starts (characters are
// counted as uni::length counts them); the text's size past its last one.
std::size_t char_offset(std::string_view s, std::size_t n) {
  // Continuation bytes start no character, so they are passed over without counting. In "aéb",
  // whose bytes are 61 C3 A9 62, character 2 starts at offset 3: `a` and the first byte of `é` use
  // up the count, and the third byte is skipped.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (uni::is_continuation(static_cast<unsigned char>(s[i]))) continue;
    if (n-- == 0) return i;
  }
  return s.size();
}

// ---------------------------------------------------------------- arithmetic

std::int64_t wrap_add(std::int64_t a, std::int64_t b) {
  // Signed overflow is undefined in C++, so the sum is made unsigned, where it wraps: INT64_MAX +
  // 1 gives INT64_MIN. wrap_sub and wrap_mul work the same way.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrap_sub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
std::int64_t wrap_mul(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}
// For ints and floats only; as_float throws for other kinds, so callers check is_number first.
// Ints beyond 2^53 are rounded to the nearest double.
double num(const TemplateValue& v) { return v.is_int() ? static_cast<double>(v.as_int()) : v.as_float(); }

// Floor division and modulo as Python defines them (the remainder takes the
// divisor's sign). The one overflowing case, INT64_MIN // -1, wraps.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  // Handled apart because INT64_MIN / -1 is undefined in C++. A zero divisor is undefined too and
  // has to be ruled out by the caller, as binary does.
  if (b == -1) return wrap_sub(0, a);
  std::int64_t q = a / b;
  // C++ division drops the fraction toward zero, so a quotient that is negative and not exact is
  // one too high: -7 / 2 gives -3 with remainder -1, and the signs differ, so the result is -4.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  // Every integer divides evenly by -1, and INT64_MIN % -1 is undefined in C++.
  if (b == -1) return 0;
  std::int64_t r = a % b;
  // The C++ remainder takes the sign of `a`. For -7 and 3 it is -1, moved by 3 to 2; for 7 and -3
  // it is 1, moved to -2.
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}
double float_mod(double a, double b) {
  // fmod also takes the dividend's sign: for -5.5 and 2.0 it gives -1.5, which becomes 0.5. A zero
  // remainder is left as fmod returned it.
  double r = std::fmod(a, b);
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

// Bytes an array's copy costs: its slots and the texts held directly in it
// (nested arrays and maps are shared, not copied).
std::size_t shallow_bytes(const TemplateArray& a) {
  std::size_t n = a.size() * sizeof(TemplateValue);
  for (const auto& e : a)
    if (e.is_string()) n += e.as_string().size();
  return n;
}

// Repeats a string or an array `n` times; any other kind would make as_array throw, so binary
// checks the kind first. Zero or a negative count gives an empty value of the same kind as the
// input.
VResult repeat(const TemplateValue& seq, std::int64_t n) {
  if (n <= 0) return seq.is_string() ? TemplateValue(std::string()) : TemplateValue(TemplateArray{});
  if (seq.is_string()) {
    const auto& s = seq.as_string();
    // The limit is divided rather than the sizes multiplied, so the test cannot overflow for a
    // huge `n`. A 3-byte text may be repeated 5,592,405 times; once more is refused before
    // anything is allocated.
    if (!s.empty() && static_cast<std::uint64_t>(n) > kMaxBuiltString / s.size()) {
      return unexpected(std::string("Repetition result is too large"));
    }
    std::string out;
    out.reserve(s.size() * static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) out += s;
    return TemplateValue(std::move(out));
  }
  const auto& a = seq.as_array();
  // The same test on the bytes of slots and texts. A non-empty array takes at least one slot, so
  // the divisor is not zero.
  if (!a.empty() && static_cast<std::uint64_t>(n) > kMaxBuiltString / shallow_bytes(a)) {
    return unexpected(std::string("Repetition result is too large"));
  }
  TemplateArray out;
  for (std::int64_t i = 0; i < n; ++i) out.insert(out.end(), a.begin(), a.end());
  return TemplateValue(std::move(out));
}

// Applies an operator to two operands that are already evaluated; eval_inner uses it for
// expressions, test for comparisons by name and the sum filter for adding. Booleans are not
// numbers here, so true + 1 fails as unsupported.
VResult binary(BinOpKind op, const TemplateValue& a, const TemplateValue& b) {
  const bool ints = a.is_int() && b.is_int();
  const bool nums = a.is_number() && b.is_number();
  switch (op) {
    case BinOpKind::Eq: return TemplateValue(a == b);
    case BinOpKind::Ne: return TemplateValue(!(a == b));
    case BinOpKind::Lt:
    case BinOpKind::Gt:
    case BinOpKind::Le:
    case BinOpKind::Ge: {
      int cmp;
      // Two ints are compared as ints, because as doubles neighbours above 2^53 become equal:
      // 9007199254740993 would not be greater than 9007199254740992.
      if (ints) {
        cmp = a.as_int() < b.as_int() ? -1 : (a.as_int() > b.as_int() ? 1 : 0);
      } else if (nums) {
        const double x = num(a), y = num(b);
        // NaN has no order, so all four comparisons are false. Without this exit `cmp` would be 0,
        // and <= and >= would come out true.
        if (std::isnan(x) || std::isnan(y)) return TemplateValue(false);
        cmp = x < y ? -1 : (x > y ? 1 : 0);
      } else if (a.is_string() && b.is_string()) {
        // compare() may return any negative or positive number, so it is reduced to -1, 0 or 1.
        // The order is by bytes, which for UTF-8 is also the order of the code points.
        const int c = a.as_string().compare(b.as_string());
        cmp = c < 0 ? -1 : (c > 0 ? 1 : 0);
      } else {
        return TemplateValue(false);  // no ordering between other kinds
      }
      switch (op) {
        case BinOpKind::Lt: return TemplateValue(cmp < 0);
        case BinOpKind::Gt: return TemplateValue(cmp > 0);
        case BinOpKind::Le: return TemplateValue(cmp <= 0);
        default: return TemplateValue(cmp >= 0);
      }
    }
    case BinOpKind::Add:
      if (ints) return TemplateValue(wrap_add(a.as_int(), b.as_int()));
      if (nums) return TemplateValue(num(a) + num(b));
      if (a.is_string() && b.is_string()) {
        // Checked on the sizes, before the joined text is allocated.
        if (a.as_string().size() + b.as_string().size() > kMaxBuiltString) return unexpected(too_large());
        return TemplateValue(a.as_string() + b.as_string());
      }
      if (a.is_array() && b.is_array()) {
        if (shallow_bytes(a.as_array()) + shallow_bytes(b.as_array()) > kMaxBuiltString) {
          return unexpected(too_large());
        }
        TemplateArray out = a.as_array();
        out.insert(out.end(), b.as_array().begin(), b.as_array().end());
        return TemplateValue(std::move(out));
      }
      return unexpected(err_unsupported("+", a, b));
    case BinOpKind::Sub:
      if (ints) return TemplateValue(wrap_sub(a.as_int(), b.as_int()));
      if (nums) return TemplateValue(num(a) - num(b));
      return unexpected(err_unsupported("-", a, b));
    case BinOpKind::Mul:
      if (ints) return TemplateValue(wrap_mul(a.as_int(), b.as_int()));
      if (nums) return TemplateValue(num(a) * num(b));
      if ((a.is_string() || a.is_array()) && b.is_int()) return repeat(a, b.as_int());
      if (a.is_int() && (b.is_string() || b.is_array())) return repeat(b, a.as_int());
      return unexpected(err_unsupported("*", a, b));
    case BinOpKind::Div:
      // Division gives a float even for two ints: 7 / 2 is 3.5 and 6 / 3 is 2.0. Comparing the
      // converted divisor with 0 catches 0, 0.0 and -0.0 alike.
      if (nums) {
        if (num(b) == 0) return unexpected(std::string("Division by zero"));
        return TemplateValue(num(a) / num(b));
      }
      return unexpected(err_unsupported("/", a, b));
    case BinOpKind::FloorDiv:
      // Two ints stay ints, so 7 // 2 is 3; with a float on either side the floored quotient is a
      // float, 3.0.
      if (ints) {
        if (b.as_int() == 0) return unexpected(std::string("Division by zero"));
        return TemplateValue(floor_div(a.as_int(), b.as_int()));
      }
      if (nums) {
        if (num(b) == 0) return unexpected(std::string("Division by zero"));
        return TemplateValue(std::floor(num(a) / num(b)));
      }
      return unexpected(err_unsupported("//", a, b));
    case BinOpKind::Mod:
      if (ints) {
        if (b.as_int() == 0) return unexpected(std::string("Modulo by zero"));
        return TemplateValue(floor_mod(a.as_int(), b.as_int()));
      }
      if (nums) {
        if (num(b) == 0) return unexpected(std::string("Modulo by zero"));
        return TemplateValue(float_mod(num(a), num(b)));
      }
      return unexpected(err_unsupported("%", a, b));
    case BinOpKind::Pow:
      // Squares the base once per bit of the exponent and multiplies it in where the bit is set,
      // so the loop runs at most 63 times. For 3 ** 5, bits 101: result 3, base 9, then 81, then
      // result 3 * 81 = 243. The unsigned product wraps on overflow. A negative exponent goes to
      // the float branch: 2 ** -1 is 0.5.
      if (ints && b.as_int() >= 0) {
        std::uint64_t base = static_cast<std::uint64_t>(a.as_int()), result = 1;
        std::int64_t e = b.as_int();
        while (e > 0) {
          if (e & 1) result *= base;
          base *= base;
          e >>= 1;
        }
        return TemplateValue(static_cast<std::int64_t>(result));
      }
      if (nums) {
        // std::pow would answer infinity here; a template gets the error that a division would
        // give.
        if (num(a) == 0 && num(b) < 0) return unexpected(std::string("Division by zero"));
        return TemplateValue(std::pow(num(a), num(b)));
      }
      return unexpected(err_unsupported("**", a, b));
    case BinOpKind::Concat: {
      // `~` takes operands of any kind, so 1 ~ none is "1None". The size is known only once both
      // texts exist, so the check follows the concatenation.
      std::string s = to_str(a);
      s += to_str(b);
      if (s.size() > kMaxBuiltString) return unexpected(too_large());
      return TemplateValue(std::move(s));
    }
    case BinOpKind::In:
    case BinOpKind::NotIn: {
      bool found = false;
      // For a map this asks about keys, for a string about a part of the text. A left side that is
      // not a string is simply not found, so 1 in "123" is false, as is a search in a kind that
      // holds nothing.
      if (b.is_map()) {
        found = a.is_string() && b.as_map().contains(a.as_string());
      } else if (b.is_string()) {
        found = a.is_string() && find_text(b.as_string(), a.as_string()) != std::string::npos;
      } else if (b.is_array()) {
        // The full length is charged before the walk, even when an early element matches.
        detail::charge_work(b.as_array().size());
        for (const auto& e : b.as_array())
          if (e == a) {
            found = true;
            break;
          }
      }
      return TemplateValue(op == BinOpKind::In ? found : !found);
    }
    case BinOpKind::And:
    case BinOpKind::Or: break;  // handled with short-circuit by the caller
  }
  return unexpected(std::string("unsupported operator"));
}

// The indexes a slice selects: `count` of them, from `first` on by `step`.
struct SliceRange {
  std::int64_t first = 0;
  std::int64_t step = 1;
  std::size_t count = 0;
  // Valid for k below `count`. With first 4, step -2 and count 2 it gives 4 and then 2.
  std::size_t at(std::size_t k) const noexcept {
    return static_cast<std::size_t>(first + static_cast<std::int64_t>(k) * step);
  }
};

// Python slicing of a length-n sequence.
tarvik::Expected<SliceRange, std::string> slice_range(std::int64_t n, const TemplateValue& start,
                                                      const TemplateValue& stop, const TemplateValue& step_v) {
  // Anything but an int, including a part the template left out, counts as not given: step 1 here,
  // and the default bounds below.
  std::int64_t step = step_v.is_int() ? step_v.as_int() : 1;
  if (step == 0) return unexpected(std::string("Slice step cannot be zero"));
  // Brings a bound into the sequence. For n = 5, -2 becomes 3; -9 becomes 0, or -1 when stepping
  // backward, which stands for "before the first element"; 9 becomes 5, or 4 when stepping
  // backward, as that walk starts at the last element.
  auto bound = [&](const TemplateValue& v, std::int64_t dflt) -> std::int64_t {
    if (!v.is_int()) return dflt;
    std::int64_t i = v.as_int();
    if (i < 0) {
      i = i < -n ? (step < 0 ? -1 : 0) : i + n;
    } else if (i >= n) {
      i = step < 0 ? n - 1 : n;
    }
    return i;
  };
  const std::int64_t lo = bound(start, step < 0 ? n - 1 : 0);
  const std::int64_t hi = bound(stop, step < 0 ? -1 : n);
  // Both bounds lie in [-1, n], so the span fits; the step's magnitude is
  // taken unsigned, as -INT64_MIN does not fit.
  const std::uint64_t span = step > 0 ? static_cast<std::uint64_t>(hi - lo) : static_cast<std::uint64_t>(lo - hi);
  const std::uint64_t stride = step > 0 ? static_cast<std::uint64_t>(step) : 0 - static_cast<std::uint64_t>(step);
  SliceRange r{lo, step, 0};
  // The comparison comes first because `span` has wrapped when the range is empty. For n = 5 and
  // [4:0:-2], span is 4 and stride 2, so count is 3 / 2 + 1 = 2: elements 4 and 2. For [1:5:3] it
  // is 3 / 3 + 1 = 2: elements 1 and 4.
  if ((step > 0 ? hi > lo : lo > hi)) r.count = static_cast<std::size_t>((span - 1) / stride + 1);
  return r;
}

// The characters of a text, each as its own piece of it. The render is
// charged for them before they are made; once the budget is exhausted the
// result is empty (and the render fails).
std::vector<std::string_view> code_points(std::string_view s) {
  // The pieces point into `s`, so the text has to outlive the result. Callers must also accept an
  // empty result for a non-empty text, which is what an exhausted budget gives.
  const std::size_t n = uni::length(s);
  std::vector<std::string_view> out;
  if (!detail::charge_work(n, n * sizeof(std::string_view))) return out;
  out.reserve(n);
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    uni::decode(s, pos);
    out.push_back(s.substr(start, pos - start));
  }
  return out;
}

// ---------------------------------------------------------------- arguments

struct Args {
  // Evaluated arguments in the order written, positional and named apart. Lookups return pointers
  // into these vectors, valid while the Args is left as it is.
  std::vector<TemplateValue> pos;
  std::vector<std::pair<std::string, TemplateValue>> kw;

  // The argument at position i, or given by name.
  const TemplateValue* get(std::size_t i, std::string_view name) const {
    // A name wins over a position, so default('a', default_value='b') uses "b". Of two arguments
    // with the same name the first counts. A position beyond the list, such as SIZE_MAX, makes the
    // lookup by name only.
    for (const auto& [k, v] : kw)
      if (k == name) return &v;
    return i < pos.size() ? &pos[i] : nullptr;
  }
  // The default stands in for an argument that was not given; one given as none is returned as
  // none.
  TemplateValue value(std::size_t i, std::string_view name, TemplateValue dflt = {}) const {
    const auto* v = get(i, name);
    return v ? *v : dflt;
  }
  bool flag(std::size_t i, std::string_view name, bool dflt) const {
    const auto* v = get(i, name);
    return v ? is_truthy(*v) : dflt;
  }
};

// Looks up "a.b.0" style attribute paths (dots separate map keys or array
// positions).
TemplateValue attr_path(const TemplateValue& v, std::string_view path) {
  // Takes one part of the path per round: for {"a": [7]} and "a.0" the first round yields the
  // array and the second 7. A missing key gives undefined, and a further part of the path then
  // ends the walk with undefined. An empty path gives the value itself.
  TemplateValue cur = v;
  while (!path.empty()) {
    const auto dot = path.find('.');
    const std::string_view part = path.substr(0, dot);
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    if (cur.is_map()) {
      const auto* e = cur.as_map().find(part);
      cur = e ? *e : TemplateValue();
    } else if (cur.is_array()) {
      std::size_t idx = 0;
      auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), idx);
      // The whole part has to be digits and in range. from_chars takes no minus sign for an
      // unsigned type, so "-1" gives undefined and does not count from the end.
      if (ec != std::errc() || p != part.data() + part.size() || idx >= cur.as_array().size()) return {};
      // The element is copied before it is assigned, because it lives in storage that `cur` may be
      // the last to hold.
      cur = TemplateValue(cur.as_array()[idx]);
    } else {
      return {};
    }
  }
  return cur;
}

// The elements a filter walks, as an array: an array itself (shared, not
// copied), a map's keys or a string's characters. The walk is charged a step
// per element; characters are made only when the budget can pay for their
// slots (the result is empty otherwise, and the render fails).
TemplateValue as_sequence(const TemplateValue& v) {
  if (v.is_array()) {
    detail::charge_work(v.as_array().size());
    return v;
  }
  // Null, undefined and other kinds fall through to an empty array, so a filter that wants an
  // error for numbers calls is_sequence_like first.
  TemplateArray out;
  if (v.is_map()) {
    detail::charge_work(v.as_map().size());
    out.reserve(v.as_map().size());
    for (const auto& e : v.as_map()) out.emplace_back(e.first);
  } else if (v.is_string()) {
    const std::string_view s = v.as_string();
    const std::size_t n = uni::length(s);
    if (detail::charge_work(n) && detail::can_build(n * sizeof(TemplateValue))) {
      out.reserve(n);
      for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t start = pos;
        uni::decode(s, pos);
        out.emplace_back(s.substr(start, pos - start));
      }
    }
  }
  return TemplateValue(std::move(out));
}

// Builds an array element by element, as map, select and split do, checking
// before each element that the budget could pay for the array so far (the
// array is charged when it becomes a value): one the budget cannot pay for
// is never built in full.
class ArrayBuilder {
 public:
  // False, with the element left out, once the budget could not pay.
  bool push(TemplateValue v) {
    // The new element is counted before the check and stays counted when it is refused. A caller
    // must stop at the first false.
    bytes_ += sizeof(TemplateValue) + v.string_bytes();
    if (!detail::can_build(bytes_)) return false;
    items_.push_back(std::move(v));
    return true;
  }
  // Moves the elements out, which is also when they are charged; call it once, at the end.
  TemplateValue take() { return TemplateValue(std::move(items_)); }

 private:
  TemplateArray items_;
  // Slots plus heap text of the elements so far. It is an estimate for can_build, not a charge.
  std::uint64_t bytes_ = 0;
};

// Null and undefined count as empty sequences, so a missing variable joined or sorted gives an
// empty result and not an error.
bool is_sequence_like(const TemplateValue& v) { return v.is_array() || v.is_map() || v.is_string() || v.is_nullish(); }

// The order of two sort keys as -1, 0 or 1: numbers numerically, strings by
// their bytes, booleans false first; empty for kinds that do not order.
std::optional<int> order_keys(const TemplateValue& a, const TemplateValue& b) {
  if (a.is_number() && b.is_number()) {
    const double x = num(a), y = num(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  // Booleans order only among themselves: false minus true is -1. A boolean against a number has
  // no order, as is_number leaves booleans out.
  if (a.is_bool() && b.is_bool()) return static_cast<int>(a.as_bool()) - static_cast<int>(b.as_bool());
  if (a.is_string() && b.is_string()) {
    const int c = a.as_string().compare(b.as_string());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return std::nullopt;
}

// Callers pass the keys as the template holds them, not their lower-cased form, so the message
// shows texts the author can recognise.
std::string err_compare(const TemplateValue& a, const TemplateValue& b) {
  return "Cannot compare " + fmt_debug(a) + " and " + fmt_debug(b);
}

// A sort key as sort, min, max and unique compare it: a string lower-cased
// unless case matters (the render is charged for the text made).
TemplateValue comparable_key(TemplateValue key, bool case_sensitive) {
  // Keys that are not strings pass through unchanged. With case ignored, "Bob" and "bob" get the
  // same key, which makes them one entry for unique and a tie for sort.
  if (case_sensitive || !key.is_string()) return key;
  std::string folded = uni::to_lower(key.as_string());
  detail::charge_work(0, folded.size());
  return TemplateValue(std::move(folded));
}

// An attribute that is not a string counts as not given, and the item is then its own key.
TemplateValue sort_key(const TemplateValue& v, const TemplateValue& attribute) {
  return attribute.is_string() ? attr_path(v, attribute.as_string()) : v;
}

// The comparisons a merge sort of n elements makes at most: n * ceil(log2 n).
std::uint64_t sort_comparisons(std::size_t n) {
  // bit_width(n - 1) is the logarithm rounded up: for n = 5 it is bit_width(4) = 3, so 15
  // comparisons; for n = 8 it is bit_width(7) = 3, so 24. The test for n < 2 keeps n - 1 from
  // wrapping at 0.
  return n < 2 ? 0 : static_cast<std::uint64_t>(n) * std::bit_width(n - 1);
}

// ---------------------------------------------------------------- the renderer

enum class Flow { Normal, Break, Continue };
using FResult = tarvik::Expected<Flow, std::string>;

// The state of one render: the scopes, the iteration count and the budget build up and are not
// reset, so a new render needs a new Renderer. Helpers outside the class charge through detail::
// functions, so a BudgetScope on budget() should be open while it runs.
class Renderer {
 public:
  // The context becomes the bottom scope and stays there, so scopes_.back() is valid for as long
  // as the Renderer lives. The options are held by reference and have to outlive it.
  Renderer(TemplateMap context, const RenderOptions& options) : options_(options) {
    scopes_.push_back(std::move(context));
  }

  // Runs a list of statements and reports how it ended. Break or Continue stops the list at once
  // and is handed up through enclosing ifs until render_for acts on it.
  FResult render(const NodeList& nodes, std::string& out) {
    for (const auto& n : nodes) {
      if (!budget_.charge(1, 0)) return unexpected(budget_error());
      switch (n.kind) {
        case TemplateNode::Kind::Text:
          out += n.text;
          if (out.size() > kMaxOutput) return unexpected(std::string("Rendered text is too large"));
          break;
        case TemplateNode::Kind::Output: {
          auto v = TARVIK_TRY(eval(*n.expr));
          TARVIK_TRY_VOID(append_output(out, v));
          if (out.size() > kMaxOutput) return unexpected(std::string("Rendered text is too large"));
          break;
        }
        case TemplateNode::Kind::If: {
          const NodeList* chosen = nullptr;
          // Conditions are evaluated in order up to the first true one; those after it are not
          // evaluated, so an error in them does not surface.
          for (const auto& b : n.branches) {
            auto c = TARVIK_TRY(eval(*b.condition));
            if (is_truthy(c)) {
              chosen = &b.body;
              break;
            }
          }
          if (!chosen && n.else_body) chosen = &*n.else_body;
          if (chosen) {
            // An if opens no scope: a `set` inside it writes to the scope around it and is still
            // visible after the if.
            const Flow f = TARVIK_TRY(render(*chosen, out));
            if (f != Flow::Normal) return f;
          }
          break;
        }
        case TemplateNode::Kind::For: TARVIK_TRY_VOID(render_for(n, out)); break;
        case TemplateNode::Kind::Set: TARVIK_TRY_VOID(render_set(n)); break;
        case TemplateNode::Kind::Break: return Flow::Break;
        case TemplateNode::Kind::Continue: return Flow::Continue;
      }
    }
    return Flow::Normal;
  }

 private:
  // Scalars get the same text as from to_str but go straight into the output, so a long string is
  // not copied first. Arrays and maps are an error here, while `~` and join would write them out.
  static tarvik::Expected<void, std::string> append_output(std::string& out, const TemplateValue& v) {
    switch (v.kind()) {
      case K::String: out += v.as_string(); break;
      case K::Int: out += std::to_string(v.as_int()); break;
      case K::Bool: out += v.as_bool() ? "True" : "False"; break;
      case K::Float: out += format_float(v.as_float()); break;
      case K::Null: out += "None"; break;
      case K::Undefined: break;
      case K::Array:
      case K::Map: return unexpected("Cannot render complex type " + fmt_debug(v));
    }
    return {};
  }

  // Searches from the innermost scope outward, so loop variables hide outer ones. The pointer is
  // into scope storage and may dangle once a scope is added or a name inserted: use or copy the
  // value before evaluating anything else.
  const TemplateValue* lookup(std::string_view name) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it)
      if (const auto* v = it->find(name)) return v;
    return nullptr;
  }

  tarvik::Expected<void, std::string> bind_targets(TemplateMap& scope, const std::vector<std::string>& targets,
                                                   const TemplateValue& item) {
    // A single target takes the item whole, even an array. Several targets need an array of
    // exactly that length, as the [key, value] pairs of `items` are for `for k, v in ...`; the
    // length is checked first, so a mismatch binds nothing.
    if (targets.size() == 1) {
      scope.insert(targets[0], item);
      return {};
    }
    if (!item.is_array() || item.as_array().size() != targets.size()) {
      return unexpected("Cannot unpack " + fmt_debug(item) + " into " + std::to_string(targets.size()) +
                        " loop variables");
    }
    for (std::size_t i = 0; i < targets.size(); ++i) scope.insert(targets[i], item.as_array()[i]);
    return {};
  }

  tarvik::Expected<void, std::string> count_iterations(std::size_t n) {
    // Called with the full length before a loop starts, so a loop that would pass the limit fails
    // before its first iteration.
    iterations_ += n;
    if (iterations_ > kMaxIterations) return unexpected(std::string("Template loops ran too many iterations"));
    return {};
  }

  tarvik::Expected<void, std::string> render_for(const TemplateNode& n, std::string& out) {
    // Kept in a local because `items` points into it: the body may give the variable a new value,
    // and the array still has to live until the loop ends.
    const TemplateValue iterable = TARVIK_TRY(eval(*n.expr));
    if (iterable.is_nullish()) return {};
    if (!iterable.is_array()) return unexpected("Expected array for loop, got " + fmt_debug(iterable));
    const TemplateArray* items = &iterable.as_array();
    TemplateArray filtered;
    // The filter runs over all items before the body runs at all. loop.length, loop.last, previtem
    // and nextitem therefore describe the kept items, and a change the body makes cannot affect
    // which items are kept.
    if (n.filter) {
      TARVIK_TRY_VOID(count_iterations(items->size()));
      for (const auto& item : *items) {
        scopes_.emplace_back();
        auto bound = bind_targets(scopes_.back(), n.targets, item);
        // A failure to bind is turned into the same kind of result as a failure of the filter, so
        // the temporary scope is popped in one place before either error is returned.
        auto keep = bound ? eval(*n.filter) : VResult(unexpected(std::move(bound).error()));
        scopes_.pop_back();
        if (!keep) return unexpected(std::move(keep).error());
        if (is_truthy(*keep)) filtered.push_back(item);
      }
      items = &filtered;
    }
    const std::int64_t len = static_cast<std::int64_t>(items->size());
    TARVIK_TRY_VOID(count_iterations(items->size()));
    // One scope serves every iteration (emptied in between), and the loop
    // map is refilled in place unless the body kept a reference to it.
    const std::size_t scope_index = scopes_.size();
    scopes_.emplace_back();
    // Room for eleven entries: nine fixed ones plus previtem and nextitem, so filling the map does
    // not reallocate.
    auto new_loop_map = [] {
      TemplateMap m;
      m.reserve(11);
      return TemplateValue(std::move(m));
    };
    TemplateValue loop_value = new_loop_map();
    // Starts out as success. Failures inside the loop are stored here followed by a break, not
    // returned, so that the scope is popped below on each way out.
    tarvik::Expected<void, std::string> result;
    for (std::int64_t i = 0; i < len; ++i) {
      if (!budget_.charge(1, 0)) {
        result = unexpected(budget_error());
        break;
      }
      // This has to come before unshared_map: the scope still holds the last iteration's `loop`, a
      // copy that shares the map, and without dropping it the map would count as shared and be
      // rebuilt each time. It also makes names set in one iteration vanish in the next. The scope
      // is reached by index because nested loops may move the vector's storage.
      scopes_[scope_index].clear();
      auto bound = bind_targets(scopes_[scope_index], n.targets, (*items)[static_cast<std::size_t>(i)]);
      if (!bound) {
        result = std::move(bound);
        break;
      }
      TemplateMap* loop = loop_value.unshared_map();
      // Something else still holds the last loop map, for instance a namespace attribute. A new
      // map is made so that the saved one keeps the values it had.
      if (!loop) {
        loop_value = new_loop_map();
        loop = loop_value.unshared_map();
      }
      // The storage is kept, and with the map empty and the keys below distinct, append_new can
      // skip its search for an existing key.
      loop->clear();
      loop->append_new("index0", TemplateValue(i));
      loop->append_new("index", TemplateValue(i + 1));
      loop->append_new("first", TemplateValue(i == 0));
      loop->append_new("last", TemplateValue(i == len - 1));
      loop->append_new("length", TemplateValue(len));
      // With 3 items and i = 1 this gives index 2, revindex 2 and revindex0 1: the last item has
      // revindex 1 and revindex0 0.
      loop->append_new("revindex", TemplateValue(len - i));
      loop->append_new("revindex0", TemplateValue(len - i - 1));
      loop->append_new("depth", TemplateValue(1));
      loop->append_new("depth0", TemplateValue(0));
      // Left out for the first item, as nextitem is for the last, so reading it there gives
      // undefined.
      if (i > 0) loop->append_new("previtem", (*items)[static_cast<std::size_t>(i - 1)]);
      if (i + 1 < len) loop->append_new("nextitem", (*items)[static_cast<std::size_t>(i + 1)]);
      // The loop variable named "loop" is replaced by the loop map.
      scopes_[scope_index].insert("loop", loop_value);
      auto f = render(n.body, out);
      if (!f) {
        result = unexpected(std::move(f).error());
        break;
      }
      // Continue needs no case of its own: render has already left the body, and the loop goes on
      // to the next item.
      if (*f == Flow::Break) break;
    }
    scopes_.pop_back();
    return result;
  }

  tarvik::Expected<void, std::string> render_set(const TemplateNode& n) {
    // The value is evaluated before the target is looked up, since evaluation could make a pointer
    // from lookup stale.
    TemplateValue v = TARVIK_TRY(eval(*n.expr));
    const auto dot = n.text.find('.');
    if (dot == std::string::npos) {
      // A plain name is written to the innermost scope only. Inside a loop that scope is emptied
      // at the next iteration, so an outer variable of the same name keeps its value; templates
      // use a namespace to carry a value out.
      scopes_.back().insert(n.text, std::move(v));
      return {};
    }
    // "ns.attr": assigns an attribute of a namespace object.
    const std::string_view base = std::string_view(n.text).substr(0, dot);
    const std::string_view attr = std::string_view(n.text).substr(dot + 1);
    const TemplateValue* target = lookup(base);
    // One level only: "ns.a.b" is refused, as are an unknown name and an ordinary map, whose
    // storage may be shared with other values.
    if (attr.find('.') != std::string_view::npos || !target || !target->is_namespace()) {
      return unexpected("Cannot assign to attribute of non-namespace value " + std::string(base) + " (" +
                        (target ? fmt_debug(*target) : std::string("Null")) + ")");
    }
    // A namespace never holds itself: values holding namespaces are stored
    // as copies, which keeps every value free of cycles.
    if (v.contains_namespace()) {
      v = v.clone();
      // clone stops early when the budget runs out, so this check has to stand between it and the
      // insert, or a partial copy would be stored.
      if (budget_.exhausted) return unexpected(budget_error());
    }
    // The map is shared, so each variable that holds this namespace sees the new attribute, in
    // whatever scope it is.
    TemplateMap* ns = target->namespace_map();
    ns->insert(std::string(attr), std::move(v));
    // eval has limited the value to 256 levels, but the namespace around it adds one: a value at
    // the limit makes 257 and fails here.
    if (ns->depth() > kMaxValueDepth) return unexpected(std::string("Value nesting is too deep"));
    return {};
  }

  // Evaluates the arguments from left to right; the first error ends it, and the arguments after
  // it are not evaluated.
  tarvik::Expected<Args, std::string> eval_args(const std::vector<CallArg>& args) {
    Args out;
    for (const auto& a : args) {
      auto v = TARVIK_TRY(eval(*a.value));
      if (a.name) {
        out.kw.emplace_back(*a.name, std::move(v));
      } else {
        out.pos.push_back(std::move(v));
      }
    }
    return out;
  }

 public:
  // The gate each expression passes, nested ones included: it charges one step and the bytes of a
  // string result, reports an exhausted budget and enforces the nesting limit. Code that calls
  // eval_inner directly would skip all of this.
  VResult eval(const TemplateExpr& e) {
    // Every path returns `v` itself, so the result is built in place.
    VResult v = eval_inner(e);
    // Work charged inside the expression (or by a value operation that
    // stopped early) fails it here, whatever it returned.
    if (!v) [[unlikely]] {
      // Exhaustion replaces the inner error, which may only be its echo: when code_points returns
      // nothing for lack of budget, indexing the text reports "out of bounds (len=0)".
      if (budget_.exhausted) v = unexpected(budget_error());
      return v;
    }
    // Refers into `v`, so it must not be read once `v` has been replaced by an error.
    const TemplateValue& r = *v;
    if (r.is_string()) {
      if (!budget_.charge(1, r.string_bytes())) [[unlikely]] v = unexpected(budget_error());
      return v;
    }
    // An array or map was charged for its memory when it was made.
    if (!budget_.charge(1, 0)) [[unlikely]] {
      v = unexpected(budget_error());
    } else if (r.depth() > kMaxValueDepth) [[unlikely]] {
      v = unexpected(std::string("Value nesting is too deep"));
    }
    return v;
  }

  // Lets render_template open a BudgetScope, so that charges made by helpers outside the class
  // land on this same budget.
  detail::WorkBudget& budget() noexcept { return budget_; }

  // To be called after a charge or a can_build has failed. The byte limit is the last case and is
  // not tested, because can_build can fail before the bytes are spent. Kept out of line, as eval
  // runs for every expression and rarely needs it.
  [[gnu::cold, gnu::noinline]] std::string budget_error() const {
    if (budget_.too_large) return too_large();
    if (budget_.steps > budget_.max_steps) {
      return "Template render exceeded its work budget of " + std::to_string(budget_.max_steps) + " steps";
    }
    return "Template render exceeded its work budget of " + std::to_string(budget_.max_bytes) + " bytes built";
  }

 private:
  // Computes the value by the kind of expression. Operands go through eval, not through this
  // function, so that each of them is charged and checked.
  VResult eval_inner(const TemplateExpr& e) {
    using EK = TemplateExpr::Kind;
    switch (e.kind) {
      case EK::StringLiteral: return TemplateValue(e.name);
      case EK::IntLiteral: return TemplateValue(e.ival);
      case EK::FloatLiteral: return TemplateValue(e.fval);
      case EK::BoolLiteral: return TemplateValue(e.flag);
      case EK::NullLiteral: return TemplateValue::null();
      case EK::Variable: {
        // An unknown name is not an error but undefined, which prints nothing and which `is
        // defined` and `default` can detect.
        const auto* v = lookup(e.name);
        return v ? *v : TemplateValue();
      }
      case EK::Attribute: {
        // Reads straight from the scope when possible, avoiding a copy of
        // the whole base value.
        if (e.a->kind == EK::Variable) {
          const auto* base = lookup(e.a->name);
          if (base && base->is_map()) {
            // A key lookup is charged as a walk over the map's entries. The result of the charge
            // can be ignored, because eval charges again right after and fails there.
            budget_.charge(base->as_map().size(), 0);
            const auto* v = base->as_map().find(e.name);
            return v ? *v : TemplateValue();
          }
          return TemplateValue();
        }
        const TemplateValue base = TARVIK_TRY(eval(*e.a));
        // An attribute of something that is not a map is undefined, so a.b.c with `b` missing
        // gives undefined and not an error.
        if (!base.is_map()) return TemplateValue();
        budget_.charge(base.as_map().size(), 0);
        const auto* v = base.as_map().find(e.name);
        return v ? *v : TemplateValue();
      }
      case EK::Index: {
        const TemplateValue base = TARVIK_TRY(eval(*e.a));
        const TemplateValue idx = TARVIK_TRY(eval(*e.b));
        if (base.is_map()) budget_.charge(base.as_map().size(), 0);
        return index(base, idx);
      }
      case EK::Slice: {
        const TemplateValue base = TARVIK_TRY(eval(*e.a));
        // Only undefined is an error here; other kinds without elements, such as none or a number,
        // come back unchanged from the next line.
        if (base.is_undefined()) return unexpected(std::string("Cannot slice an undefined value"));
        if (!base.is_array() && !base.is_string()) return base;
        const TemplateValue lo = e.b ? TARVIK_TRY(eval(*e.b)) : TemplateValue();
        const TemplateValue hi = e.c ? TARVIK_TRY(eval(*e.c)) : TemplateValue();
        const TemplateValue step = e.d ? TARVIK_TRY(eval(*e.d)) : TemplateValue();
        if (base.is_array()) {
          const auto& arr = base.as_array();
          const auto r = TARVIK_TRY(slice_range(static_cast<std::int64_t>(arr.size()), lo, hi, step));
          // The exact count is known by now, so the budget is asked before the room is reserved.
          if (!detail::can_build(r.count * sizeof(TemplateValue))) return unexpected(budget_error());
          TemplateArray out;
          out.reserve(r.count);
          for (std::size_t k = 0; k < r.count; ++k) out.push_back(arr[r.at(k)]);
          return TemplateValue(std::move(out));
        }
        // Strings are sliced by characters, not bytes: "héllo"[1:3] is "él".
        const auto cps = code_points(base.as_string());
        const auto r = TARVIK_TRY(slice_range(static_cast<std::int64_t>(cps.size()), lo, hi, step));
        std::string out;
        for (std::size_t k = 0; k < r.count; ++k) out += cps[r.at(k)];
        return TemplateValue(std::move(out));
      }
      case EK::BinOp: {
        if (e.op == BinOpKind::And || e.op == BinOpKind::Or) {
          // Short-circuit; the result is the operand that decided.
          TemplateValue l = TARVIK_TRY(eval(*e.a));
          // The right side is not evaluated when the left one decides, so `x is defined and x > 1`
          // is fine without `x`. The operand itself is returned, not a boolean: '' or 'x' is "x",
          // and 0 and 5 is 0.
          const bool t = is_truthy(l);
          if ((e.op == BinOpKind::And) ? !t : t) return l;
          return eval(*e.b);
        }
        const TemplateValue l = TARVIK_TRY(eval(*e.a));
        const TemplateValue r = TARVIK_TRY(eval(*e.b));
        return binary(e.op, l, r);
      }
      case EK::Not: {
        const TemplateValue v = TARVIK_TRY(eval(*e.a));
        return TemplateValue(!is_truthy(v));
      }
      case EK::Neg:
      case EK::Pos: {
        const TemplateValue v = TARVIK_TRY(eval(*e.a));
        const bool neg = e.kind == EK::Neg;
        // Negating INT64_MIN wraps back to itself. Booleans are refused, as in arithmetic.
        if (v.is_int()) return neg ? TemplateValue(wrap_sub(0, v.as_int())) : v;
        if (v.is_float()) return neg ? TemplateValue(-v.as_float()) : v;
        return unexpected(std::string("Unary '") + (neg ? "-" : "+") + "' unsupported for " + fmt_debug(v));
      }
      case EK::Test: {
        TemplateValue v;
        bool builtin = false;
        // A builtin's name is found in no scope and would read as undefined, so `range is defined`
        // needs this case. A variable of the same name takes precedence. Tests other than defined
        // and undefined then see an undefined value.
        if (e.a->kind == EK::Variable && !lookup(e.a->name) && is_builtin_function(e.a->name)) {
          builtin = true;  // a global function is defined
        } else {
          v = TARVIK_TRY(eval(*e.a));
        }
        const Args args = TARVIK_TRY(eval_args(e.args));
        bool r;
        if (builtin && (e.name == "defined" || e.name == "undefined")) {
          r = e.name == "defined";
        } else {
          r = TARVIK_TRY(test(e.name, v, args, 0));
        }
        // The flag marks `is not`, which inverts the test's answer; an error from the test is not
        // inverted.
        return TemplateValue(e.flag ? !r : r);
      }
      case EK::Conditional: {
        const TemplateValue c = TARVIK_TRY(eval(*e.a));
        if (is_truthy(c)) return eval(*e.b);
        // Only the chosen branch is evaluated. Without an else part the result is undefined, which
        // prints nothing.
        return e.c ? eval(*e.c) : VResult(TemplateValue());
      }
      case EK::Filter: {
        const TemplateValue base = TARVIK_TRY(eval(*e.a));
        // Arguments are evaluated before the filter looks at the value, so the fallback in x |
        // default(y) is evaluated, and can fail, even when it is not needed.
        const Args args = TARVIK_TRY(eval_args(e.args));
        return filter(e.name, base, args, 0);
      }
      case EK::MethodCall: {
        const TemplateValue base = TARVIK_TRY(eval(*e.a));
        const Args args = TARVIK_TRY(eval_args(e.args));
        return method(e.name, base, args);
      }
      case EK::Call: {
        const Args args = TARVIK_TRY(eval_args(e.args));
        return call(e.name, args);
      }
      case EK::ListLiteral: {
        TemplateArray out;
        out.reserve(e.args.size());
        for (const auto& a : e.args) out.push_back(TARVIK_TRY(eval(*a.value)));
        return TemplateValue(std::move(out));
      }
      case EK::DictLiteral: {
        TemplateMap out;
        for (std::size_t i = 0; i < e.keys.size(); ++i) {
          const TemplateValue k = TARVIK_TRY(eval(*e.keys[i]));
          if (!k.is_string()) return unexpected("Map keys must be strings, got " + fmt_debug(k));
          // The key is evaluated before its value. A repeated key keeps its first place and takes
          // the last value: {"a": 1, "b": 2, "a": 3} holds a = 3, then b = 2.
          out.insert(k.as_string(), TARVIK_TRY(eval(*e.args[i].value)));
        }
        return TemplateValue(std::move(out));
      }
    }
    return unexpected(std::string("unknown expression"));
  }

 private:
  static VResult index(const TemplateValue& base, const TemplateValue& idx) {
    if (base.is_map() && idx.is_string()) {
      const auto* v = base.as_map().find(idx.as_string());
      // A missing key gives undefined, while an array or text position out of range is an error
      // below.
      return v ? *v : TemplateValue();
    }
    if (base.is_array() && idx.is_int()) {
      const std::int64_t n = static_cast<std::int64_t>(base.as_array().size());
      // Negative positions count from the end: with 3 elements, -1 becomes 2, and -4 becomes -1
      // and is refused. The message shows the index as the template gave it.
      const std::int64_t i = idx.as_int() < 0 ? wrap_add(idx.as_int(), n) : idx.as_int();
      if (i < 0 || i >= n) {
        return unexpected("Index " + std::to_string(idx.as_int()) + " out of bounds (len=" + std::to_string(n) + ")");
      }
      return base.as_array()[static_cast<std::size_t>(i)];
    }
    if (base.is_array() && idx.is_string()) {
      std::string_view s = idx.as_string();
      // from_chars does not take a plus sign, so it is removed first: "2" and "+2" both work. "-1"
      // fails as not an integer, because the number is read as unsigned.
      std::string_view digits = s.starts_with('+') ? s.substr(1) : s;
      std::uint64_t i = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
      if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
        return unexpected("Array index must be integer, got '" + std::string(s) + "'");
      }
      if (i >= base.as_array().size()) return unexpected("Index " + std::to_string(i) + " out of bounds");
      return base.as_array()[static_cast<std::size_t>(i)];
    }
    if (base.is_string() && idx.is_int()) {
      // Picks by character, which needs the whole text split first; the cost grows with the length
      // of the text, not with the position.
      const auto cps = code_points(base.as_string());
      const std::int64_t n = static_cast<std::int64_t>(cps.size());
      const std::int64_t i = idx.as_int() < 0 ? wrap_add(idx.as_int(), n) : idx.as_int();
      if (i < 0 || i >= n) {
        return unexpected("Index " + std::to_string(idx.as_int()) + " out of bounds (len=" + std::to_string(n) + ")");
      }
      return TemplateValue(std::string(cps[static_cast<std::size_t>(i)]));
    }
    // Undefined bases end here too: x[0] on a missing variable is an error, while x.y gives
    // undefined.
    return unexpected("Invalid index access: " + fmt_debug(base) + "[" + fmt_debug(idx) + "]");
  }

  // ---------------------------------------------------------------- tests

  // `first_arg` is where the test's own arguments start in `args` (select
  // and friends pass the test name as an argument before them).
  BResult test(std::string_view name, const TemplateValue& v, const Args& args, std::size_t first_arg) {
    // Reads positional arguments only. select("gt", 2) arrives with the test's name at position 0
    // and first_arg 1, so argument 0 of the test is the 2.
    auto arg = [&](std::size_t i) -> const TemplateValue* {
      return first_arg + i < args.pos.size() ? &args.pos[first_arg + i] : nullptr;
    };
    auto need_arg = [&](std::size_t i) -> tarvik::Expected<const TemplateValue*, std::string> {
      const auto* a = arg(i);
      if (!a) return unexpected("Test '" + std::string(name) + "' needs an argument");
      return a;
    };
    if (name == "defined") return !v.is_undefined();
    if (name == "undefined") return v.is_undefined();
    if (name == "none" || name == "None") return v.is_null();
    if (name == "string") return v.is_string();
    // Booleans pass as numbers here, since in Python bool is a kind of int, though arithmetic
    // refuses them and `integer` is false for them.
    if (name == "number") return v.is_number() || v.is_bool();
    if (name == "integer") return v.is_int();
    if (name == "float") return v.is_float();
    if (name == "boolean") return v.is_bool();
    if (name == "mapping") return v.is_map();
    // Null and undefined are not iterable by this test, even though loops and filters treat them
    // as empty.
    if (name == "iterable" || name == "sequence") return v.is_string() || v.is_array() || v.is_map();
    if (name == "true") return v.is_bool() && v.as_bool();
    if (name == "false") return v.is_bool() && !v.as_bool();
    if (name == "callable" || name == "escaped") return false;
    if (name == "odd" || name == "even") {
      if (!v.is_int()) return unexpected("Test '" + std::string(name) + "' needs an integer, got " + fmt_debug(v));
      // The lowest bit is right for negative ints as well: -3 & 1 is 1, while -3 % 2 would be -1.
      const bool odd = (v.as_int() & 1) != 0;
      return name == "odd" ? odd : !odd;
    }
    if (name == "divisibleby") {
      const auto* d = TARVIK_TRY(need_arg(0));
      if (!v.is_int() || !d->is_int()) {
        return unexpected("Test 'divisibleby' needs integers, got " + fmt_debug(v) + " and " + fmt_debug(*d));
      }
      // floor_mod divides by this number and leaves the zero check to its caller.
      if (d->as_int() == 0) return unexpected(std::string("Modulo by zero"));
      return floor_mod(v.as_int(), d->as_int()) == 0;
    }
    if (name == "lower" || name == "upper") {
      if (!v.is_string()) return false;
      const std::string& s = v.as_string();
      // A text has to contain at least one cased letter and none of the other case: "a1" is lower,
      // while "123" is neither lower nor upper.
      bool cased = false;
      for (std::size_t p = 0; p < s.size();) {
        const char32_t cp = uni::decode(s, p);
        if (uni::is_upper(cp)) {
          if (name == "lower") return false;
          cased = true;
        } else if (uni::is_lower(cp)) {
          if (name == "upper") return false;
          cased = true;
        }
      }
      return cased;
    }
    // What is left are comparisons by name, passed on to binary, so they follow the operators'
    // rules: ordering a string against a number is false and not an error. The operators chosen
    // here yield booleans, which makes as_bool below valid.
    BinOpKind op;
    if (name == "equalto" || name == "eq" || name == "==" || name == "sameas") op = BinOpKind::Eq;
    else if (name == "ne" || name == "!=") op = BinOpKind::Ne;
    else if (name == "lt" || name == "lessthan" || name == "<") op = BinOpKind::Lt;
    else if (name == "le" || name == "<=") op = BinOpKind::Le;
    else if (name == "gt" || name == "greaterthan" || name == ">") op = BinOpKind::Gt;
    else if (name == "ge" || name == ">=") op = BinOpKind::Ge;
    else if (name == "in") op = BinOpKind::In;
    else return unexpected("Unknown test '" + std::string(name) + "'");
    const auto* other = TARVIK_TRY(need_arg(0));
    const TemplateValue r = TARVIK_TRY(binary(op, v, *other));
    return r.as_bool();
  }

  // ---------------------------------------------------------------- filters

  VResult select_like(std::string_view name, const TemplateValue& base, const Args& args) {
    const bool by_attr = name == "selectattr" || name == "rejectattr";
    const bool keep_match = name == "select" || name == "selectattr";
    if (!is_sequence_like(base)) return unexpected("Filter '" + std::string(name) + "' needs a sequence, got " + fmt_debug(base));
    std::string attr;
    std::size_t test_pos = 0;
    // Where the arguments sit: in selectattr("role", "equalto", "user") the attribute is at 0, the
    // test name at 1 and the test's own arguments start at 2; in select("odd") the test name is at
    // 0.
    if (by_attr) {
      if (args.pos.empty() || !args.pos[0].is_string()) {
        return unexpected("Filter '" + std::string(name) + "' needs an attribute name");
      }
      attr = args.pos[0].as_string();
      test_pos = 1;
    }
    ArrayBuilder out;
    const TemplateValue seq = as_sequence(base);
    for (const auto& item : seq.as_array()) {
      // The tests charge the budget; once it is exhausted the filter stops.
      if (budget_.exhausted) return unexpected(budget_error());
      // An item without the attribute is tested as undefined, so selectattr("x") alone drops it as
      // false, and rejectattr("x") keeps it.
      const TemplateValue subject = by_attr ? attr_path(item, attr) : item;
      bool ok;
      if (test_pos < args.pos.size()) {
        if (!args.pos[test_pos].is_string()) return unexpected("Filter '" + std::string(name) + "' needs a test name");
        ok = TARVIK_TRY(test(args.pos[test_pos].as_string(), subject, args, test_pos + 1));
      } else {
        ok = is_truthy(subject);
      }
      // It is the item that is kept, not the attribute that was tested.
      if (ok == keep_match && !out.push(item)) return unexpected(budget_error());
    }
    return out.take();
  }

  // Finds the filter by name in a chain of comparisons. eval_inner calls it with first_arg 0;
  // `map` calls it for each element with 1, so that the filter it names does not take that name as
  // its first argument.
  VResult filter(std::string_view name, const TemplateValue& v, const Args& args, std::size_t first_arg) {
    // `map('name', ...)` passes its remaining arguments on.
    Args shifted;
    const Args* a = &args;
    if (first_arg > 0) {
      // Filters read their arguments from position 0, so the leading ones are cut off in a copy:
      // map('default', 'x') passes ["default", "x"] and `default` sees just "x". Named arguments
      // go along unchanged.
      shifted.pos.assign(args.pos.begin() + static_cast<std::ptrdiff_t>(first_arg), args.pos.end());
      shifted.kw = args.kw;
      a = &shifted;
    }
    const Args& A = *a;

    if (name == "trim") {
      // Text filters take a value of any kind by its text: 5 | trim is "5", and undefined becomes
      // an empty string.
      const std::string s = to_str(v);
      const auto* chars = A.get(0, "chars");
      if (chars && chars->is_string()) return TemplateValue(uni::strip_chars(s, chars->as_string(), true, true));
      return TemplateValue(std::string(uni::strip(s, true, true)));
    }
    if (name == "upper") return TemplateValue(uni::to_upper(to_str(v)));
    if (name == "lower") return TemplateValue(uni::to_lower(to_str(v)));
    if (name == "capitalize") return TemplateValue(uni::capitalize(to_str(v)));
    if (name == "title") {
      // Words start after whitespace, "-", "(", "{", "[" or "<"; each word's
      // first character is upper-cased and the rest lower-cased.
      const std::string s = to_str(v);
      std::string out;
      bool start = true;
      std::size_t pos = 0;
      while (pos < s.size()) {
        const std::size_t b = pos;
        const char32_t cp = uni::decode(s, pos);
        const bool sep = uni::is_whitespace(cp) || cp == '-' || cp == '(' || cp == '{' || cp == '[' || cp == '<';
        const std::string_view one = std::string_view(s).substr(b, pos - b);
        if (sep) {
          out += one;
          start = true;
        } else {
          // Changing case works on a piece of text, not on one code point, so a letter may turn
          // into several. "foo-bar BAZ" becomes "Foo-Bar Baz".
          out += start ? uni::to_upper(one) : uni::to_lower(one);
          start = false;
        }
      }
      return TemplateValue(std::move(out));
    }
    if (name == "string") return TemplateValue(to_str(v));
    if (name == "safe") return v;
    if (name == "default" || name == "d") {
      // Without the second argument only undefined is replaced: none and '' stay. With it true,
      // each false value is replaced, so '' | default('x', true) gives "x".
      const bool boolean = A.flag(1, "boolean", false);
      if (v.is_undefined() || (boolean && !is_truthy(v))) return A.value(0, "default_value", TemplateValue(std::string()));
      return v;
    }
    if (name == "length" || name == "count") {
      // Characters, not bytes. Kinds without a length, such as undefined or numbers, give 0 and no
      // error.
      if (v.is_string()) return TemplateValue(static_cast<std::int64_t>(uni::length(v.as_string())));
      if (v.is_array()) return TemplateValue(static_cast<std::int64_t>(v.as_array().size()));
      if (v.is_map()) return TemplateValue(static_cast<std::int64_t>(v.as_map().size()));
      return TemplateValue(std::int64_t{0});
    }
    if (name == "first" || name == "last") {
      if (v.is_array()) {
        const auto& arr = v.as_array();
        // An empty array, string or map gives undefined, which a following `default` can catch.
        if (arr.empty()) return TemplateValue();
        return name == "first" ? arr.front() : arr.back();
      }
      if (v.is_string()) {
        const auto cps = code_points(v.as_string());
        if (cps.empty()) return TemplateValue();
        return TemplateValue(std::string(name == "first" ? cps.front() : cps.back()));
      }
      // The first key of a map in insertion order. `last` has no case for maps and ends in the
      // error below.
      if (v.is_map() && name == "first") {
        if (v.as_map().empty()) return TemplateValue();
        return TemplateValue(v.as_map().begin()->first);
      }
      return unexpected("Filter '" + std::string(name) + "' needs a sequence, got " + fmt_debug(v));
    }
    if (name == "list") {
      if (!is_sequence_like(v)) return unexpected("Filter 'list' needs a sequence, got " + fmt_debug(v));
      return as_sequence(v);
    }
    if (name == "items") {
      if (v.is_nullish()) return TemplateValue(TemplateArray{});
      if (!v.is_map()) return unexpected("Filter 'items' needs a mapping, got " + fmt_debug(v));
      return items(v);
    }
    if (name == "dictsort") {
      if (!v.is_map()) return unexpected("Filter 'dictsort' needs a mapping, got " + fmt_debug(v));
      const bool cs = A.flag(0, "case_sensitive", false);
      const TemplateValue by = A.value(1, "by", TemplateValue("key"));
      const bool rev = A.flag(2, "reverse", false);
      // Any `by` other than "value" sorts by key. The position k picks the half of each [key,
      // value] pair that sort_items compares; pairs with equal keys stay in insertion order.
      const bool by_value = by.is_string() && by.as_string() == "value";
      const std::size_t k = by_value ? 1 : 0;
      return sort_items(items_array(v.as_map()), [k](const TemplateValue& pair) { return pair.as_array()[k]; }, cs,
                        rev);
    }
    if (name == "join") {
      if (!is_sequence_like(v)) return unexpected("Filter 'join' needs a sequence, got " + fmt_debug(v));
      const std::string sep = to_str(A.value(0, "d", TemplateValue(std::string())));
      const auto* attribute = A.get(1, "attribute");
      std::string out;
      bool first = true;
      // Given a name because as_sequence may have built a new array, which must live as long as
      // the loop over it.
      const TemplateValue seq = as_sequence(v);
      for (const auto& item : seq.as_array()) {
        // The text stops at the bound on built strings: a long separator
        // between many items would otherwise take any amount of memory.
        if (out.size() > kMaxBuiltString) return unexpected(too_large());
        if (!first) out += sep;
        first = false;
        out += to_str(attribute && attribute->is_string() ? attr_path(item, attribute->as_string()) : item);
      }
      // The check in the loop runs before an item is added, so what the last item brought is only
      // seen here.
      if (out.size() > kMaxBuiltString) return unexpected(too_large());
      return TemplateValue(std::move(out));
    }
    if (name == "replace") {
      // Both arguments may be given by position or by name, and are turned into text: 'a1' |
      // replace(1, 2) gives "a2". The string method of the same name insists on strings.
      if (A.pos.size() < 2 && !(A.get(0, "old") && A.get(1, "new"))) {
        return unexpected(std::string("Filter 'replace' needs two arguments"));
      }
      return replace(to_str(v), to_str(A.value(0, "old")), to_str(A.value(1, "new")), A.value(2, "count"));
    }
    if (name == "tojson") {
      const auto* ind = A.get(0, "indent");
      std::string indent_text;
      const std::string* indent = nullptr;
      if (ind && ind->is_int()) {
        // The width is held to 0 to 64, as it is repeated for each level on each line. An indent
        // of 0 still breaks lines, because what counts in to_json is that the pointer is set; an
        // indent that is neither int nor string gives the one-line form.
        indent_text.assign(static_cast<std::size_t>(std::clamp<std::int64_t>(ind->as_int(), 0, 64)), ' ');
        indent = &indent_text;
      } else if (ind && ind->is_string()) {
        indent_text = ind->as_string();
        indent = &indent_text;
      }
      std::string out;
      to_json(out, v, indent, 0);
      return TemplateValue(std::move(out));
    }
    if (name == "int") {
      const TemplateValue dflt = A.value(0, "default", TemplateValue(std::int64_t{0}));
      return to_int(v, dflt);
    }
    if (name == "float") {
      const TemplateValue dflt = A.value(0, "default", TemplateValue(0.0));
      if (v.is_float()) return v;
      if (v.is_int()) return TemplateValue(static_cast<double>(v.as_int()));
      if (v.is_bool()) return TemplateValue(v.as_bool() ? 1.0 : 0.0);
      if (v.is_string()) {
        const std::string s(uni::strip(v.as_string(), true, true));
        char* end = nullptr;
        const double d = std::strtod(s.c_str(), &end);
        // The number has to take up the whole stripped text: "1.5x" leaves a rest and gives the
        // default.
        if (!s.empty() && end == s.c_str() + s.size()) return TemplateValue(d);
      }
      return dflt;
    }
    if (name == "abs") {
      if (v.is_int()) return TemplateValue(v.as_int() < 0 ? wrap_sub(0, v.as_int()) : v.as_int());
      if (v.is_float()) return TemplateValue(std::fabs(v.as_float()));
      return unexpected("Filter 'abs' needs a number, got " + fmt_debug(v));
    }
    if (name == "round") {
      if (!v.is_number()) return unexpected("Filter 'round' needs a number, got " + fmt_debug(v));
      const TemplateValue p = A.value(0, "precision", TemplateValue(std::int64_t{0}));
      const TemplateValue m = A.value(1, "method", TemplateValue("common"));
      // Holding the precision to 20 keeps the buffer below large enough: the longest double has
      // 309 digits before the point, which with sign, point and 20 decimals makes 331 characters.
      const int prec = p.is_int() ? static_cast<int>(std::clamp<std::int64_t>(p.as_int(), -20, 20)) : 0;
      const double x = num(v);
      const std::string method = m.is_string() ? m.as_string() : "common";
      const double scale = std::pow(10.0, prec);
      // Scaling moves the wanted digit to the ones place: 2.719 at precision 2 is 271.9, floors to
      // 271 and gives 2.71. The result is a float even for an int.
      if (method == "floor") return TemplateValue(std::floor(x * scale) / scale);
      if (method == "ceil") return TemplateValue(std::ceil(x * scale) / scale);
      if (method != "common") return unexpected(std::string("method must be common, ceil or floor"));
      if (prec >= 0) {
        char buf[512];
        std::snprintf(buf, sizeof buf, "%.*f", prec, x);  // correctly rounded, halves to even
        return TemplateValue(std::strtod(buf, nullptr));
      }
      // Negative precision rounds places before the point: 1234 at -2 is scaled to about 12.34,
      // rounded to 12 and scaled back to 1200.
      return TemplateValue(std::nearbyint(x * scale) / scale);
    }
    if (name == "reverse") {
      if (v.is_string()) {
        auto cps = code_points(v.as_string());
        std::string out;
        for (auto it = cps.rbegin(); it != cps.rend(); ++it) out += *it;
        return TemplateValue(std::move(out));
      }
      if (!is_sequence_like(v)) return unexpected("Filter 'reverse' needs a sequence, got " + fmt_debug(v));
      const TemplateValue seq = as_sequence(v);
      // A reversed array is a full copy, so the budget is asked before it is made.
      if (!detail::can_build(shallow_bytes(seq.as_array()))) return unexpected(budget_error());
      TemplateArray out(seq.as_array().rbegin(), seq.as_array().rend());
      return TemplateValue(std::move(out));
    }
    if (name == "sort") {
      if (!is_sequence_like(v)) return unexpected("Filter 'sort' needs a sequence, got " + fmt_debug(v));
      const bool rev = A.flag(0, "reverse", false);
      const bool cs = A.flag(1, "case_sensitive", false);
      const TemplateValue attribute = A.value(2, "attribute");
      const TemplateValue seq = as_sequence(v);
      if (!attribute.is_string()) return sort_items(seq.as_array(), nullptr, cs, rev);
      const std::string path = attribute.as_string();
      return sort_items(seq.as_array(), [&path](const TemplateValue& x) { return attr_path(x, path); }, cs, rev);
    }
    if (name == "unique") {
      if (!is_sequence_like(v)) return unexpected("Filter 'unique' needs a sequence, got " + fmt_debug(v));
      const bool cs = A.flag(0, "case_sensitive", false);
      const TemplateValue attribute = A.value(1, "attribute");
      ArrayBuilder out;
      // Keys of the items kept so far. They are searched from the start for each item, which is
      // why the loop charges their number each time: 1,000 distinct items cost 499,500 steps.
      std::vector<TemplateValue> seen;
      const TemplateValue seq = as_sequence(v);
      for (const auto& item : seq.as_array()) {
        if (!detail::charge_work(seen.size())) break;
        TemplateValue key = comparable_key(sort_key(item, attribute), cs);
        // The first of several equal keys is kept, in its own spelling: ["B", "b", "a"] gives
        // ["B", "a"].
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(std::move(key));
        if (!out.push(item)) break;
      }
      return out.take();
    }
    if (name == "min" || name == "max") {
      if (!is_sequence_like(v)) return unexpected("Filter '" + std::string(name) + "' needs a sequence, got " + fmt_debug(v));
      const bool cs = A.flag(0, "case_sensitive", false);
      const TemplateValue attribute = A.value(1, "attribute");
      const TemplateValue seq_value = as_sequence(v);
      const TemplateArray& seq = seq_value.as_array();
      if (seq.empty()) return TemplateValue();
      // Points into the array held by seq_value, so that value has to stay alive until the result
      // is copied out.
      const TemplateValue* best = &seq[0];
      TemplateValue best_key = comparable_key(sort_key(*best, attribute), cs);
      for (const auto& item : seq) {
        if (!detail::charge_work(1)) break;
        TemplateValue key = comparable_key(sort_key(item, attribute), cs);
        const auto c = order_keys(key, best_key);
        if (!c) return unexpected(err_compare(sort_key(item, attribute), sort_key(*best, attribute)));
        // The comparison is strict, so of several equal keys the first item wins: ["b", "B"] | min
        // gives "b".
        if (name == "min" ? *c < 0 : *c > 0) {
          best = &item;
          best_key = std::move(key);
        }
      }
      return *best;
    }
    if (name == "sum") {
      if (!is_sequence_like(v)) return unexpected("Filter 'sum' needs a sequence, got " + fmt_debug(v));
      const TemplateValue attribute = A.value(0, "attribute");
      // The start value is the left side of the first addition and the result for an empty
      // sequence. It sets what can be added: with start '' the filter joins strings, while the
      // default 0 plus a string is an error.
      TemplateValue total = A.value(1, "start", TemplateValue(std::int64_t{0}));
      const TemplateValue seq = as_sequence(v);
      for (const auto& item : seq.as_array()) {
        total = TARVIK_TRY(binary(BinOpKind::Add, total, sort_key(item, attribute)));
        // A sum of texts or lists makes a new one at each item: each is
        // charged as an expression's result is, and the sum stops once the
        // budget is exhausted.
        if (!budget_.charge(1, total.string_bytes())) return unexpected(budget_error());
      }
      return total;
    }
    if (name == "map") {
      if (!is_sequence_like(v)) return unexpected("Filter 'map' needs a sequence, got " + fmt_debug(v));
      // Looked up by name only, since position 0 holds the name of the filter to apply.
      const auto* attribute = A.get(SIZE_MAX, "attribute");
      ArrayBuilder out;
      const TemplateValue seq = as_sequence(v);
      if (attribute) {
        const TemplateValue dflt = A.value(SIZE_MAX, "default");
        for (const auto& item : seq.as_array()) {
          TemplateValue x = attribute->is_string() ? attr_path(item, attribute->as_string()) : TemplateValue();
          // The default replaces undefined and nothing else: an attribute that is none stays none.
          if (!out.push(x.is_undefined() ? dflt : std::move(x))) return unexpected(budget_error());
        }
        return out.take();
      }
      if (A.pos.empty() || !A.pos[0].is_string()) return unexpected(std::string("Filter 'map' needs a filter name or attribute"));
      const std::string fname = A.pos[0].as_string();
      for (const auto& item : seq.as_array()) {
        // A result that exhausts the budget ends the map there.
        if (!out.push(TARVIK_TRY(filter(fname, item, A, 1))) || budget_.exhausted) return unexpected(budget_error());
      }
      return out.take();
    }
    if (name == "select" || name == "reject" || name == "selectattr" || name == "rejectattr") {
      return select_like(name, v, A);
    }
    if (name == "attr") {
      const auto* n = A.get(0, "name");
      if (!n || !n->is_string() || !v.is_map()) return TemplateValue();
      const auto* e = v.as_map().find(n->as_string());
      return e ? *e : TemplateValue();
    }
    if (name == "indent") {
      // The width may be a string, which is then the padding itself; any other kind that is not an
      // int counts as 4, and a negative width as 0.
      const TemplateValue w = A.value(0, "width", TemplateValue(std::int64_t{4}));
      const bool first = A.flag(1, "first", false);
      const bool blank = A.flag(2, "blank", false);
      const std::string s = to_str(v);
      // Every line after a line break is padded (the first one too when
      // `first`), blank ones only when `blank`.
      auto for_each_line = [&](auto&& f) {
        std::size_t start = 0;
        for (std::size_t i = 0;; ++i) {
          const auto nl = s.find('\n', start);
          // The last line has no break after it: `nl` is npos then and, as a length, takes the
          // rest of the text. The callback runs at least once, even for an empty text.
          const std::string_view line = std::string_view(s).substr(start, nl == std::string::npos ? nl : nl - start);
          f(i, line, (i > 0 || first) && (blank || !line.empty()));
          if (nl == std::string::npos) return;
          start = nl + 1;
        }
      };
      // A first pass counts the padded lines and a second writes them, both by the same rule, so
      // the size is known beforehand. For "a\n\nb" with width 2 only "b" is padded: not the first
      // line, not the blank one.
      std::size_t padded = 0;
      for_each_line([&](std::size_t, std::string_view, bool pad) { padded += pad; });
      // The result is refused before it is built when it would pass the
      // bound on built strings, whatever the width.
      const std::int64_t width = w.is_string() ? static_cast<std::int64_t>(w.as_string().size())
                                               : std::max<std::int64_t>(w.is_int() ? w.as_int() : 4, 0);
      // The size is tested first, because otherwise the subtraction below could wrap; dividing by
      // `padded` avoids a product that could overflow.
      if (padded > 0 && (s.size() > kMaxBuiltString ||
                         static_cast<std::uint64_t>(width) > (kMaxBuiltString - s.size()) / padded)) {
        return unexpected(too_large());
      }
      // With nothing to pad, the bound above was not applied to the width, so no padding of that
      // width may be built.
      const std::string pad = w.is_string() ? w.as_string() : std::string(padded > 0 ? static_cast<std::size_t>(width) : 0, ' ');
      std::string out;
      out.reserve(s.size() + padded * pad.size());
      for_each_line([&](std::size_t i, std::string_view line, bool pad_line) {
        if (i) out += '\n';
        if (pad_line) out += pad;
        out += line;
      });
      return TemplateValue(std::move(out));
    }
    if (name == "wordcount") {
      const std::string s = to_str(v);
      std::int64_t n = 0;
      bool in_word = false;
      for (std::size_t p = 0; p < s.size();) {
        const char32_t cp = uni::decode(s, p);
        // A word is a run of letters, digits and underscores, counted where it begins. "don't
        // stop" has three: don, t and stop.
        const bool w = cp == '_' || uni::is_alnum(cp);
        if (w && !in_word) ++n;
        in_word = w;
      }
      return TemplateValue(n);
    }
    if (name == "escape" || name == "e" || name == "forceescape") {
      std::string out;
      // Going byte by byte is enough, as the five characters are ASCII and do not occur inside a
      // multi-byte UTF-8 character. The input is read once, so an ampersand written here is not
      // escaped again.
      for (char c : to_str(v)) {
        switch (c) {
          case '&': out += "&amp;"; break;
          case '<': out += "&lt;"; break;
          case '>': out += "&gt;"; break;
          case '"': out += "&#34;"; break;
          case '\'': out += "&#39;"; break;
          default: out += c;
        }
      }
      return TemplateValue(std::move(out));
    }
    return unexpected("Unknown filter '" + std::string(name) + "'");
  }

  // A map's entries as [key, value] pairs.
  static TemplateArray items_array(const TemplateMap& m) {
    TemplateArray out;
    out.reserve(m.size());
    for (const auto& [k, e] : m) out.emplace_back(TemplateArray{TemplateValue(k), e});
    return out;
  }
  static TemplateValue items(const TemplateValue& m) { return TemplateValue(items_array(m.as_map())); }

  // Orders `items` as sort and dictsort do: stably, by the key `key_of`
  // picks from each (the item itself when empty), largest first when
  // `reverse`. Each key is made once, not at each comparison. A merge sort
  // compares at most about n*log2(n) times: the render is charged for that
  // before the sort starts, so that a sort the budget cannot pay for fails
  // at once, and for the keys it makes as it makes them. The first pair of
  // keys that do not order ends the sort with its error.
  VResult sort_items(const TemplateArray& items, const std::function<TemplateValue(const TemplateValue&)>& key_of,
                     bool case_sensitive, bool reverse) {
    const std::size_t n = items.size();
    // The bytes charged are those of the index list below; the result is only checked for now, and
    // charged when it becomes a value.
    if (!budget_.charge(sort_comparisons(n), n * sizeof(std::size_t)) || !detail::can_build(shallow_bytes(items))) {
      return unexpected(budget_error());
    }
    // Keys are made when they differ from the items: picked by `key_of` or
    // lower-cased.
    std::vector<TemplateValue> made;
    if (key_of || !case_sensitive) {
      if (!budget_.charge(n, n * sizeof(TemplateValue))) return unexpected(budget_error());
      made.reserve(n);
      for (const auto& item : items) {
        made.push_back(comparable_key(key_of ? key_of(item) : item, case_sensitive));
        if (budget_.exhausted) return unexpected(budget_error());
      }
    }
    // With case sensitive and no key function the items serve as their own keys, and nothing is
    // copied.
    const TemplateValue* keys = made.empty() ? items.data() : made.data();
    // Positions are sorted, not items. For ["b", "A", "c"] the keys are b, a, c, the order becomes
    // 1, 0, 2 and the result is ["A", "b", "c"].
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // The comparison function can only answer true or false, so the first pair without an order is
    // noted here. From then on it calls all pairs equal, which lets the sort run out, and the
    // error is returned after it.
    std::optional<std::pair<std::size_t, std::size_t>> unordered;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
      if (unordered) return false;
      const auto c = order_keys(keys[x], keys[y]);
      if (!c) {
        unordered.emplace(x, y);
        return false;
      }
      // Descending order turns the comparison around instead of reversing the result, so equal
      // keys stay in their original order, as in Python.
      return reverse ? *c > 0 : *c < 0;
    });
    if (unordered) {
      auto original = [&](std::size_t i) { return key_of ? key_of(items[i]) : items[i]; };
      return unexpected(err_compare(original(unordered->first), original(unordered->second)));
    }
    TemplateArray out;
    out.reserve(n);
    for (const std::size_t i : order) out.push_back(items[i]);
    return TemplateValue(std::move(out));
  }

  static VResult to_int(const TemplateValue& v, const TemplateValue& dflt) {
    if (v.is_int()) return v;
    if (v.is_bool()) return TemplateValue(std::int64_t{v.as_bool() ? 1 : 0});
    if (v.is_float()) {
      const double d = v.as_float();
      // 9.2233720368547758e18 is 2^63, the first value too large for an int64; converting it or
      // anything beyond the range is undefined. The bounds differ because -2^63 still fits. The
      // conversion drops the fraction: -2.7 gives -2.
      if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) return dflt;
      return TemplateValue(static_cast<std::int64_t>(d));
    }
    if (v.is_string()) {
      std::string s(uni::strip(v.as_string(), true, true));
      std::string_view digits = s;
      // from_chars reads a minus sign but not a plus sign.
      if (digits.starts_with('+')) digits.remove_prefix(1);
      std::int64_t i = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
      if (!digits.empty() && ec == std::errc() && p == digits.data() + digits.size()) return TemplateValue(i);
      char* end = nullptr;
      // Texts that are no plain integer get a second try as a float: "3.9" gives 3 and "1e3" gives
      // 1000. Twenty nines overflow from_chars, read as about 1e20 and end in the default, as
      // "12abc" does.
      const double d = std::strtod(s.c_str(), &end);
      if (!s.empty() && end == s.c_str() + s.size()) return to_int(TemplateValue(d), dflt);
    }
    return dflt;
  }

  static VResult replace(const std::string& s, const std::string& old, const std::string& repl,
                         const TemplateValue& count_v) {
    // A negative count means no limit: it is only lowered while above zero, so it does not reach
    // the 0 that stops the replacing. A count of 0 leaves the text as it is.
    std::int64_t count = count_v.is_int() ? count_v.as_int() : -1;
    std::string out;
    if (old.empty()) {
      // Python inserts the replacement around every character.
      const auto cps = code_points(s);
      // Runs one round past the last character to place the final replacement: "ab" with "-" gives
      // "-a-b-", and with a count of 2 it gives "-a-b".
      for (std::size_t i = 0; i <= cps.size(); ++i) {
        if (count != 0) {
          out += repl;
          if (count > 0) --count;
        }
        if (i < cps.size()) out += cps[i];
        if (out.size() > kMaxBuiltString) return unexpected(std::string("Replacement result is too large"));
      }
      return TemplateValue(std::move(out));
    }
    std::size_t pos = 0;
    while (count != 0) {
      const auto hit = find_text(s, old, pos);
      if (hit == std::string::npos) break;
      out.append(s, pos, hit - pos);
      out += repl;
      if (out.size() > kMaxBuiltString) return unexpected(std::string("Replacement result is too large"));
      // The search goes on behind the match, so matches do not overlap and inserted text is not
      // searched: replacing "aa" by "b" in "aaa" gives "ba".
      pos = hit + old.size();
      if (count > 0) --count;
    }
    // The rest after the last match, or the whole text when there was none.
    out.append(s, pos, std::string::npos);
    return TemplateValue(std::move(out));
  }

  // ---------------------------------------------------------------- methods

  // Whether the budget could pay for a split into n parts: their slots, and
  // `place` bytes each in the list of where they are. A split checks it as
  // it finds each part and, once it fails, gives an empty result (the render
  // then fails).
  static bool can_split_into(std::size_t n, std::size_t place) {
    return detail::can_build(n * (sizeof(TemplateValue) + place));
  }

  // Finds where the parts lie first and makes them afterwards, so the limit on splits and the
  // direction are applied to a list of positions. `from_right` matters only when there are more
  // places to split than maxsplit allows.
  static VResult split(const std::string& s, const TemplateValue& sep, std::int64_t maxsplit, bool from_right) {
    TemplateArray parts;
    if (sep.is_nullish()) {
      // Runs of whitespace separate; empty parts are dropped.
      std::vector<std::pair<std::size_t, std::size_t>> spans;
      std::size_t pos = 0;
      while (pos < s.size()) {
        while (pos < s.size()) {
          // A copy of the position looks one character ahead; `pos` moves only when that character
          // belongs to the run being read.
          std::size_t p = pos;
          if (!uni::is_whitespace(uni::decode(s, p))) break;
          pos = p;
        }
        if (pos >= s.size()) break;
        const std::size_t start = pos;
        while (pos < s.size()) {
          std::size_t p = pos;
          if (uni::is_whitespace(uni::decode(s, p))) break;
          pos = p;
        }
        spans.emplace_back(start, pos);
        if (!can_split_into(spans.size(), sizeof(spans[0]))) return TemplateValue(TemplateArray{});
      }
      detail::charge_work(spans.size());
      parts.reserve(spans.size());
      // maxsplit splits make at most maxsplit + 1 parts. For "a b c" and 1, the left form gives
      // "a" and "b c", the right form "a b" and "c"; the whitespace inside the unsplit part stays.
      if (maxsplit >= 0 && static_cast<std::int64_t>(spans.size()) > maxsplit + 1) {
        const std::size_t keep = static_cast<std::size_t>(maxsplit);
        if (!from_right) {
          for (std::size_t i = 0; i < keep; ++i) parts.emplace_back(s.substr(spans[i].first, spans[i].second - spans[i].first));
          const std::string tail(uni::strip(std::string_view(s).substr(spans[keep].first), false, true));
          parts.emplace_back(tail);
        } else {
          const std::size_t cut = spans.size() - keep;
          parts.emplace_back(std::string(uni::strip(std::string_view(s).substr(0, spans[cut - 1].second), true, false)));
          for (std::size_t i = cut; i < spans.size(); ++i) parts.emplace_back(s.substr(spans[i].first, spans[i].second - spans[i].first));
        }
        return TemplateValue(std::move(parts));
      }
      for (auto [b, e] : spans) parts.emplace_back(s.substr(b, e - b));
      return TemplateValue(std::move(parts));
    }
    if (!sep.is_string()) return unexpected("split() separator must be a string, got " + fmt_debug(sep));
    const std::string& d = sep.as_string();
    // An empty separator would match at the same place again and again, and the search below would
    // not advance.
    if (d.empty()) return unexpected(std::string("empty separator"));
    std::vector<std::size_t> hits;
    // Each search starts behind the last separator, so separators do not overlap.
    for (std::size_t p = find_text(s, d); p != std::string::npos; p = find_text(s, d, p + d.size())) {
      hits.push_back(p);
      if (!can_split_into(hits.size() + 1, sizeof(hits[0]))) return TemplateValue(TemplateArray{});
    }
    detail::charge_work(hits.size() + 1);
    if (maxsplit >= 0 && static_cast<std::int64_t>(hits.size()) > maxsplit) {
      // Drops the hits that are over the limit, from the front for rsplit. In "a,b,c" the hits are
      // 1 and 3; with a limit of 1, rsplit keeps 3 and gives "a,b" and "c", while split keeps 1
      // and gives "a" and "b,c".
      if (from_right) hits.erase(hits.begin(), hits.end() - maxsplit);
      else hits.resize(static_cast<std::size_t>(maxsplit));
    }
    parts.reserve(hits.size() + 1);
    std::size_t start = 0;
    for (auto h : hits) {
      parts.emplace_back(s.substr(start, h - start));
      start = h + d.size();
    }
    // What follows the last separator, empty or not. Empty parts are kept in this form: "a,,b"
    // gives "a", "" and "b".
    parts.emplace_back(s.substr(start));
    return TemplateValue(std::move(parts));
  }

  // Chooses by the kind of the value first, then by name, so a name that belongs to another kind
  // ends in the error at the bottom. Entries of a map are not consulted: d.foo() does not look for
  // a key "foo".
  VResult method(std::string_view name, const TemplateValue& v, const Args& A) {
    if (v.is_string()) {
      const std::string& s = v.as_string();
      if (name == "startswith" || name == "endswith") {
        const auto* p = A.get(0, "prefix");
        if (!p) return unexpected(std::string(name) + "() needs an argument");
        auto test_one = [&](const TemplateValue& x) -> BResult {
          if (!x.is_string()) return unexpected(std::string(name) + "() argument must be a string, got " + fmt_debug(x));
          return name == "startswith" ? s.starts_with(x.as_string()) : s.ends_with(x.as_string());
        };
        // An array of candidates plays the part of Python's tuple: one match is enough. They are
        // tried in order, so a wrong kind after a match is not noticed, and an empty array gives
        // false.
        if (p->is_array()) {
          for (const auto& x : p->as_array())
            if (TARVIK_TRY(test_one(x))) return TemplateValue(true);
          return TemplateValue(false);
        }
        return TemplateValue(TARVIK_TRY(test_one(*p)));
      }
      if (name == "split" || name == "rsplit") {
        const TemplateValue mx = A.value(1, "maxsplit", TemplateValue(std::int64_t{-1}));
        return split(s, A.value(0, "sep"), mx.is_int() ? mx.as_int() : -1, name == "rsplit");
      }
      if (name == "strip" || name == "lstrip" || name == "rstrip") {
        const bool l = name != "rstrip", r = name != "lstrip";
        const auto* chars = A.get(0, "chars");
        if (chars && chars->is_string()) return TemplateValue(uni::strip_chars(s, chars->as_string(), l, r));
        // none means strip whitespace, as if nothing was given. Other kinds are an error here,
        // whereas the trim filter falls back to whitespace.
        if (chars && !chars->is_nullish()) return unexpected(std::string(name) + "() argument must be a string, got " + fmt_debug(*chars));
        return TemplateValue(std::string(uni::strip(s, l, r)));
      }
      if (name == "upper") return TemplateValue(uni::to_upper(s));
      if (name == "lower") return TemplateValue(uni::to_lower(s));
      if (name == "title") return TemplateValue(uni::to_title(s));
      if (name == "capitalize") return TemplateValue(uni::capitalize(s));
      if (name == "replace") {
        const auto* o = A.get(0, "old");
        const auto* n = A.get(1, "new");
        if (!o || !n || !o->is_string() || !n->is_string()) return unexpected(std::string("replace() needs two strings"));
        return replace(s, o->as_string(), n->as_string(), A.value(2, "count"));
      }
      if (name == "find" || name == "count") {
        const auto* sub = A.get(0, "sub");
        if (!sub || !sub->is_string()) return unexpected(std::string(name) + "() needs a string argument");
        const std::string& t = sub->as_string();
        // The optional start and end are character positions as Python
        // takes them: negative ones count from the end, the end stops at the
        // text's, and a start past the end finds nothing (not even '').
        const std::int64_t len = static_cast<std::int64_t>(uni::length(s));
        auto position = [&](std::size_t i, const char* key, std::int64_t dflt) -> tarvik::Expected<std::int64_t, std::string> {
          const auto* x = A.get(i, key);
          if (!x || x->is_nullish()) return dflt;
          if (!x->is_int()) return unexpected(std::string(name) + "() positions must be integers, got " + fmt_debug(*x));
          // In a text of 5 characters, -2 becomes 3 and -9 stops at 0.
          return x->as_int() < 0 ? std::max<std::int64_t>(x->as_int() + len, 0) : x->as_int();
        };
        const std::int64_t from = TARVIK_TRY(position(1, "start", 0));
        const std::int64_t to = std::min(TARVIK_TRY(position(2, "end", len)), len);
        if (from > to) return TemplateValue(std::int64_t{name == "find" ? -1 : 0});
        // An empty text is found at the start position, and counted once before each character and
        // once at the end: "abc".count('') is 4.
        if (t.empty()) return TemplateValue(name == "find" ? from : to - from + 1);
        // The positions count characters but the search works on bytes, so the window's two ends
        // are converted first.
        const std::size_t begin = char_offset(s, static_cast<std::size_t>(from));
        const std::string_view window =
            std::string_view(s).substr(begin, char_offset(s, static_cast<std::size_t>(to)) - begin);
        if (name == "find") {
          const auto p = find_text(window, t);
          if (p == std::string::npos) return TemplateValue(std::int64_t{-1});
          // Turns the byte offset back into characters: in "éab" the "b" lies at byte 3, behind
          // two characters, so the answer is 2.
          return TemplateValue(from + static_cast<std::int64_t>(uni::length(window.substr(0, p))));
        }
        std::int64_t n = 0;
        // Matches do not overlap: "aaaa" holds "aa" twice.
        for (std::size_t p = find_text(window, t); p != std::string::npos; p = find_text(window, t, p + t.size())) ++n;
        return TemplateValue(n);
      }
      if (name == "join") {
        const auto* seq = A.get(0, "iterable");
        if (!seq || !is_sequence_like(*seq)) return unexpected(std::string("join() needs a sequence"));
        std::string out;
        bool first = true;
        const TemplateValue items = as_sequence(*seq);
        for (const auto& item : items.as_array()) {
          // Stricter than the join filter, which turns items of any kind into text.
          if (!item.is_string()) return unexpected("join() items must be strings, got " + fmt_debug(item));
          if (out.size() > kMaxBuiltString) return unexpected(too_large());
          if (!first) out += s;
          first = false;
          out += item.as_string();
        }
        if (out.size() > kMaxBuiltString) return unexpected(too_large());
        return TemplateValue(std::move(out));
      }
    } else if (v.is_map()) {
      const TemplateMap& m = v.as_map();
      if (name == "items") return items(v);
      if (name == "keys" || name == "values") {
        TemplateArray out;
        for (const auto& [k, e] : m) out.push_back(name == "keys" ? TemplateValue(k) : e);
        return TemplateValue(std::move(out));
      }
      if (name == "get") {
        const auto* key = A.get(0, "key");
        if (!key) return unexpected(std::string("get() needs a key"));
        const TemplateValue* e = key->is_string() ? m.find(key->as_string()) : nullptr;
        // A key that is present with the value none gives none, not the default. When the key is
        // missing and no default is given the result is undefined. A key that is not a string
        // counts as missing.
        return e ? *e : A.value(1, "default");
      }
    }
    return unexpected("Unknown method '" + std::string(name) + "' for " + fmt_debug(v));
  }

  // ---------------------------------------------------------------- functions

  VResult call(std::string_view name, const Args& A) {
    if (name == "raise_exception") {
      // The template's own message becomes the error of the render; nothing here marks it as
      // different from the engine's errors.
      return unexpected(A.pos.empty() ? std::string("raise_exception called") : to_str(A.pos[0]));
    }
    if (name == "namespace" || name == "dict") {
      // Merges the positional maps from left to right and then the named arguments, later values
      // replacing earlier ones: dict({"a": 1}, a=2) holds a = 2. The entries are copied into a new
      // map, so setting an attribute of the namespace leaves the source maps alone.
      TemplateMap m;
      for (const auto& p : A.pos) {
        if (!p.is_map()) return unexpected(std::string(name) + "() positional arguments must be mappings");
        for (const auto& [k, e] : p.as_map()) m.insert(k, e);
      }
      for (const auto& [k, e] : A.kw) m.insert(k, e);
      return name == "namespace" ? TemplateValue::namespace_object(std::move(m)) : TemplateValue(std::move(m));
    }
    if (name == "range") {
      std::int64_t start = 0, stop = 0, step = 1;
      for (const auto& p : A.pos)
        if (!p.is_int()) return unexpected("range() arguments must be integers, got " + fmt_debug(p));
      if (A.pos.size() == 1) {
        stop = A.pos[0].as_int();
      } else if (A.pos.size() == 2 || A.pos.size() == 3) {
        start = A.pos[0].as_int();
        stop = A.pos[1].as_int();
        if (A.pos.size() == 3) step = A.pos[2].as_int();
      } else {
        return unexpected(std::string("range() takes 1 to 3 arguments"));
      }
      if (step == 0) return unexpected(std::string("range() step must not be zero"));
      // Number of elements, computed without overflow.
      const long double span = step > 0 ? static_cast<long double>(stop) - start : static_cast<long double>(start) - stop;
      // Rounded up, as a last partial step still yields an element: range(10, 0, -3) has a span of
      // 10 and 10 / 3 gives 4 elements, 10, 7, 4 and 1. The comparison with the limit comes before
      // the conversion to an integer, which a huge count would not fit.
      const long double count_ld = span <= 0 ? 0 : std::ceil(span / (step > 0 ? step : -static_cast<long double>(step)));
      if (count_ld > kMaxRange) return unexpected(std::string("range() result is too large"));
      const std::int64_t count = static_cast<std::int64_t>(count_ld);
      TemplateArray out;
      out.reserve(static_cast<std::size_t>(count));
      // The elements lie between start and stop, but i * step alone can pass the int64 range when
      // start is far below zero. Wrapping makes the sum come out right all the same.
      for (std::int64_t i = 0; i < count; ++i) out.emplace_back(wrap_add(start, wrap_mul(i, step)));
      return TemplateValue(std::move(out));
    }
    if (name == "strftime_now") {
      if (A.pos.empty() || !A.pos[0].is_string()) return unexpected(std::string("strftime_now() needs a format string"));
      // A clock given in the options takes the place of the system's.
      const std::time_t t = options_.now ? options_.now() : std::time(nullptr);
      std::tm tm{};
      // Gives local time, in the process's time zone, and writes to `tm`; plain localtime would
      // use a buffer shared between threads.
      localtime_r(&t, &tm);
      // strftime answers 0 both when the buffer is too small and when the
      // text is empty: a space after the format (dropped from the result)
      // tells them apart. The buffer starts at twice the format's length and
      // grows up to the bound on built strings.
      const std::string format = A.pos[0].as_string() + " ";
      std::string out(std::clamp<std::size_t>(2 * format.size(), 256, kMaxBuiltString), '\0');
      for (;;) {
        const std::size_t n = std::strftime(out.data(), out.size(), format.c_str(), &tm);
        if (n > 0) {
          // `n` does not count the terminator but does count the added space, so n - 1 leaves the
          // wanted text. An empty result is therefore n = 1, not 0.
          out.resize(n - 1);
          return TemplateValue(std::move(out));
        }
        // Stops the doubling once the largest buffer has been tried.
        if (out.size() >= kMaxBuiltString) return unexpected(too_large());
        out.resize(std::min(out.size() * 2, kMaxBuiltString));
      }
    }
    return unexpected("Unknown function '" + std::string(name) + "'");
  }

  // A reference: the caller's options have to outlive the Renderer.
  const RenderOptions& options_;
  // The bottom entry is the context, which `set` outside loops writes to as well; each loop being
  // run adds one on top. The order is what lookup relies on.
  std::vector<TemplateMap> scopes_;
  // Iterations of all loops so far, nested ones included, counted when a loop starts and not taken
  // back when it breaks early.
  std::uint64_t iterations_ = 0;
  detail::WorkBudget budget_{kMaxWorkSteps, kMaxWorkBytes};
};

}  // namespace

// The text an output statement would write for this value, without a Renderer. Scalars go through
// to_str, and arrays and maps give the same error as in append_output.
tarvik::Expected<std::string, std::string> output_text(const TemplateValue& v) {
  switch (v.kind()) {
    case K::Array:
    case K::Map: return unexpected("Cannot render complex type " + fmt_debug(v));
    default: return to_str(v);
  }
}

tarvik::Expected<std::string, std::string> render_template(const NodeList& statements, TemplateMap context,
                                                           const RenderOptions& options) {
  // Declared before the scope below, so the scope, which refers to this object's budget, is closed
  // first.
  Renderer r(std::move(context), options);
  detail::BudgetScope scope(r.budget());
  std::string out;
  auto f = r.render(statements, out);
  // The text written up to the error is dropped: a caller gets either the complete text or the
  // message.
  if (!f) return unexpected(std::move(f).error());
  return out;
}

}  // namespace tarvikjinja
