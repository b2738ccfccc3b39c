// The compiled policy store: an Aho-Corasick automaton over all patterns plus
// a per-state table of precomputed actions, and the scan that runs bytes
// through it from a saved cursor.
//
// An entry's action word holds the action kind in its low 32 bits and the
// argument in its high 32 bits: 0 reset the rule marks, 1 and 2 no action,
// 3 mark rule <arg>, 4 reject with rule <arg> (rule numbers up to 65535).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sievo/automaton.hpp"
#include "tarvik/expected.hpp"

namespace sievo {

inline constexpr std::uint64_t kMaxRuleNumber = 0xFFFF;

enum class ActionKind : std::uint32_t { Reset = 0, None1 = 1, None2 = 2, Mark = 3, Reject = 4 };

constexpr std::uint64_t action_word(ActionKind kind, std::uint32_t argument) {
  return static_cast<std::uint64_t>(kind) | (static_cast<std::uint64_t>(argument) << 32);
}

struct PatternEntry {
  std::string pattern;  // non-empty bytes
  std::uint64_t action = 0;
};

struct StateActionRange {
  std::uint32_t offset = 0;  // into the action list
  std::uint16_t count = 0;
};

struct MapAction {
  enum class Tag : std::uint8_t { None = 0, Mark = 1, Violation = 2, Reset = 3, IntegrityFailure = 4 };
  Tag tag = Tag::None;
  std::uint16_t word_index = 0;     // Mark
  std::uint64_t bit_mask = 0;       // Mark
  std::uint16_t pattern_len = 0;    // Violation (low 16 bits of the length)
  std::uint32_t rule = 0;           // Violation
  std::uint32_t pattern_index = 0;  // Violation
  std::uint32_t value = 0;          // IntegrityFailure

  friend bool operator==(const MapAction&, const MapAction&) = default;
};

// Why a store could not be built.
struct BuildError {
  enum class Kind : std::uint8_t { EmptyPattern, RuleOutOfRange, Automaton, NoStartState, TooManyActions };
  Kind kind;
  std::string text;
  std::string message() const { return text; }
};

struct StartStateError {
  std::string reason;
  std::string message() const { return "failed to get start state: " + reason; }
};

// A scan failure. Display: "Policy Violation: Rule {rule}" or
// "Integrity Error: {message}".
struct ScanError {
  enum class Kind : std::uint8_t { PolicyViolation, Integrity };
  Kind kind = Kind::PolicyViolation;
  std::uint32_t rule = 0;
  std::uint32_t pattern_index = 0;
  std::uint64_t span_start = 0;  // within the scanned bytes
  std::uint64_t span_end = 0;
  std::uint32_t value = 0;  // Integrity
  std::string text;         // Integrity

  std::string message() const;
};

// Where a scan stands: the rule marks, the automaton state, the mark count.
struct Cursor {
  std::vector<std::uint64_t> words;
  std::uint32_t state = 0;
  std::uint32_t marked = 0;
};

class CompiledMap {
 public:
  static tarvik::Expected<CompiledMap, BuildError> build(std::span<const PatternEntry> entries,
                                                         AutomatonLimits limits = {});

  // The automaton's unanchored start state; 0 counts as missing.
  tarvik::Expected<std::uint32_t, StartStateError> start_state() const;

  // A cursor at the start of a text: no marks, the start state.
  tarvik::Expected<Cursor, StartStateError> new_cursor() const;

  const Automaton& automaton() const noexcept { return automaton_; }
  const std::vector<StateActionRange>& state_table() const noexcept { return states_; }
  const std::vector<MapAction>& actions() const noexcept { return actions_; }
  std::uint64_t rule_count() const noexcept { return rule_count_; }

  // For tests of the scan's integrity checks: a map whose tables are given.
  static CompiledMap from_parts(Automaton automaton, std::vector<StateActionRange> states,
                                std::vector<MapAction> actions, std::uint64_t rule_count);

 private:
  Automaton automaton_;
  std::vector<StateActionRange> states_;
  std::vector<MapAction> actions_;
  std::uint64_t rule_count_ = 1;
};

// Runs `bytes` through the map from `cursor`. On a violation or an integrity
// failure the cursor holds the state after the byte that raised it; span
// positions count from 1 within `bytes`.
std::optional<ScanError> scan_with_cursor(const CompiledMap& map, Cursor& cursor, std::string_view bytes);

}  // namespace sievo
