// Path and text helpers of discovery: one meaning of a path's elements, and
// lower-casing of names.
#include <algorithm>

#include "auto_discovery/scan.hpp"
#include "util/text.hpp"

namespace tarvik::auto_discovery {

// Pure ASCII text is lowered in place byte by byte; a single byte of 0x80 or above sends the whole
// text through the Unicode route instead.
std::string to_lower(std::string_view s) {
  const bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  return util::to_lower_unicode(util::lossy_utf8(s));
}

std::string path_text(const fs::path& p) { return util::lossy_utf8(p.native()); }

// Works on the text alone and never asks the file system, so ".." stays an element: ".//a/../b/"
// gives ".", "a", "..", "b".
std::vector<std::string> path_elements(const fs::path& p) {
  const std::string& s = p.native();
  std::vector<std::string> out;
  std::size_t i = 0;
  if (!s.empty() && s[0] == '/') {
    out.emplace_back("/");
  } else if (!s.empty() && s[0] == '.' && (s.size() == 1 || s[1] == '/')) {
    out.emplace_back(".");
    i = 1;
  }
  while (i < s.size()) {
    while (i < s.size() && s[i] == '/') ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != '/') ++i;
    // Only trailing slashes were left, so there is no further element.
    if (i == start) break;
    std::string_view part(s.data() + start, i - start);
    if (part == ".") continue;
    out.emplace_back(part);
  }
  return out;
}

std::optional<std::string> last_normal_element(const fs::path& p) {
  auto elements = path_elements(p);
  if (elements.empty()) return std::nullopt;
  const std::string& last = elements.back();
  if (last == "/" || last == "." || last == "..") return std::nullopt;
  return last;
}

// The result is joined anew from the elements, which also tidies it: "a//b/./c" gives "a/b", and
// "." gives an empty path.
std::optional<fs::path> parent_path(const fs::path& p) {
  auto elements = path_elements(p);
  if (elements.empty() || elements.back() == "/") return std::nullopt;
  elements.pop_back();
  std::string out;
  for (const auto& e : elements) {
    if (e == "/") {
      out = "/";
      continue;
    }
    // The root already ends in "/", so "/a/b" yields "/a" and not "//a".
    if (!out.empty() && out.back() != '/') out += '/';
    out += e;
  }
  return fs::path(out);
}

namespace {
// Splits the last name at its last "."; a leading "." does not split.
std::optional<std::pair<std::string, std::optional<std::string>>> split_name(const fs::path& p) {
  auto name = last_normal_element(p);
  if (!name) return std::nullopt;
  const std::size_t dot = name->rfind('.');
  // The outer optional says whether there is a name at all, the inner one whether that name has an
  // extension.
  if (dot == std::string::npos || dot == 0) return std::pair{*name, std::optional<std::string>{}};
  return std::pair{name->substr(0, dot), std::optional<std::string>{name->substr(dot + 1)}};
}
}  // namespace

std::optional<std::string> file_stem(const fs::path& p) {
  auto split = split_name(p);
  if (!split) return std::nullopt;
  return split->first;
}

std::optional<std::string> extension(const fs::path& p) {
  auto split = split_name(p);
  if (!split) return std::nullopt;
  return split->second;
}

// Comparing elements puts "a/b" before "a-b", since "a" is a prefix of "a-b"; comparing whole
// strings would reverse them, as "-" sorts below "/".
int compare_paths(const fs::path& a, const fs::path& b) {
  const auto ea = path_elements(a);
  const auto eb = path_elements(b);
  const std::size_t n = std::min(ea.size(), eb.size());
  for (std::size_t i = 0; i < n; ++i) {
    const int c = ea[i].compare(eb[i]);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (ea.size() == eb.size()) return 0;
  return ea.size() < eb.size() ? -1 : 1;
}

// "a//b" equals "a/./b", but "./a" differs from "a" because a leading "." counts.
bool paths_equal(const fs::path& a, const fs::path& b) { return path_elements(a) == path_elements(b); }

}  // namespace tarvik::auto_discovery
