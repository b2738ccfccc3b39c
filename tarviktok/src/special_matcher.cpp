#include "special_matcher.hpp"

#include <algorithm>

namespace tarviktok {

namespace {

std::vector<std::pair<std::string_view, std::uint32_t>> as_views(
    const std::vector<std::pair<std::string, std::uint32_t>>& patterns) {
  std::vector<std::pair<std::string_view, std::uint32_t>> views;
  views.reserve(patterns.size());
  for (const auto& [text, id] : patterns) views.emplace_back(text, id);
  return views;
}

}  // namespace

SpecialMatcher::SpecialMatcher(const std::vector<std::pair<std::string, std::uint32_t>>& patterns)
    : SpecialMatcher(as_views(patterns)) {}

SpecialMatcher::SpecialMatcher(const std::vector<std::pair<std::string_view, std::uint32_t>>& patterns) {
  {
    // The patterns reversed, in one buffer.
    std::size_t total = 0;
    for (const auto& p : patterns) total += p.first.size();
    std::string reversed;
    reversed.reserve(total);
    for (const auto& p : patterns) reversed.append(p.first.rbegin(), p.first.rend());
    std::vector<std::string_view> keys;
    keys.reserve(patterns.size());
    std::size_t at = 0;
    for (const auto& p : patterns) {
      keys.emplace_back(reversed.data() + at, p.first.size());
      at += p.first.size();
    }
    trie_ = build_trie_shape(keys);
  }
  patterns_ = trie_.ends.size();
  ids_.reserve(trie_.ends.size());
  for (const auto& [node, key] : trie_.ends) ids_.push_back(patterns[key].second);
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

void SpecialMatcher::Cursor::fill(std::size_t from) {
  // Positions [from, end) of the window; a pattern starting before `end` is
  // read whole when the backward scan starts one pattern length past it.
  const std::size_t max_len = m_.trie_.level_start.size() - 2;
  const std::size_t span = std::max<std::size_t>(4 * max_len, 16384);
  const std::size_t end = std::min(text_.size(), from + span);
  const std::size_t scan_from = std::min(text_.size(), end + max_len);
  window_end_ = end;
  starts_.clear();
  const char* bytes = text_.data();
  const std::uint32_t* root = m_.root_next_;
  const std::uint32_t* out = m_.out_.data();
  std::uint32_t state = 0;
  for (std::size_t i = scan_from; i-- > end;) state = m_.step(state, static_cast<unsigned char>(bytes[i]));
  for (std::size_t i = end; i-- > from;) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    // Most bytes of a text start no pattern at the root.
    state = state == 0 ? root[b] : m_.step(state, b);
    if (state != 0 && out[state] != 0) starts_.emplace_back(i, out[state]);
  }
}

bool SpecialMatcher::Cursor::next(Match& out) {
  if (m_.patterns_ == 0) return false;
  while (pos_ < text_.size()) {
    if (pos_ >= window_end_) fill(pos_);
    while (!starts_.empty() && starts_.back().first < pos_) starts_.pop_back();
    if (!starts_.empty()) {
      const auto [p, node] = starts_.back();
      starts_.pop_back();
      out = Match{p, m_.trie_.depth(node), m_.id_of(node)};
      pos_ = p + out.length;
      return true;
    }
    pos_ = window_end_;
  }
  return false;
}

}  // namespace tarviktok
