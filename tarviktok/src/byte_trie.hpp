// A byte trie: node 0 is the root; each node holds an optional token id and
// its children by byte value. Used for longest-match look-ups. Stored flat
// (packed_trie.hpp): about nine bytes per node and built in time linear in
// the texts, whatever a vocabulary holds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packed_trie.hpp"

namespace tarviktok {

class ByteTrie {
 public:
  using Entries = std::vector<std::pair<std::string_view, std::uint32_t>>;

  ByteTrie() : ByteTrie(Entries{}) {}
  // The trie of (bytes, id) entries; a later entry of equal bytes replaces
  // the earlier id. An empty text reaches no node past the root and is
  // left out.
  explicit ByteTrie(const Entries& entries) {
    std::vector<std::string_view> texts;
    texts.reserve(entries.size());
    for (const auto& e : entries) texts.push_back(e.first);
    shape_ = build_trie_shape(texts);
    ids_.assign(shape_.node_count(), kNone);
    for (const auto& [node, key] : shape_.ends) ids_[node] = entries[key].second;
    shape_.ends = {};
  }

  std::optional<std::uint32_t> child(std::uint32_t node, unsigned char b) const noexcept {
    const std::uint32_t c = shape_.child(node, b);
    if (c == 0) return std::nullopt;
    return c;
  }
  std::optional<std::uint32_t> id(std::uint32_t node) const noexcept {
    if (ids_[node] == kNone) return std::nullopt;
    return ids_[node];
  }
  std::size_t node_count() const noexcept { return shape_.node_count(); }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  TrieShape shape_;
  std::vector<std::uint32_t> ids_;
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
