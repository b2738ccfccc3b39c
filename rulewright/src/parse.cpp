// The grammar compiler: text -> numbered rules of elements.
#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "rulewright/grammar.hpp"

namespace rulewright {

// The text is built on demand from the kind and its one payload: a string, an index or nothing.
// Wording after the prefix of a parse error comes from the parser's own failure message, so byte
// positions are already in it.
std::string GrammarError::message() const {
  switch (kind_) {
    case Kind::Parse: return "parse error: " + text_;
    case Kind::UndefinedRule: return fmt::format("undefined rule: '{}'", text_);
    case Kind::LeftRecursion: return fmt::format("left recursion detected at rule index {}", index_);
    case Kind::NoRoot: return "grammar does not contain a 'root' rule";
    case Kind::Empty: return "grammar is empty";
    case Kind::InvalidState: return "invalid state: " + text_;
    case Kind::StartRuleOutOfBounds: return fmt::format("start rule index {} out of bounds", index_);
  }
  return "grammar error";
}

// Needs `pos` below the text's size, as the lead byte is read unchecked. The length returned is at
// least 1, so a caller that adds it to its position makes progress even on malformed input. Bytes
// E2 82 AC give 0x2 from the lead, then 0x82, then 0x20AC as six bits are shifted in for each
// continuation byte.
Utf8Unit decode_utf8_unit(std::string_view text, std::size_t pos) noexcept {
  constexpr std::uint32_t kReplacement = 0xFFFD;
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return {lead, 1, false};
  std::size_t len = 0;
  std::uint32_t cp = 0;
  // Smallest code point that needs the chosen length. It exposes overlong forms: C1 81 yields
  // 0x41, which is below 0x80 and so is refused further down.
  std::uint32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    len = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1, false};  // continuation byte or invalid lead
  }
  const std::size_t avail = text.size() - pos;
  for (std::size_t i = 1; i < len; ++i) {
    // The text ends inside a sequence that was well formed so far. The length covers what is left,
    // so the caller lands exactly on the end.
    if (i >= avail) return {kReplacement, avail, true};
    const auto b = static_cast<unsigned char>(text[pos + i]);
    // Only the lead is consumed, so the byte that broke the sequence is decoded afresh on the next
    // call.
    if ((b & 0xC0) != 0x80) return {kReplacement, 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacement, 1, false};
  return {cp, len, false};
}

namespace {

// Stands for "no maximum" in a repetition, and is also the largest value parse_int can hold.
constexpr std::uint64_t kUnbounded = ~std::uint64_t{0};

// Internal failure carrier: the first failure ends the compilation.
struct ParseFailure {
  std::string message;
};

// Unwinds out of however many nested parse calls are active. Grammar::parse catches the failure
// and returns it as an error value.
[[noreturn]] void fail(std::string message) { throw ParseFailure{std::move(message)}; }

// Underscore is not a name character, so the "base_number" names of generated rules cannot be
// referred to from a grammar text.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes the kind first, while GrammarElement itself is initialised with the value first.
GrammarElement el(ElementKind kind, std::uint32_t value = 0) { return GrammarElement{value, kind}; }

// A recursive descent parser over byte positions: a parse method takes a position and returns the
// one after what it read. Meant for a single run, since run() moves the collected rules and names
// out.
class Parser {
 public:
  explicit Parser(std::string_view src) : src_(src) {}

  // Reads one definition per pass: name, "::=", alternatives, line ending. A name defined twice
  // keeps the later body, because store_rule overwrites. References are not checked here, since a
  // rule may be used before its definition has been read.
  Grammar run() {
    std::size_t pos = skip_space(0, true);
    while (pos < src_.size()) {
      const std::size_t name_end = parse_name(pos);
      const std::string_view name = src_.substr(pos, name_end - pos);
      pos = skip_space(name_end, false);
      const std::uint64_t index = symbol_id(name);
      // `pos` never exceeds the size here, so the subtraction cannot wrap.
      if (src_.size() - pos < 3 || src_.substr(pos, 3) != "::=") {
        fail(fmt::format("expecting '::=' at position {}", pos));
      }
      pos = skip_space(pos + 3, true);
      // Passing false for `nested` makes a line break end the body, except where the grammar
      // allows one, as after a bar or inside parentheses.
      pos = parse_alternates(name, index, false, pos);
      if (pos < src_.size() && src_[pos] == '\n') {
        ++pos;
      } else if (pos < src_.size() && src_[pos] == '\r') {
        // A lone carriage return ends a rule too; a following line feed belongs to the same line
        // ending.
        ++pos;
        if (pos < src_.size() && src_[pos] == '\n') ++pos;
      } else if (pos < src_.size()) {
        fail(fmt::format("expecting newline or end at position {}", pos));
      }
      pos = skip_space(pos, true);
    }
    Grammar g;
    g.rules = std::move(rules_);
    g.rule_names = std::move(names_);
    return g;
  }

