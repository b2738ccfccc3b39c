// Aho-Corasick construction: a trie of the patterns, failure links computed
// breadth-first, and every missing transition filled in from the failure
// state, which yields a complete deterministic table.
#include "sievo/automaton.hpp"

#include <fmt/format.h>

#include <deque>

namespace sievo {

tarvik::Expected<Automaton, AutomatonError> Automaton::build(std::span<const std::string> patterns,
                                                             AutomatonLimits limits) {
  Automaton a;
  a.pattern_lengths_.reserve(patterns.size());

  // Columns: one per distinct byte of the patterns, column 0 for the rest.
  std::array<bool, 256> used{};
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (patterns[i].empty()) return tarvik::unexpected(AutomatonError{fmt::format("pattern {} is empty", i)});
    for (unsigned char b : patterns[i]) used[b] = true;
    a.pattern_lengths_.push_back(patterns[i].size());
  }
  std::size_t columns = 1;
  for (std::size_t b = 0; b < 256; ++b) {
    if (used[b]) a.column_[b] = static_cast<std::uint16_t>(columns++);
  }
  a.columns_ = columns;

  auto too_large = [&](std::size_t states) {
    return states > limits.max_states || states > limits.max_table_entries / columns;
  };

  // Trie. Row 0 is the dead state, row 1 the root; 0 in a trie row means
  // "no child" (the dead state is never a child).
  std::size_t states = 2;
  a.table_.assign(states * columns, 0);
  std::vector<std::vector<std::uint32_t>> own(states);
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    std::uint32_t node = kStart;
    for (unsigned char b : patterns[i]) {
      const std::size_t cell = node * columns + a.column_[b];
      if (a.table_[cell] == 0) {
        if (too_large(states + 1)) {
          return tarvik::unexpected(AutomatonError{
              fmt::format("automaton exceeds its size limit ({} states, {} columns)", limits.max_states, columns)});
        }
        a.table_[cell] = static_cast<std::uint32_t>(states++);
        a.table_.resize(states * columns, 0);
        own.emplace_back();
      }
      node = a.table_[node * columns + a.column_[b]];
    }
    own[node].push_back(static_cast<std::uint32_t>(i));
  }

  // Failure links, breadth-first. The match list of a state is its own
  // patterns, then those of its failure state (all shorter suffixes).
  std::vector<std::uint32_t> fail(states, kStart);
  std::vector<std::vector<std::uint32_t>> out(states);
  std::deque<std::uint32_t> queue;
  std::size_t total_matches = 0;
  for (std::size_t c = 0; c < columns; ++c) {
    std::uint32_t& cell = a.table_[kStart * columns + c];
    if (cell == 0) {
      cell = kStart;
    } else {
      fail[cell] = kStart;
      queue.push_back(cell);
    }
  }
  while (!queue.empty()) {
    const std::uint32_t u = queue.front();
    queue.pop_front();
    out[u] = std::move(own[u]);
    const auto& inherited = out[fail[u]];
    out[u].insert(out[u].end(), inherited.begin(), inherited.end());
    total_matches += out[u].size();
    if (total_matches > limits.max_table_entries) {
      return tarvik::unexpected(AutomatonError{"automaton match lists exceed their size limit"});
    }
    for (std::size_t c = 0; c < columns; ++c) {
      std::uint32_t& cell = a.table_[u * columns + c];
      const std::uint32_t via_fail = a.table_[fail[u] * columns + c];
      if (cell == 0) {
        cell = via_fail;
      } else {
        fail[cell] = via_fail;
        queue.push_back(cell);
      }
    }
  }

  a.match_offsets_.assign(states + 1, 0);
  a.matches_.reserve(total_matches);
  for (std::size_t s = 0; s < states; ++s) {
    a.match_offsets_[s] = static_cast<std::uint32_t>(a.matches_.size());
    a.matches_.insert(a.matches_.end(), out[s].begin(), out[s].end());
  }
  a.match_offsets_[states] = static_cast<std::uint32_t>(a.matches_.size());
  return a;
}

}  // namespace sievo
