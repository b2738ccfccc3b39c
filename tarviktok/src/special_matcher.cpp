#include "special_matcher.hpp"

#include <algorithm>
#include <deque>

namespace tarviktok {

SpecialMatcher::SpecialMatcher(const std::vector<std::pair<std::string, std::uint32_t>>& patterns) {
  nodes_.emplace_back();
  for (const auto& [text, id] : patterns) {
    if (text.empty()) continue;
    std::uint32_t cur = 0;
    for (unsigned char b : text) {
      auto& nx = nodes_[cur].next;
      auto it = std::lower_bound(nx.begin(), nx.end(), b, [](const auto& e, unsigned char v) { return e.first < v; });
      if (it != nx.end() && it->first == b) {
        cur = it->second;
      } else {
        const auto fresh = static_cast<std::uint32_t>(nodes_.size());
        nx.insert(it, {b, fresh});
        const std::uint32_t depth = nodes_[cur].depth + 1;
        nodes_.emplace_back();
        nodes_.back().depth = depth;
        cur = fresh;
      }
    }
    if (!nodes_[cur].terminal) ++patterns_;
    nodes_[cur].terminal = true;
    nodes_[cur].id = id;
  }
  for (const auto& [b, c] : nodes_[0].next) root_next_[b] = c;
  // Breadth-first failure links and output links.
  std::deque<std::uint32_t> queue;
  for (const auto& [b, c] : nodes_[0].next) {
    nodes_[c].fail = 0;
    nodes_[c].out = nodes_[c].terminal ? c : 0;
    queue.push_back(c);
  }
  while (!queue.empty()) {
    const std::uint32_t u = queue.front();
    queue.pop_front();
    for (const auto& [b, v] : nodes_[u].next) {
      std::uint32_t f = nodes_[u].fail;
      std::uint32_t target = 0;
      while (true) {
        const std::uint32_t c = child(f, b);
        if (c != 0) {
          target = c;
          break;
        }
        if (f == 0) break;
        f = nodes_[f].fail;
      }
      nodes_[v].fail = target;
      nodes_[v].out = nodes_[v].terminal ? v : nodes_[target].out;
      queue.push_back(v);
    }
  }
}

std::uint32_t SpecialMatcher::child(std::uint32_t node, unsigned char b) const noexcept {
  if (node == 0) return root_next_[b];
  const auto& nx = nodes_[node].next;
  auto it = std::lower_bound(nx.begin(), nx.end(), b, [](const auto& e, unsigned char v) { return e.first < v; });
  return (it != nx.end() && it->first == b) ? it->second : 0;
}

std::uint32_t SpecialMatcher::step(std::uint32_t node, unsigned char b) const noexcept {
  while (true) {
    const std::uint32_t c = child(node, b);
    if (c != 0 || node == 0) return c;
    node = nodes_[node].fail;
  }
}

bool SpecialMatcher::find(std::string_view text, std::size_t from, Match& out) const {
  if (patterns_ == 0) return false;
  bool found = false;
  std::size_t best_start = 0;
  std::size_t best_len = 0;
  std::uint32_t state = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    state = step(state, static_cast<unsigned char>(text[i]));
    // The earliest start any match through this state could still have.
    const std::size_t state_start = i + 1 - nodes_[state].depth;
    if (found && state_start > best_start) break;
    // Every pattern ending here is a suffix of the state's string; the
    // longest of them starts earliest.
    const std::uint32_t o = nodes_[state].out;
    if (o != 0) {
      const std::size_t len = nodes_[o].depth;
      const std::size_t start = i + 1 - len;
      if (!found || start < best_start || (start == best_start && len > best_len)) {
        found = true;
        best_start = start;
        best_len = len;
        out = Match{start, len, nodes_[o].id};
      }
    }
  }
  return found;
}

}  // namespace tarviktok
