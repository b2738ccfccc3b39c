// Grammar checks and the matching state.
#include "rulewright/state.hpp"

#include <cstddef>
#include <unordered_map>
#include <utility>

namespace rulewright {

namespace {

// Returns a reference, so the fallback has to be static. It serves references whose index lies
// beyond the known names.
const std::string& name_of(const Grammar& g, std::uint64_t index) {
  static const std::string unknown = "unknown";
  return index < g.rule_names.size() ? g.rule_names[index] : unknown;
}

// Which rules can match the empty text: a rule with an alternative made only
// of references to such rules (an empty alternative included). Computed with
// a work list, linear in the grammar's size.
std::vector<bool> nullable_rules(const Grammar& g) {
  const std::size_t n = g.rules.size();
  std::vector<bool> nullable(n, false);
  struct Alt {
    std::size_t rule;
    std::size_t pending;  // references to rules not yet known to be nullable
  };
  std::vector<Alt> alts;
  // An alternative is listed once per reference, so one that names the same rule twice is counted
  // down twice when that rule becomes nullable.
  std::vector<std::vector<std::size_t>> users(n);  // rule -> alternatives referencing it
  std::vector<std::size_t> work;
  for (std::size_t r = 0; r < n; ++r) {
    const GrammarRule& rule = g.rules[r];
    std::size_t i = 0;
    while (i < rule.size()) {
      const std::size_t alt = alts.size();
      alts.push_back({r, 0});
      bool only_refs = true;
      std::vector<std::uint64_t> refs;
      for (; i < rule.size() && !is_closing(rule[i].kind); ++i) {
        if (rule[i].kind == ElementKind::RuleReference) {
          refs.push_back(rule[i].value);
        } else {
          only_refs = false;
        }
      }
      // A rule that runs out without an end element is treated as if it had one.
      const bool last = i >= rule.size() || rule[i].kind == ElementKind::SequenceEnd;
      ++i;
      if (only_refs) {
        alts[alt].pending = refs.size();
        for (auto t : refs) {
          if (t < n) users[t].push_back(alt);
        }
        // An empty alternative makes its rule nullable at once and seeds the work list. The flag
        // is checked before each push, so a rule enters the list at most once.
        if (refs.empty() && !nullable[r]) {
          nullable[r] = true;
          work.push_back(r);
        }
      } else {
        // Marks an alternative holding a character element; it can never match the empty text and
        // is skipped in the countdown.
        alts[alt].pending = ~std::size_t{0};
      }
      if (last) break;
    }
  }
  while (!work.empty()) {
    const std::size_t r = work.back();
    work.pop_back();
    for (std::size_t alt : users[r]) {
      if (alts[alt].pending == ~std::size_t{0} || alts[alt].pending == 0) continue;
      if (--alts[alt].pending == 0 && !nullable[alts[alt].rule]) {
        nullable[alts[alt].rule] = true;
        work.push_back(alts[alt].rule);
      }
    }
  }
  return nullable;
}

// Depth-first walk over "left" references (a reference reached before any
// character, after only nullable references) from `start`. True when it
// comes back to a rule still being walked. Finished rules are not walked
// again, so the check is linear in the grammar's size.
bool detect_left_recursion(const Grammar& g, std::size_t start, const std::vector<bool>& nullable,
                           std::vector<std::uint8_t>& color) {
  // `color` belongs to the caller and carries over between walks, so a rule finished in one walk
  // is not entered in the next. References index `g.rules` and `nullable` unchecked, so validate()
  // must have confirmed them first.
  enum : std::uint8_t { White = 0, InProgress = 1, Done = 2 };
  struct Frame {
    std::size_t rule;
    std::size_t element;
    bool at_start;
  };
  // An explicit stack instead of recursion, so a long chain of rules cannot exhaust the call
  // stack.
  std::vector<Frame> frames;
  frames.push_back({start, 0, true});
  color[start] = InProgress;
  while (!frames.empty()) {
    Frame& f = frames.back();
    const GrammarRule& rule = g.rules[f.rule];
    if (f.element >= rule.size()) {
      color[f.rule] = Done;
      frames.pop_back();
      continue;
    }
    // Advanced before a possible descent, so the walk resumes behind the reference when it returns
    // to this rule.
    const GrammarElement e = rule[f.element++];
    if (e.kind == ElementKind::RuleReference && f.at_start) {
      const std::size_t t = e.value;
      // What follows is still leftmost only if the referenced rule can match nothing. In root ::=
      // e root with a nullable e, the second reference is therefore walked too and closes the
      // cycle.
      f.at_start = nullable[t];
      if (color[t] == InProgress) return true;
      if (color[t] == White) {
        color[t] = InProgress;
        // Growing the vector may move the frames and leave the reference dangling.
        frames.push_back({t, 0, true});  // `f` is not used after this
      }
    } else {
      // A bar puts the walk back at the start of an alternative; a character element ends the
      // leftmost part.
      f.at_start = is_closing(e.kind);
    }
  }
  return false;
}

// Calls `visit(first element index)` for each alternative of `rule`.
template <class F>
void for_each_alternative(const GrammarRule& rule, F&& visit) {
  // The index visited can be a closing element when the alternative is empty, so visitors must
  // test for that. The elements x, Alternative, SequenceEnd lead to visits at 0 and 2.
  std::size_t start = 0;
  while (start < rule.size()) {
    visit(start);
    std::size_t p = start;
    while (p < rule.size() && !is_closing(rule[p].kind)) ++p;
    if (p >= rule.size() || rule[p].kind != ElementKind::Alternative) break;
    start = p + 1;
  }
}

// A linear search that keeps insertion order.
void add_unique(StackSet& set, const GrammarStack& stack) {
  for (const auto& s : set) {
    if (s == stack) return;
  }
  set.push_back(stack);
}

// Mixes in the length and both fields of every position, in order. A collision costs time only,
// since the map still compares whole stacks.
struct StackHash {
  std::size_t operator()(const GrammarStack& s) const noexcept {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
    for (const auto& p : s) {
      h ^= p.rule + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
      h ^= p.element + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    }
    return static_cast<std::size_t>(h);
  }
};

// One expansion. Stacks with a reference on top that were already expanded
// at the same or a smaller depth are not expanded again: their results are
// in the set already, and this keeps grammars whose nullable rules reach one
// position along many paths from costing exponential time.
class Expander {
 public:
  // What has been seen lasts as long as this object, hence for one advance_stack call. Duplicates
  // across calls are caught by add_unique.
  Expander(const Grammar& g, StackSet& set) : g_(g), set_(set) {}

