// Template definitions of json_record.hpp (included at its end).
#pragma once

#include <utility>

namespace tarvik::jsonrec {

// Picks the form from the first non-space character: `{` reads members by name, `[` reads elements
// by position in `def.fields`. Anything else is a type error naming the struct.
template <class R>
bool Reader::record(const Record<R>& def, R& out) {
  skip_ws();
  int c = peek();
  if (c == '{') return record_object(def, out);
  if (c == '[') return record_array(def, out);
  return invalid_type("struct " + def.name);
}

// Reads members in whatever order they come and tracks them by field index in `seen`. On failure
// it returns at once, without `pop()` or `leave()`, and `out` may already hold some fields.
template <class R>
bool Reader::record_object(const Record<R>& def, R& out) {
  if (!enter()) return false;
  ++i_;
  std::vector<bool> seen(def.fields.size(), false);
  bool first = true;
  while (true) {
    bool done = false;
    if (!object_next(first, done)) return false;
    first = false;
    if (done) break;
    std::string key;
    if (!read_string(key)) return false;
    std::size_t idx = def.fields.size();
    for (std::size_t k = 0; k < def.fields.size(); ++k) {
      if (def.fields[k].name == key) {
        idx = k;
        break;
      }
    }
    // Only known names are tracked, so a repeated unknown member is skipped each time rather than
    // rejected.
    if (idx < def.fields.size() && seen[idx]) return data_error("duplicate field `" + key + "`");
    skip_ws();
    if (at_end()) return eof_error("EOF while parsing an object");
    if (peek() != ':') return syntax_error("expected `:`", true);
    ++i_;
    if (idx == def.fields.size()) {
      if (!skip_value()) return false;
      continue;
    }
    seen[idx] = true;
    push_key(def.fields[idx].name);
    if (!def.fields[idx].read(*this, out)) return false;
    pop();
  }
  leave();
  // Runs only after the whole object is read, since any member may come last. The first missing
  // required field in definition order is the one reported; optional ones are filled by `absent`.
  for (std::size_t k = 0; k < def.fields.size(); ++k) {
    if (seen[k]) continue;
    if (def.fields[k].required) return data_error("missing field `" + def.fields[k].name + "`");
    def.fields[k].absent(out);
  }
  return true;
}

// Element n goes to field n, so the order of `def.fields` is part of the input format.
template <class R>
bool Reader::record_array(const Record<R>& def, R& out) {
  if (!enter()) return false;
  ++i_;
  bool first = true;
  for (std::size_t n = 0; n < def.fields.size(); ++n) {
    bool done = false;
    if (!array_next(first, done)) return false;
    first = false;
    if (done) {
      // A short array is judged by `array_min`, not by `required`. With 3 fields and `array_min`
      // 2, one element fails with length 1, while two elements leave field 2 to `absent`.
      if (n < def.array_min) {
        return data_error("invalid length " + std::to_string(n) + ", expected struct " + def.name + " with " +
                          std::to_string(def.fields.size()) + " elements");
      }
      for (std::size_t k = n; k < def.fields.size(); ++k) def.fields[k].absent(out);
      leave();
      return true;
    }
    push_index(n);
    if (!def.fields[n].read(*this, out)) return false;
    pop();
  }
  if (!array_end()) return false;
  leave();
  return true;
}

template <class T>
bool Kind<std::vector<T>>::read(Reader& r, std::vector<T>& out) {
  r.skip_ws();
  if (r.peek() != '[') return r.invalid_type("a sequence");
  if (!r.begin_array()) return false;
  // Elements already in `out` are dropped, so the result holds only what this array contains.
  out.clear();
  bool first = true;
  for (std::size_t n = 0;; ++n) {
    bool done = false;
    if (!r.array_next(first, done)) return false;
    first = false;
    if (done) break;
    T v{};
    r.push_index(n);
    if (!Kind<T>::read(r, v)) return false;
    r.pop();
    out.push_back(std::move(v));
  }
  r.leave();
  return true;
}

// Parses with a separate reader, so a failed attempt leaves the calling reader's position and
// error state untouched.
template <class T>
bool Reader::try_shape(const std::string& text, T& out) {
  Reader sub(text, Mode::Frame);
  return Kind<T>::read(sub, out) && !sub.failed();
}

template <class Tag, class... Alts>
bool Reader::one_of(OneOf<Tag, Alts...>& out) {
  skip_ws();
  // The value is read whole first (well-formed, depth-limited), then each
  // shape reads its exact text, so a repeated member inside it still fails.
  const std::size_t start = i_;
  nlohmann::json kept;
  if (!read_any(kept)) return false;
  const std::string text(s_.substr(start, i_ - start));
  bool matched = false;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          // The fold visits each alternative in declaration order and cannot break out, so this
          // flag makes the first match win. Where two shapes accept the same text, their order in
          // `Alts` decides.
          if (matched) return;
          using Alt = std::variant_alternative_t<I, std::variant<Alts...>>;
          Alt v{};
          if (try_shape(text, v)) {
            out.value.template emplace<I>(std::move(v));
            matched = true;
          }
        }(),
        ...);
  }(std::index_sequence_for<Alts...>{});
  if (!matched) return data_error(std::string("data did not match any variant of untagged enum ") + Tag::name);
  return true;
}

}  // namespace tarvik::jsonrec
