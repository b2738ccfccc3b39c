#include "special_matcher.hpp"

#include <algorithm>

namespace tarviktok {

SpecialMatcher::SpecialMatcher(const std::vector<std::pair<std::string, std::uint32_t>>& patterns) {
  std::vector<std::string_view> texts;
  std::vector<std::uint32_t> ids;
  texts.reserve(patterns.size());
  ids.reserve(patterns.size());
  for (const auto& [text, id] : patterns) {
    texts.emplace_back(text);
    ids.push_back(id);
  }
  build(texts, ids);
}

SpecialMatcher::SpecialMatcher(const std::vector<std::pair<std::string_view, std::uint32_t>>& patterns) {
  std::vector<std::string_view> texts;
  std::vector<std::uint32_t> ids;
  texts.reserve(patterns.size());
  ids.reserve(patterns.size());
  for (const auto& [text, id] : patterns) {
    texts.push_back(text);
    ids.push_back(id);
  }
  build(texts, ids);
}

void SpecialMatcher::build(const std::vector<std::string_view>& texts, const std::vector<std::uint32_t>& ids) {
  trie_ = build_trie_shape(texts);
  patterns_ = trie_.ends.size();
  ids_.reserve(trie_.ends.size());
  for (const auto& [node, key] : trie_.ends) ids_.push_back(ids[key]);
  const auto n = static_cast<std::uint32_t>(trie_.node_count());
  for (std::uint32_t c = trie_.first_child[0]; c < trie_.first_child[1]; ++c) root_next_[trie_.label[c]] = c;

  // Failure and output links in breadth-first order, which is node order:
  // a node's failure target is shallower, so it is final when read.
  fail_.assign(n, 0);
  out_.assign(n, 0);
  auto end_it = trie_.ends.begin();
  auto is_end = [&](std::uint32_t v) {
    while (end_it != trie_.ends.end() && end_it->first < v) ++end_it;
    return end_it != trie_.ends.end() && end_it->first == v;
  };
  for (std::uint32_t u = 0; u < n; ++u) {
    for (std::uint32_t v = trie_.first_child[u]; v < trie_.first_child[u + 1]; ++v) {
      std::uint32_t target = 0;
      if (u != 0) {
        const unsigned char b = trie_.label[v];
        for (std::uint32_t f = fail_[u];; f = fail_[f]) {
          const std::uint32_t c = child(f, b);
          if (c != 0) {
            target = c;
            break;
          }
          if (f == 0) break;
        }
      }
      fail_[v] = target;
    }
  }
  // Children are numbered after their parents and failure targets before
  // the node, so one pass in node order settles the output links.
  for (std::uint32_t v = 1; v < n; ++v) out_[v] = is_end(v) ? v : out_[fail_[v]];
}

std::uint32_t SpecialMatcher::step(std::uint32_t node, unsigned char b) const noexcept {
  while (true) {
    const std::uint32_t c = child(node, b);
    if (c != 0 || node == 0) return c;
    node = fail_[node];
  }
}

std::uint32_t SpecialMatcher::id_of(std::uint32_t node) const noexcept {
  auto it = std::lower_bound(trie_.ends.begin(), trie_.ends.end(), node,
                             [](const auto& e, std::uint32_t v) { return e.first < v; });
  return ids_[static_cast<std::size_t>(it - trie_.ends.begin())];
}

std::size_t SpecialMatcher::memory_bytes() const noexcept {
  return sizeof(*this) + trie_.memory_bytes() +
         (fail_.capacity() + out_.capacity() + ids_.capacity()) * sizeof(std::uint32_t);
}

bool SpecialMatcher::find(std::string_view text, std::size_t from, Match& out) const {
  if (patterns_ == 0) return false;
  bool found = false;
  std::size_t best_start = 0;
  std::size_t best_len = 0;
  std::uint32_t best_node = 0;
  std::uint32_t state = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    state = step(state, static_cast<unsigned char>(text[i]));
    // Once a match is known, stop where no match through this state could
    // start at or before it.
    if (found && i + 1 - trie_.depth(state) > best_start) break;
    // Every pattern ending here is a suffix of the state's string; the
    // longest of them starts earliest.
    const std::uint32_t o = out_[state];
    if (o != 0) {
      const std::size_t len = trie_.depth(o);
      const std::size_t start = i + 1 - len;
      if (!found || start < best_start || (start == best_start && len > best_len)) {
        found = true;
        best_start = start;
        best_len = len;
        best_node = o;
      }
    }
  }
  if (found) out = Match{best_start, best_len, id_of(best_node)};
  return found;
}

}  // namespace tarviktok
