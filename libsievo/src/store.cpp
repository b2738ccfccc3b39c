// Building the policy store and scanning bytes through it.
#include "sievo/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>

namespace sievo {

std::string ScanError::message() const {
  if (kind == Kind::PolicyViolation) return fmt::format("Policy Violation: Rule {}", rule);
  return "Integrity Error: " + text;
}

// Checks and splits the entries, builds the automaton, then flattens each reachable state's
// matches into one shared action list. The first bad entry ends the build with an error, so a map
// is returned only when every step succeeded.
tarvik::Expected<CompiledMap, BuildError> CompiledMap::build(std::span<const PatternEntry> entries,
                                                             AutomatonLimits limits) {
  std::uint64_t max_rule = 0;
  std::vector<std::string> patterns;
  // Runs parallel to `patterns`, so a pattern index reported by the automaton also finds its
  // action word here.
  std::vector<std::uint64_t> words;
  patterns.reserve(entries.size());
  words.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PatternEntry& e = entries[i];
    if (e.pattern.empty()) {
      return tarvik::unexpected(BuildError{BuildError::Kind::EmptyPattern, fmt::format("pattern {} is empty", i)});
    }
    const auto kind = static_cast<std::uint32_t>(e.action & 0xFFFFFFFFu);
    const std::uint64_t arg = e.action >> 32;
    // Only mark and reject use the argument as a rule number, so other kinds neither face the
    // limit nor raise the rule count.
    if (kind == 3 || kind == 4) {
      if (arg > kMaxRuleNumber) {
        return tarvik::unexpected(BuildError{BuildError::Kind::RuleOutOfRange,
                                             fmt::format("rule number {} exceeds {}", arg, kMaxRuleNumber)});
      }
      max_rule = std::max(max_rule, arg);
    }
    patterns.push_back(e.pattern);
    words.push_back(e.action);
  }

  auto automaton = Automaton::build(patterns, limits);
  if (!automaton) return tarvik::unexpected(BuildError{BuildError::Kind::Automaton, automaton.error().text});
  CompiledMap map;
  map.automaton_ = std::move(automaton).value();
  const Automaton& a = map.automaton_;
  const std::uint32_t start = a.start_state();
  if (start == 0) return tarvik::unexpected(BuildError{BuildError::Kind::NoStartState, "start state is 0"});

  // Breadth-first over the reachable states, bytes in increasing order.
  std::vector<std::uint32_t> order;
  // Marked when a state is queued, not when it is taken out, so no state enters `order` twice.
  std::vector<bool> seen(a.state_count(), false);
  std::deque<std::uint32_t> queue{start};
  seen[start] = true;
  std::uint32_t largest = start;
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    order.push_back(s);
    for (int b = 0; b < 256; ++b) {
      const std::uint32_t t = a.next_state(s, static_cast<std::uint8_t>(b));
      if (!seen[t]) {
        seen[t] = true;
        largest = std::max(largest, t);
        queue.push_back(t);
      }
    }
  }
  // Sized by the largest reached state number, so a state can index it directly. States without
  // matches keep count 0, which the scan skips.
  map.states_.assign(static_cast<std::size_t>(largest) + 1, StateActionRange{});

  std::vector<MapAction> group_a, group_b, group_c;
  for (const std::uint32_t s : order) {
    const auto matches = a.matches(s);
    if (matches.empty()) continue;
    group_a.clear();
    group_b.clear();
    group_c.clear();
    for (const std::uint32_t p : matches) {
      const std::uint64_t word = words[p];
      const auto kind = static_cast<std::uint32_t>(word & 0xFFFFFFFFu);
      const auto arg = static_cast<std::uint32_t>(word >> 32);
      MapAction action;
      if (kind == 4) {
        action.tag = MapAction::Tag::Violation;
        action.pattern_len = static_cast<std::uint16_t>(a.pattern_len(p) & 0xFFFF);
        action.rule = arg;
        action.pattern_index = p;
        group_a.push_back(action);
      } else if (kind == 3) {
        action.tag = MapAction::Tag::Mark;
        // Rule 70 becomes word 1 (70 / 64) and bit 6 (70 % 64). The largest rule, 65535, gives
        // word 1023, so the cast loses nothing.
        action.word_index = static_cast<std::uint16_t>(arg / 64);
        action.bit_mask = std::uint64_t{1} << (arg % 64);
        group_b.push_back(action);
      } else if (kind == 0) {
        action.tag = MapAction::Tag::Reset;
        group_c.push_back(action);
      } else {
        action.tag = MapAction::Tag::None;  // kinds 1, 2 and unknown kinds
        group_c.push_back(action);
      }
    }
    const std::size_t count = group_a.size() + group_b.size() + group_c.size();
    // The range stores its count in 16 bits. Identical patterns end in the same state and count
    // separately, so enough duplicates can reach this limit.
    if (count > 0xFFFF) {
      return tarvik::unexpected(BuildError{BuildError::Kind::TooManyActions,
                                           fmt::format("{} patterns end in one state (at most 65535)", count)});
    }
    StateActionRange& range = map.states_[s];
    range.offset = static_cast<std::uint32_t>(map.actions_.size());
    range.count = static_cast<std::uint16_t>(count);
    // The scan runs actions in list order and stops at a violation, so rejects go first and a
    // rejected byte changes no marks. Resets follow marks, so a reset also clears marks set by the
    // same state. Within a group the automaton's match order stays, which makes the longest reject
    // the one reported.
    map.actions_.insert(map.actions_.end(), group_a.begin(), group_a.end());
    map.actions_.insert(map.actions_.end(), group_b.begin(), group_b.end());
    map.actions_.insert(map.actions_.end(), group_c.begin(), group_c.end());
  }
  // Rules count from 0, hence the plus one. Without any mark or reject the count is 1, so a cursor
  // still gets one word.
  map.rule_count_ = max_rule + 1;
  return map;
}

