#include "tarvikjinja/value.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "unicode.hpp"
#include "work_budget.hpp"

namespace tarvikjinja {

namespace {

// What a heap block takes beyond the bytes asked for: the allocator's header
// and rounding.
constexpr std::size_t kBlockOverhead = 16;
// A block shared by the copies of an array or map also holds the shared
// pointer's counts.
constexpr std::size_t kSharedOverhead = kBlockOverhead + 16;
// A string holds this much text in itself; longer text goes to the heap.
constexpr std::size_t kInlineText = std::string().capacity();

// The heap bytes of a string's text (0 when it is held in the string).
std::size_t heap_bytes(const std::string& s) noexcept {
  return s.capacity() > kInlineText ? s.capacity() + 1 + kBlockOverhead : 0;
}

std::size_t block_bytes(std::size_t capacity, std::size_t slot) noexcept {
  return capacity == 0 ? 0 : capacity * slot + kBlockOverhead;
}

// The memory of a map's storage: its entries, the heap text of their keys and
// string values, and the map itself in its shared block.
std::size_t map_bytes(const TemplateMap& m) noexcept {
  std::size_t n = sizeof(TemplateMap) + kSharedOverhead + block_bytes(m.capacity(), sizeof(TemplateMap::Entry));
  for (const auto& [k, e] : m) {
    n += heap_bytes(k);
    if (e.is_string()) n += heap_bytes(e.as_string());
  }
  return n;
}

}  // namespace

TemplateMap::TemplateMap(std::initializer_list<Entry> entries) {
  for (const auto& e : entries) insert(e.first, e.second);
}

void TemplateMap::insert(std::string key, TemplateValue value) {
  depth_ = std::max(depth_, value.depth() + 1);
  holds_namespace_ = holds_namespace_ || value.contains_namespace();
  if (auto* v = find(key)) {
    *v = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

void TemplateMap::append_new(std::string key, TemplateValue value) {
  depth_ = std::max(depth_, value.depth() + 1);
  holds_namespace_ = holds_namespace_ || value.contains_namespace();
  entries_.emplace_back(std::move(key), std::move(value));
}

const TemplateValue* TemplateMap::find(std::string_view key) const noexcept {
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

TemplateValue* TemplateMap::find(std::string_view key) noexcept {
  for (auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

bool TemplateMap::operator==(const TemplateMap& other) const {
  if (size() != other.size()) return false;
  if (!detail::charge_work(size() * size())) return false;  // each key is searched for
  for (const auto& [k, v] : entries_) {
    const auto* o = other.find(k);
    if (!o || !(*o == v)) return false;
  }
  return true;
}

TemplateValue::TemplateValue(TemplateArray a) {
  std::uint32_t d = 0;
  bool ns = false;
  std::size_t bytes = sizeof(ArrayBox) + kSharedOverhead + block_bytes(a.capacity(), sizeof(TemplateValue));
  for (const auto& e : a) {
    d = std::max(d, e.depth());
    ns = ns || e.contains_namespace();
    if (e.is_string()) bytes += heap_bytes(e.as_string());
  }
  detail::charge_work(0, bytes);
  v_ = ArrayRef(std::make_shared<const ArrayBox>(ArrayBox{std::move(a), d + 1, ns}));
}

TemplateValue::TemplateValue(TemplateMap m) {
  detail::charge_work(0, map_bytes(m));
  v_ = MapRef{std::make_shared<TemplateMap>(std::move(m)), false};
}

std::size_t TemplateValue::string_bytes() const noexcept {
  const auto* s = std::get_if<std::string>(&v_);
  if (!s) return 0;
  const std::size_t heap = heap_bytes(*s);
  return heap > 0 ? heap : s->size();
}

std::uint32_t TemplateValue::depth() const noexcept {
  if (const auto* a = std::get_if<ArrayRef>(&v_)) return (*a)->depth;
  if (const auto* m = std::get_if<MapRef>(&v_)) return m->map->depth();
  return 0;
}

bool TemplateValue::contains_namespace() const noexcept {
  if (const auto* a = std::get_if<ArrayRef>(&v_)) return (*a)->holds_namespace;
  if (const auto* m = std::get_if<MapRef>(&v_)) return m->is_namespace || m->map->holds_namespace();
  return false;
}

TemplateValue TemplateValue::namespace_object(TemplateMap m) {
  detail::charge_work(0, map_bytes(m));
  TemplateValue v;
  v.v_ = MapRef{std::make_shared<TemplateMap>(std::move(m)), true};
  return v;
}

bool TemplateValue::is_namespace() const noexcept {
  const auto* m = std::get_if<MapRef>(&v_);
  return m && m->is_namespace;
}

TemplateMap* TemplateValue::namespace_map() const noexcept {
  const auto* m = std::get_if<MapRef>(&v_);
  return m && m->is_namespace ? m->map.get() : nullptr;
}

TemplateMap* TemplateValue::unshared_map() noexcept {
  auto* m = std::get_if<MapRef>(&v_);
  return m && !m->is_namespace && m->map.use_count() == 1 ? m->map.get() : nullptr;
}

namespace {

// The copy of `v` that clone() makes. `copies` holds the copy of every array
// and map met so far, by the address of its storage, so that each is copied
// once whatever the number of places it is held in.
TemplateValue clone_shared(const TemplateValue& v, std::unordered_map<const void*, TemplateValue>& copies) {
  if (!v.is_array() && !v.is_map()) return v;
  const void* id = v.is_array() ? static_cast<const void*>(&v.as_array()) : static_cast<const void*>(&v.as_map());
  if (const auto it = copies.find(id); it != copies.end()) return it->second;
  TemplateValue copy;
  // The copy's slots are made only when the budget can pay for them (each
  // array and map is charged as it is made).
  if (v.is_array()) {
    const TemplateArray& items = v.as_array();
    TemplateArray out;
    if (detail::charge_work(items.size()) && detail::can_build(items.size() * sizeof(TemplateValue))) {
      out.reserve(items.size());
      for (const auto& e : items) out.push_back(clone_shared(e, copies));
    }
    copy = TemplateValue(std::move(out));
  } else {
    const TemplateMap& map = v.as_map();
    TemplateMap out;
    if (detail::charge_work(map.size()) && detail::can_build(map.size() * sizeof(TemplateMap::Entry))) {
      out.reserve(map.size());
      for (const auto& [k, e] : map) out.append_new(k, clone_shared(e, copies));
    }
    copy = v.is_namespace() ? TemplateValue::namespace_object(std::move(out)) : TemplateValue(std::move(out));
  }
  copies.emplace(id, copy);
  return copy;
}

}  // namespace

TemplateValue TemplateValue::clone() const {
  std::unordered_map<const void*, TemplateValue> copies;
  return clone_shared(*this, copies);
}

bool operator==(const TemplateValue& a, const TemplateValue& b) {
  using K = TemplateValue::Kind;
  const K ka = a.kind(), kb = b.kind();
  if (ka != kb) {
    // Integers and floats compare by value; no other kinds mix.
    if (ka == K::Int && kb == K::Float) return static_cast<double>(a.as_int()) == b.as_float();
    if (ka == K::Float && kb == K::Int) return a.as_float() == static_cast<double>(b.as_int());
    return false;
  }
  switch (ka) {
    case K::String: return a.as_string() == b.as_string();
    case K::Int: return a.as_int() == b.as_int();
    case K::Bool: return a.as_bool() == b.as_bool();
    case K::Float: return a.as_float() == b.as_float();
    case K::Null:
    case K::Undefined: return true;
    case K::Array: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      if (&x == &y) return true;
      if (x.size() != y.size()) return false;
      // Within a render, comparing is charged per element (shared parts can
      // make a value far larger than what was built for it).
      if (!detail::charge_work(x.size())) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!(x[i] == y[i])) return false;
      return true;
    }
    case K::Map: return &a.as_map() == &b.as_map() || a.as_map() == b.as_map();
  }
  return false;
}

bool is_truthy(const TemplateValue& v) noexcept {
  switch (v.kind()) {
    case TemplateValue::Kind::String: return !v.as_string().empty();
    case TemplateValue::Kind::Int: return v.as_int() != 0;
    case TemplateValue::Kind::Bool: return v.as_bool();
    case TemplateValue::Kind::Float: return v.as_float() != 0.0;
    case TemplateValue::Kind::Array: return !v.as_array().empty();
    case TemplateValue::Kind::Map: return !v.as_map().empty();
    case TemplateValue::Kind::Null:
    case TemplateValue::Kind::Undefined: return false;
  }
  return false;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = uni::decode(text, pos);
    switch (cp) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    const auto type = u_charType(static_cast<UChar32>(cp));
    const bool escape = type == U_CONTROL_CHAR || type == U_UNASSIGNED || type == U_SURROGATE ||
                        type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_FORMAT_CHAR ||
                        type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
    if (escape) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  out += '"';
  return out;
}

std::string format_float(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  // Shortest round-trip digits, then Python's repr layout: positional for
  // decimal exponents -4 to 15, scientific otherwise.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, end);
  const auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  const int exp = std::stoi(sci.substr(epos + 1));
  bool neg = false;
  if (!mant.empty() && mant[0] == '-') {
    neg = true;
    mant.erase(0, 1);
  }
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out = neg ? "-" : "";
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    } else {
      const std::size_t int_len = static_cast<std::size_t>(exp) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  char e[16];
  std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  out += e;
  return out;
}

namespace {

// A diagnostic form is cut to this many bytes, ending in "..." when cut:
// error messages stay short however large the value, even one whose shared
// parts spell out a tree far larger than memory.
constexpr std::size_t kMaxDebugText = 200;

// Appends the diagnostic form of `v` to `out`, stopping soon after `out`
// grows past kMaxDebugText bytes (the caller cuts it there).
void append_debug(std::string& out, const TemplateValue& v) {
  // Texts are quoted up to the bound: more could never be shown.
  auto quoted = [](std::string_view text) { return debug_quote(text.substr(0, kMaxDebugText + 1)); };
  switch (v.kind()) {
    case TemplateValue::Kind::String: out += "String(" + quoted(v.as_string()) + ")"; return;
    case TemplateValue::Kind::Int: out += "Int(" + std::to_string(v.as_int()) + ")"; return;
    case TemplateValue::Kind::Bool: out += v.as_bool() ? "Bool(true)" : "Bool(false)"; return;
    case TemplateValue::Kind::Float: out += "Float(" + format_float(v.as_float()) + ")"; return;
    case TemplateValue::Kind::Null:
    case TemplateValue::Kind::Undefined: out += "Null"; return;
    case TemplateValue::Kind::Array: {
      out += "Array([";
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (out.size() > kMaxDebugText) return;
        if (!first) out += ", ";
        first = false;
        append_debug(out, e);
      }
      out += "])";
      return;
    }
    case TemplateValue::Kind::Map: {
      out += "Map({";
      bool first = true;
      for (const auto& [k, e] : v.as_map()) {
        if (out.size() > kMaxDebugText) return;
        if (!first) out += ", ";
        first = false;
        out += quoted(k) + ": ";
        append_debug(out, e);
      }
      out += "})";
      return;
    }
  }
}

}  // namespace

std::string fmt_debug(const TemplateValue& v) {
  std::string out;
  append_debug(out, v);
  if (out.size() <= kMaxDebugText) return out;
  std::size_t cut = kMaxDebugText;
  while (cut > 0 && uni::is_continuation(static_cast<unsigned char>(out[cut]))) --cut;
  out.resize(cut);
  return out + "...";
}

}  // namespace tarvikjinja