  void run(const GrammarStack& stack, std::uint32_t depth) {
    if (depth > kMaxExpansionDepth) return;
    if (stack.empty()) {
      add_unique(set_, stack);
      return;
    }
    const GrammarPosition top = stack.back();
    const GrammarRule& rule = g_.rules[top.rule];
    const GrammarElement e = rule[top.element];
    if (is_char_element(e.kind)) {
      add_unique(set_, stack);
      return;
    }
    if (e.kind != ElementKind::RuleReference) return;
    // A stack met again at a smaller depth is expanded once more, because the earlier, deeper
    // attempt may have lost readings to the depth limit.
    auto [it, fresh] = seen_.try_emplace(stack, depth);
    if (!fresh) {
      if (it->second <= depth) return;
      it->second = depth;
    }
    const std::uint64_t target = e.value;
    const GrammarRule& trule = g_.rules[target];
    const std::uint64_t after = top.element + 1;
    // A position is kept only if something is left to match after the reference. Finished rules
    // thus leave no entry, a reference at the end of a rule does not grow the stack, and an empty
    // stack means a complete match.
    const bool continues = after < rule.size() && !is_closing(rule[after].kind);
    // Take rule 1 as x, reference to 1, Alternative, SequenceEnd, and a stack holding only {1,1}.
    // Nothing follows the reference, so the first alternative gives a stack with {1,0} and the
    // empty one gives an empty stack.
    for_each_alternative(trule, [&](std::size_t first) {
      GrammarStack copy(stack.begin(), stack.end() - 1);
      if (continues) copy.push_back({top.rule, after});
      if (!is_closing(trule[first].kind)) copy.push_back({target, first});
      run(copy, depth + 1);
    });
  }