tarvik::Expected<std::uint32_t, StartStateError> CompiledMap::start_state() const {
  const std::uint32_t s = automaton_.start_state();
  if (s == 0) return tarvik::unexpected(StartStateError{"automaton has no unanchored start state"});
  return s;
}

tarvik::Expected<Cursor, StartStateError> CompiledMap::new_cursor() const {
  auto s = start_state();
  if (!s) return tarvik::unexpected(s.error());
  Cursor c;
  // Rounds up to whole 64-bit words: 64 rules need one word, 65 need two.
  c.words.assign(static_cast<std::size_t>((rule_count_ + 63) / 64), 0);
  c.state = *s;
  return c;
}

// Takes the tables as given, without checking that they fit together; the scan's own bounds checks
// deal with mismatches.
CompiledMap CompiledMap::from_parts(Automaton automaton, std::vector<StateActionRange> states,
                                    std::vector<MapAction> actions, std::uint64_t rule_count) {
  CompiledMap m;
  m.automaton_ = std::move(automaton);
  m.states_ = std::move(states);
  m.actions_ = std::move(actions);
  m.rule_count_ = rule_count;
  return m;
}

std::optional<ScanError> scan_with_cursor(const CompiledMap& map, Cursor& cursor, std::string_view bytes) {
  const Automaton& a = map.automaton();
  const auto& table = map.state_table();
  const auto& actions = map.actions();
  std::uint32_t state = cursor.state;
  // Counts the bytes of this call only, so spans never refer to text from earlier calls.
  std::uint64_t n = 0;
  for (const char ch : bytes) {
    ++n;
    state = a.next_state(state, static_cast<std::uint8_t>(ch));
    if (state >= table.size() || table[state].count == 0) continue;
    const StateActionRange range = table[state];
    // Clamps the range to the action list. An offset past the end leaves nothing to run, because
    // the loop condition fails at once.
    const std::size_t end = std::min<std::size_t>(actions.size(), std::size_t{range.offset} + range.count);
    for (std::size_t i = range.offset; i < end; ++i) {
      const MapAction& act = actions[i];
      switch (act.tag) {
        case MapAction::Tag::None: break;
        case MapAction::Tag::Mark: {
          // Cannot fail for a map from `build` with its own new cursor, since the words cover the
          // largest rule; given tables or a cursor from another map can trip it.
          if (act.word_index >= cursor.words.size()) {
            cursor.state = state;
            ScanError e;
            e.kind = ScanError::Kind::Integrity;
            e.text = "word_idx out of bounds in scan_with_cursor";
            return e;
          }
          std::uint64_t& word = cursor.words[act.word_index];
          // Counts a rule only when its bit was clear, so `marked` is the number of distinct
          // marked rules, not of hits.
          if ((word & act.bit_mask) == 0) {
            word |= act.bit_mask;
            if (cursor.marked != 0xFFFFFFFFu) ++cursor.marked;
          }
          break;
        }
        case MapAction::Tag::Violation: {
          // The bytes after this one stay unread, while marks made by earlier bytes remain in the
          // cursor.
          cursor.state = state;
          ScanError e;
          e.kind = ScanError::Kind::PolicyViolation;
          e.rule = act.rule;
          e.pattern_index = act.pattern_index;
          // A match of length 5 ending at byte 7 starts at 2. If it began in an earlier call, as
          // with length 8 ending at byte 2, the start becomes 0 instead of wrapping below zero.
          e.span_start = n >= act.pattern_len ? n - act.pattern_len : 0;
          e.span_end = n;
          return e;
        }
        case MapAction::Tag::Reset:
          // Clears the marks but leaves the automaton state alone, so a pattern already partly
          // matched can still complete.
          std::fill(cursor.words.begin(), cursor.words.end(), 0);
          cursor.marked = 0;
          break;
        case MapAction::Tag::IntegrityFailure: {
          cursor.state = state;
          ScanError e;
          e.kind = ScanError::Kind::Integrity;
          e.value = act.value;
          e.text = "precomputed integrity error in compiled map";
          return e;
        }
      }
    }
  }
  // Saving the state lets the next call finish a pattern that this text only began.
  cursor.state = state;
  return std::nullopt;
}

}  // namespace sievo