 private:
  // A comment is skipped up to its line break but not over it. With `newlines` false the break
  // therefore stays in place and still ends the rule.
  std::size_t skip_space(std::size_t pos, bool newlines) const {
    while (pos < src_.size()) {
      const char c = src_[pos];
      if (c == ' ' || c == '\t') {
        ++pos;
      } else if (c == '#') {
        while (pos < src_.size() && src_[pos] != '\n' && src_[pos] != '\r') ++pos;
      } else if (newlines && (c == '\n' || c == '\r')) {
        ++pos;
      } else {
        break;
      }
    }
    return pos;
  }

  std::size_t parse_name(std::size_t pos) const {
    std::size_t end = pos;
    while (end < src_.size() && is_name_char(src_[end])) ++end;
    if (end == pos) fail(fmt::format("expecting name at position {}", pos));
    return end;
  }

  // The run of digits at `pos` as an unsigned 64-bit number.
  std::pair<std::uint64_t, std::size_t> parse_int(std::size_t pos) const {
    std::size_t end = pos;
    while (end < src_.size() && is_digit(src_[end])) ++end;
    if (end == pos) fail(fmt::format("expecting integer at position {}", pos));
    std::uint64_t v = 0;
    for (std::size_t i = pos; i < end; ++i) {
      const auto d = static_cast<std::uint64_t>(src_[i] - '0');
      // Tested before multiplying, so `v` never wraps. With v = 1844674407370955161 a next digit 5
      // still fits and gives the 64-bit maximum, while a 6 lowers the bound to 1844674407370955160
      // and fails.
      if (v > (kUnbounded - d) / 10) fail(fmt::format("invalid integer: {}", src_.substr(pos, end - pos)));
      v = v * 10 + d;
    }
    return {v, end};
  }

  // Demands exactly `count` digits; with at most 8 of them the shifts lose no bits. The error
  // names the position of the first digit, not the place where the digits stopped.
  std::pair<std::uint32_t, std::size_t> parse_hex(std::size_t pos, int count) const {
    std::uint32_t v = 0;
    std::size_t end = pos;
    int got = 0;
    while (got < count && end < src_.size()) {
      const int h = hex_value(src_[end]);
      if (h < 0) break;  // also stops at a zero byte
      v = (v << 4) | static_cast<std::uint32_t>(h);
      ++end;
      ++got;
    }
    if (got < count) fail(fmt::format("expecting {} hex chars at position {}", count, pos));
    return {v, end};
  }

  // Reads one character of a literal or class, escaped or raw, and needs `pos` inside the text. An
  // escaped quote or bracket is consumed whole, so the callers' loops do not take it for the
  // closing one.
  std::pair<std::uint32_t, std::size_t> parse_char(std::size_t pos) const {
    if (src_[pos] == '\\') {
      if (pos + 1 >= src_.size()) fail("unexpected end of input after backslash");
      switch (src_[pos + 1]) {
        case 'x': return parse_hex(pos + 2, 2);
        case 'u': return parse_hex(pos + 2, 4);
        case 'U': return parse_hex(pos + 2, 8);
        case 'n': return {'\n', pos + 2};
        case 'r': return {'\r', pos + 2};
        case 't': return {'\t', pos + 2};
        case '\\':
        case '"':
        case '[':
        case ']': return {static_cast<unsigned char>(src_[pos + 1]), pos + 2};
        default: {
          // Decoded only so that the message shows the whole unknown character instead of its
          // first byte.
          const Utf8Unit u = decode_utf8_unit(src_, pos + 1);
          fail(fmt::format("unknown escape '\\{}' at position {}", src_.substr(pos + 1, u.length), pos));
        }
      }
    }
    const Utf8Unit u = decode_utf8_unit(src_, pos);
    // Only a sequence cut off by the end of the text is refused; other malformed bytes enter the
    // grammar as U+FFFD.
    if (u.truncated) fail("truncated UTF-8 sequence");
    return {u.code_point, pos + u.length};
  }

  // Numbers a name on first sight, whether it is being defined or merely referenced, so indices
  // follow the order of first mention. The map and names_ must grow together, as the next index is
  // the size of names_.
  std::uint64_t symbol_id(std::string_view name) {
    auto it = symbols_.find(name);
    if (it != symbols_.end()) return it->second;
    const std::uint64_t index = names_.size();
    symbols_.emplace(std::string(name), index);
    names_.emplace_back(name);
    return index;
  }