 private:
  const Grammar& g_;
  StackSet& set_;
  std::unordered_map<GrammarStack, std::uint32_t, StackHash> seen_;
};

}  // namespace

// The order matters: the left recursion check indexes rules by reference, so undefined ones are
// refused before it runs. The start rule is found by the name "root", not by position, and is
// written into `g` as a side effect.
tarvik::Expected<void, GrammarError> Grammar::validate(Grammar& g) {
  if (g.rules.empty()) return tarvik::unexpected(GrammarError::empty());
  for (std::size_t i = 0; i < g.rules.size(); ++i) {
    const GrammarRule& rule = g.rules[i];
    if (rule.empty()) return tarvik::unexpected(GrammarError::undefined_rule(name_of(g, i)));
    for (const auto& e : rule) {
      if (e.kind != ElementKind::RuleReference) continue;
      if (e.value >= g.rules.size() || g.rules[e.value].empty()) {
        return tarvik::unexpected(GrammarError::undefined_rule(name_of(g, e.value)));
      }
    }
  }
  std::optional<std::uint64_t> root;
  for (std::size_t i = 0; i < g.rule_names.size(); ++i) {
    if (g.rule_names[i] == "root") {
      root = i;
      break;
    }
  }
  if (!root) return tarvik::unexpected(GrammarError::no_root());
  if (*root >= g.rules.size()) return tarvik::unexpected(GrammarError::start_rule_out_of_bounds(*root));
  g.start_rule = *root;

  const std::vector<bool> nullable = nullable_rules(g);
  std::vector<std::uint8_t> color(g.rules.size(), 0);
  for (std::size_t i = 0; i < g.rules.size(); ++i) {
    if (color[i] != 0) continue;
    // The index reported is where the walk began, which need not be on the cycle itself.
    if (detect_left_recursion(g, i, nullable, color)) return tarvik::unexpected(GrammarError::left_recursion(i));
  }
  return {};
}

// Checks the start rule only; the references inside the rules are taken as already validated.
tarvik::Expected<GrammarState, GrammarError> GrammarState::create(Grammar grammar) {
  const std::uint64_t s = grammar.start_rule;
  if (s >= grammar.rules.size()) return tarvik::unexpected(GrammarError::start_rule_out_of_bounds(s));
  StackSet stacks;
  const GrammarRule& rule = grammar.rules[s];
  for_each_alternative(rule, [&](std::size_t first) {
    GrammarStack stack;
    // An empty alternative leaves the stack empty, and advance_stack then adds it as a reading
    // that may end at once.
    if (!is_closing(rule[first].kind)) stack.push_back({s, first});
    advance_stack(grammar, stack, stacks, 0);
  });
  // `rule` refers into `grammar`, so the move has to wait until the expansion is done. Stacks hold
  // indices and stay valid after it.
  return GrammarState(std::move(grammar), std::move(stacks));
}

bool GrammarState::can_end() const noexcept { return has_empty_stack(stacks_); }

void advance_stack(const Grammar& grammar, const GrammarStack& stack, StackSet& set, std::uint32_t depth) {
  Expander(grammar, set).run(stack, depth);
}

// `element` must be the first of a run. For [^a-z0] and '5' neither the range nor the '0' fits, so
// nothing is found, the negation turns that into a match, and `next` is 3 elements further on.
CharMatch match_char(const Grammar& grammar, std::uint64_t rule_index, std::uint64_t element, std::uint32_t c) {
  const GrammarRule& rule = grammar.rules[rule_index];
  const ElementKind first = rule[element].kind;
  const bool positive = first == ElementKind::CodePoint || first == ElementKind::AnyCodePoint;
  bool found = false;
  std::uint64_t p = element;
  do {
    // A range takes two elements, the lower bound and its RangeUpper, and is stepped over as a
    // pair.
    if (p + 1 < rule.size() && rule[p + 1].kind == ElementKind::RangeUpper) {
      if (!found && rule[p].value <= c) found = c <= rule[p + 1].value;
      p += 2;
    } else {
      found = found || rule[p].kind == ElementKind::AnyCodePoint || rule[p].value == c;
      p += 1;
    }
  } while (p < rule.size() && rule[p].kind == ElementKind::ClassAlternative);
  return {found == positive, p};
}

StackSet accept_char(const Grammar& grammar, const StackSet& stacks, std::uint32_t c) {
  StackSet next;
  for (const auto& s : stacks) {
    // This reading is already complete, so a further character ends it.
    if (s.empty()) continue;
    const GrammarPosition top = s.back();
    const GrammarRule& rule = grammar.rules[top.rule];
    if (!is_char_element(rule[top.element].kind)) continue;
    const CharMatch m = match_char(grammar, top.rule, top.element, c);
    if (!m.matched) continue;
    // The finished run is replaced by the position after it, if the alternative goes on; otherwise
    // the entry below becomes the top and is expanded next.
    GrammarStack ns(s.begin(), s.end() - 1);
    if (m.next < rule.size() && !is_closing(rule[m.next].kind)) ns.push_back({top.rule, m.next});
    advance_stack(grammar, ns, next, 0);
  }
  return next;
}

bool stack_accepts(const Grammar& grammar, const GrammarStack& stack, std::span<const std::uint32_t> code_points) {
  if (code_points.empty()) return true;
  StackSet current{stack};
  for (std::size_t i = 0; i < code_points.size(); ++i) {
    const std::uint32_t c = code_points[i];
    // Matching alone settles the answer, so the expansion accept_char would do is saved.
    if (i + 1 == code_points.size()) {
      // The last character only has to match.
      for (const auto& s : current) {
        if (s.empty()) continue;
        const GrammarPosition top = s.back();
        if (!is_char_element(grammar.rules[top.rule][top.element].kind)) continue;
        if (match_char(grammar, top.rule, top.element, c).matched) return true;
      }
      return false;
    }
    current = accept_char(grammar, current, c);
    if (current.empty()) return false;
  }
  return false;
}

bool has_empty_stack(const StackSet& set) noexcept {
  for (const auto& s : set) {
    if (s.empty()) return true;
  }
  return false;
}

// Malformed bytes become U+FFFD instead of failing. A zero byte in the text also decodes to 0, so
// the terminator is the last entry, not necessarily the first 0.
std::vector<std::uint32_t> decode_code_points(std::string_view text) {
  std::vector<std::uint32_t> out;
  // A code point takes at least one byte, so this capacity suffices for all of them and the
  // terminator.
  out.reserve(text.size() + 1);
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Unit u = decode_utf8_unit(text, pos);
    out.push_back(u.code_point);
    pos += u.length;
  }
  out.push_back(0);
  return out;
}

}  // namespace rulewright
