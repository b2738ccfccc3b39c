// A byte trie laid out flat in breadth-first order: the children of a node
// are consecutive and sorted by byte, and the children of consecutive nodes
// follow each other, so one index per node (its first child) and one byte
// (the label of the edge into it) describe the whole shape.
//
// It is built from the keys sorted once, one pass per depth over the keys
// still long enough: time linear in the key bytes (plus the sort) and about
// five bytes per node, with no per-node allocation. Tries built from model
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
  std::size_t total = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].empty()) continue;
    order.push_back(static_cast<std::uint32_t>(i));
    total += keys[i].size();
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

  t.label.reserve(total + 1);
  t.first_child.reserve(total + 2);
  t.label.push_back(0);
  t.level_start.push_back(0);
  // The nodes of the current depth, each as the range of sorted keys that
  // share its string; the key equal to that string (if any) comes first.
  struct Range {
    std::uint32_t lo, hi;
  };
  std::vector<Range> level{{0, static_cast<std::uint32_t>(order.size())}};
  std::vector<Range> next;
  for (std::size_t d = 0; !level.empty(); ++d) {
    // The nodes of depth d + 1 start here.
    t.level_start.push_back(static_cast<std::uint32_t>(t.label.size()));
    next.clear();
    for (const Range& r : level) {
      t.first_child.push_back(static_cast<std::uint32_t>(t.label.size()));
      std::uint32_t j = r.lo;
      if (j < r.hi && keys[order[j]].size() == d) ++j;
      while (j < r.hi) {
        const unsigned char b = static_cast<unsigned char>(keys[order[j]][d]);
        std::uint32_t k = j + 1;
        while (k < r.hi && static_cast<unsigned char>(keys[order[k]][d]) == b) ++k;
        const auto node = static_cast<std::uint32_t>(t.label.size());
        t.label.push_back(b);
        if (keys[order[j]].size() == d + 1) t.ends.emplace_back(node, order[j]);
        next.push_back({j, k});
        j = k;
      }
    }
    std::swap(level, next);
  }
  // The last pass found no children: its entry is the node count.
  t.first_child.push_back(static_cast<std::uint32_t>(t.label.size()));
  // Shared prefixes leave the reservation (one node per key byte) unused.
  if (t.label.size() * 2 < t.label.capacity()) {
    t.label.shrink_to_fit();
    t.first_child.shrink_to_fit();
  }
  t.ends.shrink_to_fit();
  return t;
}

}  // namespace tarviktok