  // A fresh rule index for a group or repetition, entered as
  // "{base}_{index}". Should that name be taken, the next free number is
  // used for the name; the index itself is always new.
  std::uint64_t generate_symbol_id(std::string_view base) {
    const std::uint64_t index = names_.size();
    std::string name;
    for (std::uint64_t n = index;; ++n) {
      name = fmt::format("{}_{}", base, n);
      if (!symbols_.contains(name)) break;
    }
    symbols_.emplace(name, index);
    names_.push_back(std::move(name));
    return index;
  }

  // Rules are stored out of order: a group's rule has a higher index than its enclosing rule but
  // is finished first. Slots not filled yet stay empty, and an empty rule is how validate()
  // recognises an undefined one, since a stored rule holds at least its end element.
  void store_rule(std::uint64_t index, GrammarRule rule) {
    if (rules_.size() <= index) rules_.resize(index + 1);
    rules_[index] = std::move(rule);
  }

  // Alternatives lie flat in one rule: "a" | "b" becomes a, Alternative, b, SequenceEnd. Parsing
  // stops at the first character that fits nowhere, and the caller decides whether that is a line
  // ending, a closing parenthesis or an error.
  std::size_t parse_alternates(std::string_view rule_name, std::uint64_t index, bool nested, std::size_t pos) {
    GrammarRule elems;
    pos = parse_sequence(rule_name, elems, nested, pos);
    while (pos < src_.size() && src_[pos] == '|') {
      elems.push_back(el(ElementKind::Alternative));
      pos = skip_space(pos + 1, true);
      pos = parse_sequence(rule_name, elems, nested, pos);
    }
    elems.push_back(el(ElementKind::SequenceEnd));
    store_rule(index, std::move(elems));
    return pos;
  }

  std::size_t parse_sequence(std::string_view rule_name, GrammarRule& out, bool nested, std::size_t pos) {
    // Start of the latest item in `out`, the part a following repetition operator rewrites. Until
    // an item has been read the range is empty, which makes repeat() refuse an operator at the
    // start of a sequence or right after a bar.
    std::size_t last_start = out.size();
    while (pos < src_.size()) {
      const char c = src_[pos];
      if (c == '"') {
        ++pos;
        last_start = out.size();
        while (pos < src_.size() && src_[pos] != '"') {
          auto [cp, next] = parse_char(pos);
          out.push_back(el(ElementKind::CodePoint, cp));
          pos = next;
        }
        if (pos >= src_.size()) fail("unexpected end of input in string literal");
        pos = skip_space(pos + 1, nested);
      } else if (c == '[') {
        ++pos;
        ElementKind first = ElementKind::CodePoint;
        if (pos < src_.size() && src_[pos] == '^') {
          first = ElementKind::NegatedCodePoint;
          ++pos;
        }
        last_start = out.size();
        while (pos < src_.size() && src_[pos] != ']') {
          auto [cp, next] = parse_char(pos);
          // Only the first character carries the plain or negated kind and the others are
          // ClassAlternative, which is how match_char finds where a run ends. [^a-z0] becomes
          // NegatedCodePoint a, RangeUpper z, ClassAlternative 0.
          out.push_back(el(out.size() == last_start ? first : ElementKind::ClassAlternative, cp));
          pos = next;
          // A hyphen directly before the closing bracket is not a range; the next pass adds it as
          // an ordinary character.
          if (pos + 1 < src_.size() && src_[pos] == '-' && src_[pos + 1] != ']') {
            auto [upper, after] = parse_char(pos + 1);
            out.push_back(el(ElementKind::RangeUpper, upper));
            pos = after;
          }
        }
        if (pos >= src_.size()) fail("unexpected end of input in character range");
        pos = skip_space(pos + 1, nested);
      } else if (is_name_char(c)) {
        const std::size_t end = parse_name(pos);
        const std::uint64_t ref = symbol_id(src_.substr(pos, end - pos));
        pos = skip_space(end, nested);
        last_start = out.size();
        out.push_back(el(ElementKind::RuleReference, static_cast<std::uint32_t>(ref)));
      } else if (c == '(') {
        // Each open group adds two levels of recursion, so the limit bounds the call stack
        // whatever the input.
        if (++depth_ > kMaxGroupNesting) fail(fmt::format("groups nested too deeply at position {}", pos));
        pos = skip_space(pos + 1, true);
        // Reserved before the body is parsed, so an outer group has a lower index than the groups
        // inside it.
        const std::uint64_t sub = generate_symbol_id(rule_name);
        pos = parse_alternates(rule_name, sub, true, pos);
        --depth_;
        last_start = out.size();
        out.push_back(el(ElementKind::RuleReference, static_cast<std::uint32_t>(sub)));
        if (pos >= src_.size() || src_[pos] != ')') fail(fmt::format("expecting ')' at position {}", pos));
        pos = skip_space(pos + 1, nested);
      } else if (c == '.') {
        last_start = out.size();
        out.push_back(el(ElementKind::AnyCodePoint));
        pos = skip_space(pos + 1, nested);
      } else if (c == '*' || c == '+' || c == '?') {
        pos = skip_space(pos + 1, nested);
        const std::uint64_t min = c == '+' ? 1 : 0;
        const std::uint64_t max = c == '?' ? 1 : kUnbounded;
        repeat(rule_name, out, last_start, min, max);
      } else if (c == '{') {
        pos = skip_space(pos + 1, nested);
        if (pos >= src_.size() || !is_digit(src_[pos])) fail(fmt::format("expecting integer at position {}", pos));
        auto [min, after_min] = parse_int(pos);
        pos = skip_space(after_min, nested);
        std::uint64_t max = min;
        if (pos < src_.size() && src_[pos] == '}') {
          ++pos;
        } else if (pos < src_.size() && src_[pos] == ',') {
          pos = skip_space(pos + 1, nested);
          max = kUnbounded;
          if (pos < src_.size() && is_digit(src_[pos])) {
            auto [m, after_max] = parse_int(pos);
            max = m;
            pos = skip_space(after_max, nested);
          }
          if (pos >= src_.size() || src_[pos] != '}') fail(fmt::format("expecting '}}' at position {}", pos));
          ++pos;
        } else {
          fail(fmt::format("expecting ',' or '}}' at position {}", pos));
        }
        pos = skip_space(pos, nested);
        // Copies and chained rules grow with these counts, so both are capped. An absent maximum
        // is exempt, as it costs one rule only.
        if (min > kMaxRepetition || (max != kUnbounded && max > kMaxRepetition)) {
          fail("repetition count exceeds maximum threshold");
        }
        // Keeps `max - min` in repeat() from wrapping below zero.
        if (max < min) fail(fmt::format("repetition maximum {} is below minimum {}", max, min));
        repeat(rule_name, out, last_start, min, max);
      } else {
        break;
      }
    }
    return pos;
  }

