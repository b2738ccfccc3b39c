// The one value type of the template engine.
//
// A `TemplateValue` is a string, an integer, a boolean, an array, a map,
// null or a float. Values behave as plain values: copying one never lets a
// change through the copy reach the original. Arrays and maps are immutable
// once built, so copies share their storage; the one exception is a
// namespace (made by `namespace()` in a template), which is a shared object
// whose attributes `{% set ns.x = ... %}` changes in place, as templates
// expect across loop bodies.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarvikjinja {

class TemplateValue;
using TemplateArray = std::vector<TemplateValue>;

// A map from text keys to values that keeps the order in which keys were
// first inserted (which is the order `items()` and `tojson` see). Keys are
// unique; inserting an existing key replaces its value in place.
class TemplateMap {
 public:
  using Entry = std::pair<std::string, TemplateValue>;

  TemplateMap() = default;
  TemplateMap(std::initializer_list<Entry> entries);

  void insert(std::string key, TemplateValue value);
  // Adds an entry whose key is known to be absent (no search).
  void append_new(std::string key, TemplateValue value);
  void clear() noexcept {
    entries_.clear();
    depth_ = 1;
    holds_namespace_ = false;
  }
  const TemplateValue* find(std::string_view key) const noexcept;
  TemplateValue* find(std::string_view key) noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  std::size_t size() const noexcept { return entries_.size(); }
  std::size_t capacity() const noexcept { return entries_.capacity(); }
  bool empty() const noexcept { return entries_.empty(); }
  void reserve(std::size_t n) { entries_.reserve(n); }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

  // Same keys with equal values, whatever the insertion order.
  bool operator==(const TemplateMap& other) const;

  // Nesting depth of the map and its values (a map of scalars is 1). Never
  // shrinks when a value is replaced.
  std::uint32_t depth() const noexcept { return depth_; }

  // Whether a namespace is among the map's values, at any depth. Like the
  // depth, it never clears when a value is replaced.
  bool holds_namespace() const noexcept { return holds_namespace_; }

 private:
  std::vector<Entry> entries_;
  std::uint32_t depth_ = 1;
  bool holds_namespace_ = false;
};

class TemplateValue {
 public:
  // Kind codes 0 to 5 are fixed; Float and Undefined were added after them.
  // `Null` is the template's `none`; `Undefined` is what a missing variable,
  // attribute or key reads as. Both are false, and both print nothing in
  // diagnostics' eyes ("Null"), but `none` prints "None", `is defined` is
  // false only for Undefined and `is none` true only for Null, as in Jinja.
  enum class Kind : std::uint8_t { String = 0, Int = 1, Bool = 2, Array = 3, Map = 4, Null = 5, Float = 6, Undefined = 7 };

  TemplateValue() noexcept : v_(UndefinedTag{}) {}
  TemplateValue(std::string s) : v_(std::move(s)) {}
  TemplateValue(std::string_view s) : v_(std::string(s)) {}
  TemplateValue(const char* s) : v_(std::string(s)) {}
  TemplateValue(std::int64_t i) noexcept : v_(i) {}
  TemplateValue(int i) noexcept : v_(static_cast<std::int64_t>(i)) {}
  TemplateValue(bool b) noexcept : v_(b) {}
  TemplateValue(double d) noexcept : v_(d) {}
  // Within a render, making an array or map charges the render's budget
  // (see work_budget.hpp) for the memory it takes: a slot per element, the
  // heap text of the strings in it (keys included), and the block its
  // copies share. The arrays and maps in it are shared, not copied, so they
  // cost nothing more.
  TemplateValue(TemplateArray a);
  TemplateValue(TemplateMap m);

  static TemplateValue null() noexcept {
    TemplateValue v;
    v.v_ = std::monostate{};
    return v;
  }
  // A namespace: a map whose entries can be assigned through dotted `set`
  // (charged as a map is).
  static TemplateValue namespace_object(TemplateMap m);

  Kind kind() const noexcept {
    switch (v_.index()) {
      case 0: return Kind::String;
      case 1: return Kind::Int;
      case 2: return Kind::Bool;
      case 3: return Kind::Array;
      case 4: return Kind::Map;
      case 6: return Kind::Float;
      case 7: return Kind::Undefined;
      default: return Kind::Null;
    }
  }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_int() const noexcept { return kind() == Kind::Int; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_float() const noexcept { return kind() == Kind::Float; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_map() const noexcept { return kind() == Kind::Map; }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_undefined() const noexcept { return kind() == Kind::Undefined; }
  bool is_nullish() const noexcept { return is_null() || is_undefined(); }
  bool is_number() const noexcept { return is_int() || is_float(); }
  bool is_namespace() const noexcept;

  // Payload accessors; call only for the matching kind.
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  bool as_bool() const { return std::get<bool>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const TemplateArray& as_array() const { return std::get<ArrayRef>(v_)->items; }
  const TemplateMap& as_map() const { return *std::get<MapRef>(v_).map; }
  // The shared, changeable map of a namespace; null for any other value.
  TemplateMap* namespace_map() const noexcept;
  // The map of a plain map value that no other value shares, for reuse in
  // place; null otherwise.
  TemplateMap* unshared_map() noexcept;

  // Nesting depth: 0 for scalars, 1 for a flat array or map.
  std::uint32_t depth() const noexcept;

  // Whether this value is a namespace or holds one at any depth. Each array
  // and map records it as it is built, as it does its depth, so the answer
  // takes no walk however much of the value is shared.
  bool contains_namespace() const noexcept;

  // What a string value takes in memory, which a render is charged for
  // each string an expression yields: the heap block of its text, or its
  // length when it is short enough to be held in the value itself. 0 for
  // other kinds (an array or map is charged when it is made).
  std::size_t string_bytes() const noexcept;

  // A deep copy: nothing of the result is shared with this value. A part
  // held in several places of this value (arrays and maps are shared, see
  // above) is copied once, and its copy is held in the same places of the
  // result, so the copy takes time and memory in proportion to what this
  // value is built of, not to the size of the tree it spells out. Within a
  // render the copy is charged a step per element and the memory of what it
  // builds; once the budget is exhausted it stops early (the render then
  // fails).
  TemplateValue clone() const;

  friend bool operator==(const TemplateValue& a, const TemplateValue& b);

 private:
  struct ArrayBox {
    TemplateArray items;
    std::uint32_t depth;
    bool holds_namespace;
  };
  using ArrayRef = std::shared_ptr<const ArrayBox>;
  struct MapRef {
    std::shared_ptr<TemplateMap> map;
    bool is_namespace = false;
  };
  struct UndefinedTag {};
  std::variant<std::string, std::int64_t, bool, ArrayRef, MapRef, std::monostate, double, UndefinedTag> v_;
};

// The truth value of any value: non-empty strings, arrays and maps, non-zero
// numbers and true are true.
bool is_truthy(const TemplateValue& v) noexcept;

// The diagnostic form used in error texts: String("hi"), Int(-3), Bool(true),
// Array([Int(1)]), Map({"role": String("user")}), Null, Float(1.5). A form
// longer than 200 bytes is cut there and ends in "...".
std::string fmt_debug(const TemplateValue& v);

// A text written as an escaped string between double quotes (the form used in
// token and value diagnostics).
std::string debug_quote(std::string_view text);

// Python's repr() of a float: the shortest text that reads back the same
// value ("1.0", "0.1", "1e-05", "1e+16", "inf", "nan").
std::string format_float(double d);

}  // namespace tarvikjinja
