// A byte trie laid out flat in breadth-first order: the children of a node
// are consecutive and sorted by byte, and the children of consecutive nodes
// follow each other, so one index per node (its first child) and one byte
// (the label of the edge into it) describe the whole shape.
//
// It is built from the keys sorted once and then read once in order: time
// linear in the key bytes (plus the sort) and about five bytes per node,
// with no per-node allocation. Tries built from model
// files use it, so a vocabulary of long texts cannot make them explode.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace tarviktok {

struct TrieShape {
  // The byte of the edge into each node (0 for the root, node 0).
  std::vector<unsigned char> label;
  // Per node plus one end entry: the children of v are the nodes
  // [first_child[v], first_child[v + 1]).
  std::vector<std::uint32_t> first_child;
  // The first node of each depth, then the node count: the nodes of depth d
  // are [level_start[d], level_start[d + 1]).
  std::vector<std::uint32_t> level_start;
  // (node, key index) for every node that ends a key, ordered by node. Of
  // equal keys the one given last is kept.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ends;

  std::size_t node_count() const noexcept { return label.size(); }

  // The child of `node` along byte `b`, or 0 when there is none.
  std::uint32_t child(std::uint32_t node, unsigned char b) const noexcept {
    const unsigned char* lo = label.data() + first_child[node];
    const unsigned char* hi = label.data() + first_child[node + 1];
    const unsigned char* it = std::lower_bound(lo, hi, b);
    return (it != hi && *it == b) ? static_cast<std::uint32_t>(it - label.data()) : 0;
  }

  // The depth (string length) of a node.
  std::size_t depth(std::uint32_t node) const noexcept {
    return static_cast<std::size_t>(std::upper_bound(level_start.begin(), level_start.end(), node) -
                                    level_start.begin()) -
           1;
  }

  std::size_t memory_bytes() const noexcept {
    return label.capacity() + first_child.capacity() * sizeof(std::uint32_t) +
           level_start.capacity() * sizeof(std::uint32_t) + ends.capacity() * sizeof(ends[0]);
  }
};

// Builds the trie of `keys`; empty keys are ignored. The total key length
// must stay below 2^32 (the tokenizer limits keep it far below).
inline TrieShape build_trie_shape(std::span<const std::string_view> keys) {
  TrieShape t;
  std::vector<std::uint32_t> order;
  order.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!keys[i].empty()) order.push_back(static_cast<std::uint32_t>(i));
  }
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
  // Of equal keys keep the last given (the last of each run after the
  // stable sort).
  std::size_t kept = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && keys[order[i + 1]] == keys[order[i]]) continue;
    order[kept++] = order[i];
  }
  order.resize(kept);

  // Key j (in sorted order) adds the nodes of its prefixes longer than its
  // common prefix with key j - 1. The nodes of one depth are numbered in
  // key order, so the children of a node are consecutive and the first of
  // them is the next node of the following depth at the time the node is
  // added. The keys are read once, in order.
  const std::size_t m = order.size();
  std::vector<std::uint32_t> common(m, 0);
  std::size_t max_len = 0;
  for (std::size_t j = 0; j < m; ++j) {
    const std::string_view k = keys[order[j]];
    max_len = std::max(max_len, k.size());
    if (j == 0) continue;
    const std::string_view prev = keys[order[j - 1]];
    const std::size_t lim = std::min(prev.size(), k.size());
    std::size_t c = 0;
    while (c < lim && prev[c] == k[c]) ++c;
    common[j] = static_cast<std::uint32_t>(c);
  }
  // Nodes per depth, then the first node of each depth.
  std::vector<std::uint32_t> next_at(max_len + 2, 0);
  next_at[0] = 1;  // the root
  for (std::size_t j = 0; j < m; ++j) {
    for (std::size_t d = common[j] + 1; d <= keys[order[j]].size(); ++d) ++next_at[d];
  }
  t.level_start.assign(max_len + 2, 0);
  for (std::size_t d = 1; d < max_len + 2; ++d) t.level_start[d] = t.level_start[d - 1] + next_at[d - 1];
  const std::size_t n = t.level_start[max_len + 1];
  for (std::size_t d = 0; d < max_len + 2; ++d) next_at[d] = t.level_start[d];

  t.label.assign(n, 0);
  t.first_child.assign(n + 1, 0);
  t.first_child[0] = 1;
  t.ends.reserve(m);
  for (std::size_t j = 0; j < m; ++j) {
    const std::string_view k = keys[order[j]];
    for (std::size_t d = common[j] + 1; d <= k.size(); ++d) {
      const std::uint32_t node = next_at[d]++;
      t.label[node] = static_cast<unsigned char>(k[d - 1]);
      t.first_child[node] = next_at[d + 1];
      if (d == k.size()) t.ends.emplace_back(node, order[j]);
    }
  }
  t.first_child[n] = static_cast<std::uint32_t>(n);
  std::sort(t.ends.begin(), t.ends.end());
  return t;
}

}  // namespace tarviktok