  // Rewrites the last item (out[last_start..]) into `min` copies followed by
  // a chain of optional synthesised rules (one self-recursive rule when the
  // maximum is unbounded).
  void repeat(std::string_view rule_name, GrammarRule& out, std::size_t last_start, std::uint64_t min,
              std::uint64_t max) {
    // Also reached for an empty class or an empty literal, which add no elements.
    if (last_start == out.size()) fail("expecting preceding item for repetition operator");
    // Copied first, because `out` is resized or grows below while the item is still needed.
    const GrammarRule item(out.begin() + static_cast<std::ptrdiff_t>(last_start), out.end());
    if (min == 0) {
      out.resize(last_start);
    } else {
      for (std::uint64_t i = 1; i < min; ++i) out.insert(out.end(), item.begin(), item.end());
    }
    const bool unbounded = max == kUnbounded;
    // Number of optional rules to build. For "x"{2,4} it is 2: the first rule is x or nothing, the
    // second is x followed by the first, or nothing, and `out` becomes x x and a reference to the
    // second.
    const std::uint64_t k = unbounded ? 1 : max - min;
    std::uint64_t previous = 0;
    for (std::uint64_t j = 0; j < k; ++j) {
      const std::uint64_t r = generate_symbol_id(rule_name);
      GrammarRule body = item;
      // The first rule of a bounded chain has no predecessor to refer to. An unbounded rule refers
      // to itself, after the item, so it is left-recursive only if the item can match nothing.
      if (j > 0 || unbounded) {
        body.push_back(el(ElementKind::RuleReference, static_cast<std::uint32_t>(unbounded ? r : previous)));
      }
      // A bar followed at once by the end is an empty alternative, which lets the repetition stop
      // here.
      body.push_back(el(ElementKind::Alternative));
      body.push_back(el(ElementKind::SequenceEnd));
      store_rule(r, std::move(body));
      previous = r;
    }
    // The last rule built permits the most repetitions. When minimum equals maximum no rule is
    // built and the copies stand alone.
    if (k > 0) out.push_back(el(ElementKind::RuleReference, static_cast<std::uint32_t>(previous)));
  }

  // Not owned; the text must outlive the parser.
  std::string_view src_;
  std::map<std::string, std::uint64_t, std::less<>> symbols_;
  std::vector<std::string> names_;
  std::vector<GrammarRule> rules_;
  std::size_t depth_ = 0;
};

}  // namespace

// Syntax comes first and validation second, since references can be judged only when all rules are
// known. validate() also sets the start rule, so a grammar returned from here is ready for
// GrammarState::create.
tarvik::Expected<Grammar, GrammarError> Grammar::parse(std::string_view text) {
  Grammar g;
  try {
    g = Parser(text).run();
  } catch (const ParseFailure& f) {
    return tarvik::unexpected(GrammarError::parse(f.message));
  }
  if (auto ok = validate(g); !ok) return tarvik::unexpected(ok.error());
  return g;
}

}  // namespace rulewright
