// A byte-level Aho-Corasick automaton, compiled to a deterministic table.
//
// Standard (non-leftmost) semantics: at every byte, every pattern whose
// occurrence ends there is reported, shorter patterns inside longer ones
// included. Comparison is byte-exact (case-sensitive); the start state is
// unanchored, so occurrences are found anywhere in the input.
//
// States are 32-bit ids: 0 is the dead state (never reached from the start
// state), 1 the start state, the others the pattern trie's nodes in
// breadth-first order. Bytes that occur in no pattern share one column of the
// transition table, so the table is states x (distinct pattern bytes + 1).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/expected.hpp"

namespace sievo {

// Size limits of one automaton: a build that would exceed them is refused.
struct AutomatonLimits {
  std::size_t max_states = 1u << 20;
  std::size_t max_table_entries = 1u << 24;  // states x columns
};

struct AutomatonError {
  std::string text;
  std::string message() const { return text; }
};

class Automaton {
 public:
  static constexpr std::uint32_t kDead = 0;
  static constexpr std::uint32_t kStart = 1;

  // Builds the automaton over `patterns`, pattern i identified by index i.
  // Refuses an empty pattern and a build beyond `limits`.
  static tarvik::Expected<Automaton, AutomatonError> build(std::span<const std::string> patterns,
                                                           AutomatonLimits limits = {});

  std::uint32_t next_state(std::uint32_t state, std::uint8_t byte) const noexcept {
    return table_[static_cast<std::size_t>(state) * columns_ + column_[byte]];
  }
  std::uint32_t start_state() const noexcept { return kStart; }
  std::size_t state_count() const noexcept { return match_offsets_.size() - 1; }

  bool is_match(std::uint32_t state) const noexcept {
    return state < state_count() && match_offsets_[state + 1] > match_offsets_[state];
  }
  // Indices of the patterns ending at `state`: the longest first, then its
  // suffixes in order of decreasing length.
  std::span<const std::uint32_t> matches(std::uint32_t state) const noexcept {
    if (state >= state_count()) return {};
    return {matches_.data() + match_offsets_[state], match_offsets_[state + 1] - match_offsets_[state]};
  }
  std::size_t pattern_len(std::uint32_t pattern) const noexcept { return pattern_lengths_[pattern]; }
  std::size_t pattern_count() const noexcept { return pattern_lengths_.size(); }

 private:
  std::array<std::uint16_t, 256> column_{};
  std::size_t columns_ = 1;
  std::vector<std::uint32_t> table_;          // state x column -> state
  std::vector<std::uint32_t> match_offsets_;  // state -> range in matches_
  std::vector<std::uint32_t> matches_;
  std::vector<std::size_t> pattern_lengths_;
};

}  // namespace sievo
