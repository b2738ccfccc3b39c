/*
 * Grows error chains and renders them as text. New links go to the back of the vector, so the
 * readers walk it in reverse to put the outermost message first. The const overload of context
 * copies the chain, sharing its links, and leaves the original unchanged, while the rvalue one
 * extends the chain in place.
 */
#include "tarvik/error.hpp"

namespace tarvik {

Error::Error(std::string message) { links_.push_back(std::make_shared<detail::TextLink>(std::move(message))); }

Error Error::context(std::string text) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(text));
}

Error Error::context(std::string text) && {
  links_.push_back(std::make_shared<detail::TextLink>(std::move(text)));
  return std::move(*this);
}

std::string Error::message() const { return links_.empty() ? std::string() : links_.back()->message(); }

std::vector<std::string> Error::causes() const {
  std::vector<std::string> out;
  // Without a cause there is nothing to list, and on an empty chain rbegin() + 1 would step past
  // rend().
  if (links_.size() < 2) return out;
  for (auto it = links_.rbegin() + 1; it != links_.rend(); ++it) out.push_back((*it)->message());
  return out;
}

std::vector<std::string> Error::chain() const {
  std::vector<std::string> out;
  for (auto it = links_.rbegin(); it != links_.rend(); ++it) out.push_back((*it)->message());
  return out;
}

std::string Error::to_string() const {
  std::string out;
  for (auto it = links_.rbegin(); it != links_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += (*it)->message();
  }
  return out;
}

namespace {
// Appends `text`, continuing every line after the first with `indent`.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  std::size_t start = 0;
  bool first = true;
  while (true) {
    // "a\nb" with a four-space indent becomes "a", a line end, then "    b". A text ending in a
    // line end yields one last line holding just the indent.
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!first) {
      out += '\n';
      out += indent;
    }
    out += line;
    first = false;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}
}  // namespace

std::string format_report(std::string_view message, const std::vector<std::string>& causes) {
  std::string out = "Error: ";
  out += message;
  if (!causes.empty()) {
    out += "\n\nCaused by:";
    if (causes.size() == 1) {
      out += "\n    ";
      append_indented(out, causes[0], "    ");
    } else {
      for (std::size_t i = 0; i < causes.size(); ++i) {
        std::string index = std::to_string(i);
        out += '\n';
        // Right-aligned to five columns, "    0: " is seven wide, which the seven-space
        // continuation indent below matches.
        if (index.size() < 5) out.append(5 - index.size(), ' ');
        out += index;
        out += ": ";
        append_indented(out, causes[i], "       ");
      }
    }
  }
  out += '\n';
  return out;
}

std::string Error::report() const { return format_report(message(), causes()); }

}  // namespace tarvik
