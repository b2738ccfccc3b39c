// Leftmost-longest multi-pattern search over byte strings (Aho-Corasick).
//
// Used to cut special-token texts out of a text in one pass: at each step it
// finds the earliest position where any pattern starts and, of the patterns
// starting there, the longest. That is the same split as trying the patterns
// longest first at the current position and otherwise jumping to the
// earliest occurrence of any of them, at a cost linear in the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarviktok {

class SpecialMatcher {
 public:
  struct Match {
    std::size_t start = 0;
    std::size_t length = 0;
    std::uint32_t id = 0;
  };

  // Patterns as (text, id); a later equal text replaces the earlier id.
  // Empty texts are ignored.
  explicit SpecialMatcher(const std::vector<std::pair<std::string, std::uint32_t>>& patterns);

  bool empty() const noexcept { return patterns_ == 0; }
  std::size_t pattern_count() const noexcept { return patterns_; }

  // The leftmost-longest match in `text` at or after `from`, if any.
  bool find(std::string_view text, std::size_t from, Match& out) const;

 private:
  struct Node {
    std::vector<std::pair<unsigned char, std::uint32_t>> next;  // sorted by byte
    std::uint32_t fail = 0;
    std::uint32_t out = 0;      // node of the longest pattern that is a suffix here (0 = none)
    std::uint32_t depth = 0;
    std::uint32_t id = 0;
    bool terminal = false;
  };

  std::uint32_t child(std::uint32_t node, unsigned char b) const noexcept;
  std::uint32_t step(std::uint32_t node, unsigned char b) const noexcept;

  std::vector<Node> nodes_;
  std::uint32_t root_next_[256] = {};
  std::size_t patterns_ = 0;
};

}  // namespace tarviktok
