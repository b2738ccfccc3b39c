// A byte trie: node 0 is the root; each node holds an optional token id and
// its children by byte value. Used for longest-match look-ups.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarviktok {

class ByteTrie {
 public:
  ByteTrie() { nodes_.emplace_back(); }

  // Walks from the root along `bytes`, adding missing nodes, and sets the
  // last node's id (replacing an earlier one).
  void insert(std::string_view bytes, std::uint32_t id) {
    std::uint32_t cur = 0;
    for (unsigned char b : bytes) {
      auto& kids = nodes_[cur].children;
      auto it = std::lower_bound(kids.begin(), kids.end(), b, [](const auto& e, unsigned char v) { return e.first < v; });
      if (it != kids.end() && it->first == b) {
        cur = it->second;
      } else {
        const auto fresh = static_cast<std::uint32_t>(nodes_.size());
        kids.insert(it, {b, fresh});
        nodes_.emplace_back();
        cur = fresh;
      }
    }
    nodes_[cur].id = id;
  }

  std::optional<std::uint32_t> child(std::uint32_t node, unsigned char b) const noexcept {
    const auto& kids = nodes_[node].children;
    auto it = std::lower_bound(kids.begin(), kids.end(), b, [](const auto& e, unsigned char v) { return e.first < v; });
    if (it == kids.end() || it->first != b) return std::nullopt;
    return it->second;
  }
  std::optional<std::uint32_t> id(std::uint32_t node) const noexcept { return nodes_[node].id; }
  std::size_t node_count() const noexcept { return nodes_.size(); }

 private:
  struct Node {
    std::optional<std::uint32_t> id;
    std::vector<std::pair<unsigned char, std::uint32_t>> children;  // sorted by byte
  };
  std::vector<Node> nodes_;
};

// The decoder shared by WordPiece, Unigram and RWKV: the texts of the ids
// joined unchanged; ids outside the vocabulary are skipped.
inline std::string join_token_texts(std::span<const std::uint32_t> ids, const std::vector<std::string>& tokens) {
  std::string out;
  for (std::uint32_t id : ids) {
    if (id < tokens.size()) out.append(tokens[id]);
  }
  return out;
}

}  // namespace tarviktok
