// Leftmost-longest multi-pattern search over byte strings (Aho-Corasick).
//
// Used to cut special-token texts out of a text: the matches come out in
// text order, each at the earliest position where any pattern starts at or
// after the end of the previous one and, of the patterns starting there, the
// longest. That is the same split as trying the patterns longest first at
// the current position and otherwise jumping to the earliest occurrence of
// any of them.
//
// The automaton holds the patterns reversed: read backwards, a text's state
// at position p gives through its output link the longest pattern that
// starts at p. A cursor reads the text in windows from the front, each
// scanned backwards from at most one pattern length past its end, so a
// whole text costs about one pass whatever the patterns (a forward scan that
// restarts after each match could re-read up to a pattern length per match).
//
// The automaton is a flat breadth-first trie (see packed_trie.hpp) with one
// failure link and one output link per node: about 13 bytes per byte of
// pattern text, built in time linear in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packed_trie.hpp"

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
  // The same over texts that need only live during construction.
  explicit SpecialMatcher(const std::vector<std::pair<std::string_view, std::uint32_t>>& patterns);

  bool empty() const noexcept { return patterns_ == 0; }
  std::size_t pattern_count() const noexcept { return patterns_; }

  // The matches of one text in order (the text must outlive the cursor).
  class Cursor {
   public:
    Cursor(const SpecialMatcher& matcher, std::string_view text) : m_(matcher), text_(text) {}
    // The next match starting at or after the end of the previous one.
    bool next(Match& out);

   private:
    void fill(std::size_t from);

    const SpecialMatcher& m_;
    std::string_view text_;
    std::size_t pos_ = 0;         // where the next match may start
    std::size_t window_end_ = 0;  // the positions up to here have been scanned
    // The positions of the window where a pattern starts, with the node of
    // the longest one there; the last entry is the earliest position.
    std::vector<std::pair<std::size_t, std::uint32_t>> starts_;
  };

  // The bytes the automaton holds.
  std::size_t memory_bytes() const noexcept;

 private:
  std::uint32_t child(std::uint32_t node, unsigned char b) const noexcept {
    return node == 0 ? root_next_[b] : trie_.child(node, b);
  }
  std::uint32_t step(std::uint32_t node, unsigned char b) const noexcept;
  std::uint32_t id_of(std::uint32_t node) const noexcept;

  TrieShape trie_;
  std::vector<std::uint32_t> fail_;  // longest proper suffix that is a trie node
  std::vector<std::uint32_t> out_;   // node of the longest pattern that is a suffix here (0 = none)
  std::vector<std::uint32_t> ids_;   // the id of each pattern end, in the order of trie_.ends
  std::uint32_t root_next_[256] = {};
  std::size_t patterns_ = 0;
};

}  // namespace tarviktok
